import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, within } from '@testing-library/react';
import { appStatus } from '../test/appStatus';
import { installFakeShell, type ShellAnswer, type ShellCall } from '../test/fakeShell';
import { flush, renderPage } from '../test/renderPage';
import { en } from '../app/i18n/en';
import { formatDate, makeTranslate } from '../app/i18n/translate';
import { removable } from './accountRules';
import { AccountSecuritySection } from './AccountSecuritySection';
import { protectionRows } from './PrivacySection';
import { readHistoryStatus, readKeysRecord, readOrgPolicies, readProfile } from './records';

const t = makeTranslate(en, en, 'linux');
const info = appStatus({ key_protection: 'tpm-attested', connected: true, signed_in: true });

const key = (id: string, allowed = true) => ({ id, name: 'Key ' + id, kind: 'yubikey', allowed, created_at: '2026-03-01T10:00:00Z' });

describe('which keys may go', () => {
  it.each([
    ['two accepted keys at a minimum of 2', { keys: [key('a'), key('b')], min: 2 }, [false, false]],
    ['a refused key stays removable', { keys: [key('a'), key('b'), key('c', false)], min: 2 }, [false, false, true]],
    ['three accepted keys at a minimum of 2', { keys: [key('a'), key('b'), key('c')], min: 2 }, [true, true, true]],
    ['the last accepted key at a minimum of 0', { keys: [key('a')], min: 0 }, [false]],
    ['the last accepted key without a minimum', { keys: [key('a')] }, [false]],
    ['two keys without a minimum', { keys: [key('a'), key('b')] }, [true, true]],
    ['the Basic level with an authenticator', { keys: [key('a')], min: 2, allowed_authenticators: 'password_totp', has_totp: true }, [true]],
    ['the Basic level without an authenticator', { keys: [key('a')], allowed_authenticators: 'password_totp', has_totp: false }, [false]],
  ])('%s', (_name, answer, expected) => {
    const record = readKeysRecord(answer);
    expect(record.keys.map((k) => removable(record, k))).toEqual(expected);
  });
});

describe('device protections on Linux', () => {
  const policies = (over = {}) => readOrgPolicies({ screen_capture_protection: true, idle_lock_minutes: 15, message_retention_days: 365, ...over });
  const row = (rows: ReturnType<typeof protectionRows>, key: string) => rows.find((r) => r.key === key)!;

  it('five rows in order; the keyring text for local data; capture asked for but not enforced', () => {
    const rows = protectionRows(t, policies(), 'linux');
    expect(rows.map((r) => r.key)).toEqual(['key', 'local', 'lock', 'capture', 'retention']);
    expect(row(rows, 'local')).toMatchObject({ description: en['privacy.localDescLinux'], badge: 'on' });
    expect(row(rows, 'capture')).toMatchObject({ description: en['privacy.captureDescLinux'], badge: 'unavailable' });
    expect(row(rows, 'lock')).toMatchObject({ description: t('privacy.lockDesc', { minutes: 15 }), badge: 'on' });
    expect(row(rows, 'retention')).toMatchObject({ description: t('privacy.retentionDesc', { days: 365 }), badge: null });
  });

  it.each([
    ['capture off', { screen_capture_protection: false }, 'capture', en['privacy.captureOff'], 'off'],
    ['no idle lock', { idle_lock_minutes: 0 }, 'lock', en['privacy.lockOff'], 'off'],
    ['no retention limit', { message_retention_days: 0 }, 'retention', en['privacy.retentionOff'], null],
  ])('%s', (_name, over, key, description, badge) => {
    expect(row(protectionRows(t, policies(over), 'linux'), key)).toMatchObject({ description, badge });
  });

  it('without policies the three policy rows wait for a sign-in, without badges', () => {
    const rows = protectionRows(t, null, 'linux');
    expect(rows.slice(2).map((r) => [r.description, r.badge])).toEqual([
      [en['privacy.afterSignIn'], null],
      [en['privacy.afterSignIn'], null],
      [en['privacy.afterSignIn'], null],
    ]);
  });

  it('on Windows capture shows On with its own text', () => {
    expect(row(protectionRows(t, policies(), 'windows'), 'capture')).toMatchObject({ description: en['privacy.captureDescWin'], badge: 'on' });
  });
});

