import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { appStatus } from '../../test/appStatus';
import { installFakeShell, type ShellCall, type ShellAnswer } from '../../test/fakeShell';
import { en } from '../i18n/en';
import { ErrorBoundary } from '../kit';
import { AppRoot } from './AppRoot';
import { Fatal } from './Fatal';
import { startRetryDelaysMs } from './startup';
import { avatarCache, previewCache } from '../people/pictureCaches';

const status = appStatus;

let shell: ReturnType<typeof installFakeShell> | null = null;
afterEach(() => {
  shell?.remove();
  shell = null;
  vi.useRealTimers();
  document.documentElement.removeAttribute('data-density');
});

function start(answer: (call: ShellCall) => ShellAnswer) {
  shell = installFakeShell(answer);
  return render(<AppRoot />);
}
const flush = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

describe('application root', () => {
  it('retries a failing first status with back-off, then shows the fatal callout with a reload button', async () => {
    vi.useFakeTimers();
    start((c) => (c.cmd === 'app_info' ? { ok: false, value: 'connecting: operation timed out' } : { ok: true, value: null }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(document.querySelector('.cl-splash')).not.toBeNull();
    const total = startRetryDelaysMs.reduce((a, b) => a + b, 0);
    await act(() => vi.advanceTimersByTimeAsync(total - 1));
    expect(document.querySelector('.cl-splash')).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(shell!.named('app_info')).toHaveLength(startRetryDelaysMs.length + 1);
    expect(screen.getByRole('note')).toHaveTextContent(en['err.unreachable']);
    expect(screen.getByRole('button', { name: en['action.reload'] })).toBeInTheDocument();
  });

  it('comes up when a retried status answers', async () => {
    vi.useFakeTimers();
    let tries = 0;
    start((c) => (c.cmd === 'app_info' ? (++tries < 3 ? { ok: false, value: 'internal' } : { ok: true, value: status({ enrolled: false }) }) : { ok: true, value: null }));
    await act(() => vi.advanceTimersByTimeAsync(startRetryDelaysMs[0] + startRetryDelaysMs[1]));
    expect(screen.getByText(en['welcome.title'])).toBeInTheDocument();
  });

  it('refuses a link opened from outside while enrolled, and says so', async () => {
    start((c) => ({ ok: true, value: c.cmd === 'app_info' ? status({ signed_in: false }) : null }));
    await flush();
    act(() => shell!.emit('enroll-link', 'vorlith://enroll/vre1.x'));
    expect(await screen.findByText(en['err.this device is already enrolled'])).toBeInTheDocument();
  });

  it('leaves the settings for the welcome screen once the device is forgotten there', async () => {
    let enrolled = true;
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    start((c) => {
      if (c.cmd === 'forget_device') enrolled = false;
      return { ok: true, value: c.cmd === 'app_info' ? status({ enrolled }) : null };
    });
    await flush();
    fireEvent.click(screen.getByRole('button', { name: en['nav.settings'] }));
    fireEvent.click(await screen.findByRole('button', { name: en['settings.about'] }));
    fireEvent.click(screen.getByRole('button', { name: en['device.forget'] }));
    expect(await screen.findByText(en['welcome.title'])).toBeInTheDocument();
    vi.restoreAllMocks();
  });

  it('shows the pending screen even when the status says signed in', async () => {
    start((c) => ({ ok: true, value: c.cmd === 'app_info' ? status({ status: 'pending', signed_in: true, connected: true }) : null }));
    await flush();
    expect(screen.getByText(en['pending.title'])).toBeInTheDocument();
  });

  it('asks for a new password first when the account must change it', async () => {
    start((c) => ({
      ok: true,
      value: c.cmd === 'app_info' ? status({ signed_in: true, connected: true }) : c.cmd === 'auth_state' ? { password_must_change: true, password_min: 14 } : null,
    }));
    await flush();
    await flush();
    expect(screen.getByText(en['pwreq.title'])).toBeInTheDocument();
  });

  it('applies the preferences and takes partial prefs-changed payloads key by key', async () => {
    start((c) => ({ ok: true, value: c.cmd === 'app_info' ? status() : c.cmd === 'get_prefs' ? { theme: 'pearl', language: 'fr' } : null }));
    await flush();
    const html = document.documentElement;
    expect([html.dataset.theme, html.lang, html.dataset.density]).toEqual(['pearl', 'fr', 'comfortable']);
    act(() => shell!.emit('prefs-changed', { compact_mode: true }));
    expect([html.dataset.theme, html.lang, html.dataset.density]).toEqual(['pearl', 'fr', 'compact']);
    act(() => shell!.emit('prefs-changed', { theme: 'nonsense', language: 'en' }));
    expect([html.dataset.theme, html.lang, html.dataset.density]).toEqual(['blackdark', 'en', 'compact']);
  });

  it('takes an empty language preference as English, in the page and in the language choice', async () => {
    window.location.hash = '#settings';
    try {
      start((c) => ({ ok: true, value: c.cmd === 'app_info' ? status() : c.cmd === 'get_prefs' ? { theme: '', language: '' } : null }));
      await flush();
      expect([document.documentElement.dataset.theme, document.documentElement.lang]).toEqual(['blackdark', 'en']);
      expect(screen.getByRole('combobox', { name: en['field.language'] })).toHaveDisplayValue('English');
    } finally {
      window.location.hash = '';
    }
  });

  it('clears the decrypted pictures when the native side signs the user out', async () => {
    const revoked = vi.spyOn(URL, 'revokeObjectURL');
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => 'blob:kept');
    start((c) => ({ ok: true, value: c.cmd === 'app_info' ? status({ signed_in: true, connected: true }) : null }));
    await flush();
    for (const cache of [avatarCache, previewCache]) {
      const held = cache.hold('u/1', async () => new Blob(['x']));
      await held.url;
      held.release();
    }
    act(() => shell!.emit('signed-out', 'session_expired'));
    await flush();
    expect(avatarCache.size + previewCache.size).toBe(0);
    expect(revoked).toHaveBeenCalledTimes(2);
  });

  it('forgets the device after the confirmation in the page language', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    start((c) =>
      c.cmd === 'connect' ? { ok: false, value: 'unreachable' } : { ok: true, value: c.cmd === 'app_info' ? status() : c.cmd === 'get_prefs' ? { language: 'fr' } : null },
    );
    await flush();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Enrôler à nouveau cet ordinateur' }));
    await flush();
    expect(confirm).toHaveBeenCalledWith("Retirer l'enrôlement de ce poste ?");
    expect(shell!.named('forget_device')).toHaveLength(1);
    expect(shell!.named('app_info').length).toBeGreaterThanOrEqual(2);
  });
});

