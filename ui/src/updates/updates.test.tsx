import { afterEach, describe, expect, it } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
import { installFakeShell, type ShellAnswer, type ShellCall } from '../test/fakeShell';
import { flush, renderPage } from '../test/renderPage';
import { en } from '../app/i18n/en';
import { fr } from '../app/i18n/fr';
import { makeTranslate } from '../app/i18n/translate';
import { UpdateBanner } from './UpdateBanner';
import { UpdatesSection } from './UpdatesSection';
import { bannerView, formatUpdateTime, readUpdateStatus, sectionStatusLine, type UpdateStatus } from './updateStatus';

const now = new Date(2031, 2, 7, 9, 0);
const today = new Date(2031, 2, 7, 13, 5).getTime();
const friday = new Date(2031, 2, 14, 8, 30).getTime();

const status = (over: Partial<UpdateStatus> = {}): UpdateStatus => ({
  ...readUpdateStatus({ supported: true, installed: '0.2.40', policy: 'user', status: 'idle' }),
  available: { version: '0.2.41', severity: 'normal', notes: 'Faster start.' },
  ...over,
});

describe('update times', () => {
  it.each([
    ['en', today, '01:05 PM'],
    ['fr', today, '13:05'],
    ['en', friday, 'Friday 08:30 AM'],
    ['fr', friday, 'vendredi 08:30'],
  ])('%s %s', (lang, ms, shown) => {
    expect(formatUpdateTime(ms, lang, now)).toBe(shown);
  });
});

describe.each([
  ['en', en],
  ['fr', fr],
])('the banner in %s', (lang, dict) => {
  const t = makeTranslate(dict, en, 'linux', lang);
  const view = (s: UpdateStatus | null, busy = false, phone = false) => bannerView(s, busy, phone, t, lang, now);
  const at = formatUpdateTime(today, lang, now);

  it.each([
    ['unknown status', null, null],
    ['unsupported', status({ supported: false }), null],
    ['no offer (a failed check)', status({ status: 'failed', error: 'release signature invalid', available: null }), null],
  ])('nothing for %s', (_name, s, expected) => {
    expect(view(s)).toBe(expected);
  });

  it.each<[string, Partial<UpdateStatus>, boolean, object]>([
    ['normal offer due later', { auto_at: today }, false,
      { urgent: false, text: t('upd.available', { version: '0.2.41' }) + ' ' + t('upd.auto', { when: at }), button: t('upd.install'), spinning: false }],
    ['security offer', { available: { version: '0.2.41', severity: 'security', notes: '' } }, false,
      { urgent: true, text: t('upd.availableSecurity', { version: '0.2.41' }), button: t('upd.install') }],
    ['policy it, with a due time not shown', { policy: 'it', auto_at: today }, false,
      { urgent: false, text: t('upd.available', { version: '0.2.41' }) + ' ' + t('upd.it'), button: null }],
    ['failed installation', { status: 'failed', error: 'archive SHA-256 differs', auto_at: today }, false,
      { urgent: true, text: t('upd.failed', { version: '0.2.41', error: 'archive SHA-256 differs' }), button: t('upd.retry') }],
    ['installing', { status: 'installing' }, false, { text: t('upd.installing', { version: '0.2.41' }), spinning: true }],
    ['install action running', {}, true, { text: t('upd.installing', { version: '0.2.41' }), spinning: true }],
  ])('%s', (_name, over, busy, expected) => {
    expect(view(status(over), busy)).toMatchObject(expected);
  });

  it('phones have their own texts', () => {
    expect(view(status(), false, true)?.button).toBe(t('upd.installPhone'));
    expect(view(status({ status: 'installing' }), false, true)?.text).toBe(t('upd.installingPhone', { version: '0.2.41' }));
  });

  it.each<[string, UpdateStatus | null, boolean, string]>([
    ['before the first check', status({ status: '', available: null }), false, ''],
    ['checking', status({ status: 'checking' }), false, t('upd.checking')],
    ['own check running', status({ status: 'up_to_date', available: null }), true, t('upd.checking')],
    ['failed installation', status({ status: 'failed', error: 'x' }), false, t('upd.failed', { version: '0.2.41', error: 'x' })],
    ['failed check', status({ status: 'failed', error: 'x', available: null }), false, t('upd.checkFailed', { error: 'x' })],
    ['up to date', status({ status: 'up_to_date', available: null }), false, t('upd.upToDate')],
    ['unsupported', status({ supported: false, status: 'up_to_date' }), false, ''],
  ])('the section line %s', (_name, s, checking, line) => {
    expect(sectionStatusLine(s, checking, t)).toBe(line);
  });
});