describe('server records passed through', () => {
  it.each([null, 'x', [], { keys: 'none' }, { keys: { a: 1 } }])('keys of %j mean no keys', (answer) => {
    expect(readKeysRecord(answer)).toMatchObject({ keys: [], min: null, password_min: 14, verified: false, platform_allowed: null });
  });

  it('a key of an unknown kind is a security key; mistyped members read as defaults', () => {
    expect(readKeysRecord({ keys: [{ id: 3, kind: 'quantum', allowed: 'no', created_at: 5 }] }).keys[0]).toEqual({
      id: '',
      name: '',
      kind: 'fido2',
      allowed: true,
      created_at: null,
      last_used_at: null,
    });
  });

  it.each([
    [{}, { screen_capture_protection: true, idle_lock_minutes: 0, message_retention_days: 0 }],
    [{ screen_capture_protection: 'false', idle_lock_minutes: '15' }, { screen_capture_protection: true, idle_lock_minutes: 0, message_retention_days: 0 }],
    [{ screen_capture_protection: false }, { screen_capture_protection: false, idle_lock_minutes: 0, message_retention_days: 0 }],
  ])('policies %j', (answer, expected) => {
    expect(readOrgPolicies(answer)).toEqual(expected);
  });

  it('profile and history status of the wrong shape', () => {
    expect(readProfile({ display_name: 4, avatar_at: 7 })).toEqual({ user_id: '', display_name: '', avatar_at: null, can_admin: false });
    expect(readHistoryStatus(null)).toBeNull();
    expect(readHistoryStatus([])).toBeNull();
    expect(readHistoryStatus({ state: 'ok' })).toEqual({ state: 'ok', key_protects: false });
  });

  it.each([[null], ['not a date'], ['1999-12-31T23:00:00Z']])('the date %j shows as a dash', (value) => {
    expect(formatDate('en', value)).toBe('—');
  });
});