describe('preferences the native side did not store', () => {
  it('return to the stored object with a danger toast; only the newest change decides', async () => {
    const stored = { theme: 'pearl', sounds: true };
    const fails = [false, true, true];
    const answers: { id: number; ok: boolean }[] = [];
    start((c) => {
      if (c.cmd === 'set_prefs') {
        answers.push({ id: c.id, ok: !fails.shift() });
        return 'never';
      }
      return { ok: true, value: c.cmd === 'app_info' ? status() : c.cmd === 'get_prefs' ? stored : null };
    });
    await flush();
    fireEvent.click(screen.getByRole('button', { name: en['nav.settings'] }));
    fireEvent.click(screen.getByRole('button', { name: en['settings.notifications'] }));
    const sounds = () => screen.getByRole('switch', { name: en['pref.sounds'] });
    fireEvent.click(sounds());
    fireEvent.click(sounds());
    fireEvent.click(sounds());
    expect(sounds()).toHaveAttribute('aria-checked', 'false');
    const reply = (n: number) => act(async () => window.vorlithReceive!.reply(answers[n].id, answers[n].ok, answers[n].ok ? null : 'prefs.json: No space left on device'));
    await reply(0);
    await reply(1);
    // An older failure does not undo a newer change still on its way.
    expect(sounds()).toHaveAttribute('aria-checked', 'false');
    expect(document.querySelectorAll('.vr-toast-danger')).toHaveLength(0);
    await reply(2);
    expect(sounds()).toHaveAttribute('aria-checked', 'true');
    expect(document.querySelector('.vr-toast-danger')).toHaveTextContent('prefs.json: No space left on device');
    expect(document.documentElement.dataset.theme).toBe('pearl');
  });
});

describe('fatal callouts', () => {
  it('the error boundary shows the error with a reload button and logs it', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const reload = vi.fn();
    function Broken(): never {
      throw new Error('render exploded');
    }
    render(
      <ErrorBoundary fallback={(error) => <Fatal message={error.message} reloadLabel="Reload" onReload={reload} />}>
        <Broken />
      </ErrorBoundary>,
    );
    expect(screen.getByRole('note')).toHaveTextContent('Vorlith');
    expect(screen.getByRole('note')).toHaveTextContent('render exploded');
    fireEvent.click(screen.getByRole('button', { name: 'Reload' }));
    expect(reload).toHaveBeenCalledTimes(1);
    expect(log.mock.calls.some((args) => args[0] === 'Vorlith UI error')).toBe(true);
  });

  it('reset renders the children again', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let fail = true;
    function Sometimes() {
      if (fail) throw new Error('once');
      return <p>fine</p>;
    }
    render(
      <ErrorBoundary fallback={(_e, reset) => <button onClick={reset}>reset</button>}>
        <Sometimes />
      </ErrorBoundary>,
    );
    fail = false;
    fireEvent.click(screen.getByText('reset'));
    expect(screen.getByText('fine')).toBeInTheDocument();
  });
});