describe('the views against the shell', () => {
  let shell: ReturnType<typeof installFakeShell> | null = null;
  afterEach(() => {
    shell?.remove();
    shell = null;
  });
  const start = (answer: (call: ShellCall) => ShellAnswer) => (shell = installFakeShell(answer));
  const statusAnswer = (value: unknown) => (call: ShellCall): ShellAnswer =>
    call.cmd === 'update_status' ? { ok: true, value } : { ok: true, value: null };
  const fresh = { supported: true, installed: '0.2.40', policy: '', status: '', available: null, error: null, last_check: null, auto_at: null };

  it('an enrolled device before the first check: version, badge, check button and the explanation', async () => {
    start(statusAnswer(fresh));
    renderPage(<UpdatesSection version="0.2.40" enrolled />);
    await flush();
    expect(screen.getByText('v0.2.40')).toBeTruthy();
    expect(screen.getByText(en['updates.viaServer'])).toBeTruthy();
    expect(screen.getByRole('button', { name: en['upd.check'] })).toBeTruthy();
    expect(screen.getByText(en['updates.how'])).toBeTruthy();
    expect(screen.queryByText(en['upd.manual'])).toBeNull();
    expect(document.querySelector('.cl-update-actions .vr-hint')?.textContent).toBe('');
  });

  it('a device not enrolled has no check button', async () => {
    start(statusAnswer(fresh));
    renderPage(<UpdatesSection version="0.2.40" enrolled={false} />, { lang: 'fr' });
    await flush();
    expect(screen.getByText(fr['updates.notEnrolled'])).toBeTruthy();
    expect(screen.queryByRole('button', { name: fr['upd.check'] })).toBeNull();
  });

  it('unsupported: the manual text, no check, no offer, no banner', async () => {
    start(statusAnswer({ ...fresh, supported: false, available: { version: '0.2.41', severity: 'normal', notes: '' } }));
    renderPage(
      <>
        <UpdateBanner />
        <UpdatesSection version="0.2.40" enrolled />
      </>,
    );
    await flush();
    expect(screen.getByText(en['upd.manual'])).toBeTruthy();
    expect(screen.queryByRole('button')).toBeNull();
    expect(document.querySelector('.cl-update')).toBeNull();
  });

  it('the check: "Checking…" while it runs, then its answer; a failure is a toast', async () => {
    let release: (() => void) | null = null;
    start((call) => {
      if (call.cmd === 'update_status') return { ok: true, value: { ...fresh, status: 'up_to_date', last_check: today } };
      if (call.cmd === 'update_check') {
        if (release === null) {
          release = () => undefined;
          return 'never';
        }
        return { ok: false, value: 'not_connected' };
      }
      return { ok: true, value: null };
    });
    renderPage(<UpdatesSection version="0.2.40" enrolled />);
    await flush();
    const hint = () => document.querySelector('.cl-update-actions .vr-hint')?.textContent;
    expect(hint()).toContain(en['upd.upToDate']);
    expect(hint()).toContain('Last check:');
    fireEvent.click(screen.getByRole('button', { name: en['upd.check'] }));
    await flush();
    expect(hint()).toBe(en['upd.checking']);
    // The native side's own status while its check runs, then the end.
    act(() => shell!.emit('update', { ...fresh, status: 'idle', available: { version: '0.2.41', severity: 'security', notes: 'Fixes.' } }));
    expect(screen.getByText('Security update: Vorlith 0.2.41 is available.')).toBeTruthy();
    expect(screen.getByText('Fixes.')).toBeTruthy();
  });

  it('a failed check answer shows a danger toast and keeps the status', async () => {
    start((call) => (call.cmd === 'update_check' ? { ok: false, value: 'not_connected' } : statusAnswer(fresh)(call)));
    renderPage(<UpdatesSection version="0.2.40" enrolled />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: en['upd.check'] }));
    await flush();
    expect(document.querySelector('.vr-toast-danger')?.textContent).toBe(makeTranslate(en, en, 'linux')('err.generic', { detail: 'not_connected' }));
  });

  it('policy "it": no install button in the banner or the offer card', async () => {
    start(statusAnswer({ ...fresh, policy: 'it', status: 'idle', auto_at: today, available: { version: '0.2.41', severity: 'normal', notes: '' } }));
    renderPage(
      <>
        <UpdateBanner />
        <UpdatesSection version="0.2.40" enrolled />
      </>,
    );
    await flush();
    expect(document.querySelector('.cl-update-text')?.textContent).toBe('Vorlith 0.2.41 is available. Your IT department installs it.');
    expect(screen.getAllByText(en['upd.it']).length).toBe(1);
    expect(screen.queryByRole('button', { name: en['upd.install'] })).toBeNull();
    // An empty notes text gives the card no description.
    expect(document.querySelector('.vr-card-desc')).toBeNull();
  });

  it('a failed installation turns the banner urgent with "Try again" and toasts its error', async () => {
    start((call) => {
      if (call.cmd === 'update_status') return { ok: true, value: { ...fresh, status: 'idle', available: { version: '0.2.41', severity: 'normal', notes: '' } } };
      if (call.cmd === 'update_install') {
        queueMicrotask(() => shell!.emit('update', { ...fresh, status: 'failed', error: 'archive SHA-256 differs', available: { version: '0.2.41', severity: 'normal', notes: '' } }));
        return { ok: false, value: 'update_failed\u001farchive SHA-256 differs' };
      }
      return { ok: true, value: null };
    });
    renderPage(<UpdateBanner />);
    await flush();
    expect(document.querySelector('.cl-update.urgent')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: en['upd.install'] }));
    await flush();
    await flush();
    expect(document.querySelector('.cl-update.urgent')).not.toBeNull();
    expect(screen.getByRole('button', { name: en['upd.retry'] })).toBeTruthy();
    expect(document.querySelector('.vr-toast-danger')?.textContent).toContain(en['err.update_failed']);
  });
});