describe('account security', () => {
  let shell: ReturnType<typeof installFakeShell> | null = null;
  afterEach(() => {
    shell?.remove();
    shell = null;
    vi.useRealTimers();
  });

  const keysAnswer = (over = {}) => ({ keys: [key('a'), key('b'), key('c')], min: 2, allowed_authenticators: 'fido2_any', password_min: 14, verified: true, has_totp: false, ...over });

  function start(answer: (call: ShellCall) => ShellAnswer | undefined) {
    shell = installFakeShell((call) => answer(call) ?? { ok: true, value: call.cmd === 'my_keys' ? keysAnswer() : null });
    renderPage(<AccountSecuritySection info={info} />);
  }
  const dialog = () => screen.getByRole('dialog');
  const removeFirst = () => fireEvent.click(screen.getAllByRole('button', { name: en['account.remove'] })[0]);
  const typeIn = (label: string, value: string) => fireEvent.change(within(dialog()).getByLabelText(label), { target: { value } });
  const submit = () => fireEvent.submit(dialog().querySelector('form')!);

  it('reuses a proof for 4 minutes; a my_keys answer with verified false drops it', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let verified = true;
    start((c) => (c.cmd === 'my_keys' ? { ok: true, value: keysAnswer({ verified }) } : undefined));
    await flush();
    removeFirst();
    typeIn(en['account.current'], 'pw');
    submit();
    await flush();
    expect(shell!.calls.filter((c) => !c.cmd.startsWith('plugin:')).map((c) => c.cmd)).toEqual(['history_status', 'my_keys', 'verify_account', 'remove_security_key', 'my_keys']);
    expect(shell!.named('verify_account')[0].args).toEqual({ password: 'pw', code: null });

    vi.advanceTimersByTime(239000);
    removeFirst();
    expect(within(dialog()).getByText(en['account.proved'])).toBeInTheDocument();
    fireEvent.click(within(dialog()).getByRole('button', { name: en['action.cancel'] }));

    vi.advanceTimersByTime(2000);
    removeFirst();
    expect(within(dialog()).getByLabelText(en['account.current'])).toBeInTheDocument();
    fireEvent.click(within(dialog()).getByRole('button', { name: en['action.cancel'] }));

    // A fresh proof, then the server says it no longer counts it.
    removeFirst();
    typeIn(en['account.current'], 'pw');
    verified = false;
    submit();
    await flush();
    removeFirst();
    expect(within(dialog()).getByLabelText(en['account.current'])).toBeInTheDocument();
  });

  it.each([
    ['invalid_credentials', en['account.current']],
    ['invalid_totp', null],
    ['key_cancelled', 'silent'],
    ['cancelled', 'silent'],
    ['min_keys', 'toast'],
  ])('%s during the proof', async (code, where) => {
    start((c) => (c.cmd === 'verify_account' ? { ok: false, value: code } : undefined));
    await flush();
    removeFirst();
    typeIn(en['account.current'], 'pw');
    submit();
    await flush();
    expect(dialog()).toBeInTheDocument();
    const toasts = document.querySelectorAll('.vr-toast-danger');
    if (where === 'silent' || where === null) expect(toasts).toHaveLength(0);
    if (where === 'toast') expect(toasts).toHaveLength(1);
    if (where && where !== 'silent' && where !== 'toast') expect(within(dialog()).getByText(en['err.invalid_credentials'])).toBeInTheDocument();
    expect(within(dialog()).getByRole('button', { name: en['action.cancel'] })).not.toBeDisabled();
  });

  it('a new password refused by the server shows under its field; verification_required brings the proof back with a toast', async () => {
    start((c) =>
      c.cmd === 'change_password' ? { ok: false, value: shell!.named('change_password').length === 1 ? 'password_weak' : 'verification_required' } : undefined,
    );
    await flush();
    fireEvent.click(screen.getByRole('button', { name: en['account.changePassword'] }));
    typeIn(en['account.current'], 'pw');
    typeIn(en['account.new'], 'abcdefghijklmn');
    typeIn(en['account.confirm'], 'abcdefghijklmn');
    submit();
    await flush();
    expect(within(dialog()).getByText(en['err.password_weak'])).toBeInTheDocument();
    expect(within(dialog()).getByText(en['account.proved'])).toBeInTheDocument();
    submit();
    await flush();
    expect(within(dialog()).getByLabelText(en['account.current'])).toBeInTheDocument();
    expect(document.querySelectorAll('.vr-toast-danger')).toHaveLength(1);
  });

  it('the dialog cannot be closed while its work runs', async () => {
    start((c) => (c.cmd === 'verify_account' ? 'never' : undefined));
    await flush();
    removeFirst();
    typeIn(en['account.current'], 'pw');
    submit();
    await flush();
    act(() => {
      fireEvent.keyDown(window, { key: 'Escape' });
    });
    fireEvent.click(within(dialog()).getByRole('button', { name: en['action.close'] }));
    expect(dialog()).toBeInTheDocument();
    expect(within(dialog()).getByRole('button', { name: en['action.cancel'] })).toBeDisabled();
    expect(within(dialog()).getByRole('status')).toHaveTextContent(en['account.touchExisting']);
  });

  it('on Linux there is no Windows Hello to add and the history text is the plain one', async () => {
    start((c) => (c.cmd === 'my_keys' ? { ok: true, value: keysAnswer({ platform_allowed: true }) } : c.cmd === 'history_status' ? { ok: true, value: { state: 'ok', key_protects: false } } : undefined));
    await flush();
    expect(screen.queryByRole('button', { name: en['account.addHello'] })).toBeNull();
    expect(screen.getByText(en['history.noKey'])).toBeInTheDocument();
  });

  it('keeps two accepted keys at a minimum of 2, saying why', async () => {
    start((c) => (c.cmd === 'my_keys' ? { ok: true, value: keysAnswer({ keys: [key('a'), key('b'), key('c', false)] }) } : undefined));
    await flush();
    const buttons = screen.getAllByRole('button', { name: en['account.remove'] });
    expect(buttons.map((b) => b.hasAttribute('disabled'))).toEqual([true, true, false]);
    expect(buttons[0]).toHaveAttribute('title', t('account.keepMin', { min: 2 }));
  });
});
