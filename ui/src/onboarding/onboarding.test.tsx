import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
import { appStatus } from '../test/appStatus';
import { installFakeShell, type ShellAnswer, type ShellCall } from '../test/fakeShell';
import { flush, renderPage } from '../test/renderPage';
import { en } from '../app/i18n/en';
import { makeTranslate } from '../app/i18n/translate';
import { describeError } from '../app/errors/describeError';
import { PasswordChangeScreen } from './PasswordChangeScreen';
import { PendingApprovalScreen, pendingRetryMs } from './PendingApprovalScreen';
import { SecurityKeyStep, returnDelayMs } from './SecurityKeyStep';
import { ServerSetupScreen } from './ServerSetupScreen';
import { SignInScreen } from './SignInScreen';
import { TotpSetupStep } from './TotpSetupStep';
import { TotpStep } from './TotpStep';
import { WelcomeScreen } from './WelcomeScreen';

const info = appStatus({ verification_code: '482913' });

const t = makeTranslate(en, en, 'linux');

type Answer = ShellAnswer | ((call: ShellCall) => ShellAnswer);
const ok = (value: unknown = null): ShellAnswer => ({ ok: true, value });
const fail = (value: string): ShellAnswer => ({ ok: false, value });

let shell: ReturnType<typeof installFakeShell> | null = null;
afterEach(() => {
  shell?.remove();
  shell = null;
  vi.useRealTimers();
});

/** A shell answering each command from the table (a list answers call by call, its last entry then on). */
function shellWith(table: Record<string, Answer | Answer[]>) {
  const seen = new Map<string, number>();
  shell = installFakeShell((call) => {
    const entry = table[call.cmd];
    if (entry === undefined) return ok();
    const n = seen.get(call.cmd) ?? 0;
    seen.set(call.cmd, n + 1);
    const answer = Array.isArray(entry) ? entry[Math.min(n, entry.length - 1)] : entry;
    return typeof answer === 'function' ? answer(call) : answer;
  });
  return shell;
}

const commands = () => shell!.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:'));
const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const press = (name: string) => fireEvent.click(screen.getByRole('button', { name }));

describe('one start per shown screen, under the development double mount', () => {
  it.each([
    ['the key ceremony', () => <SecurityKeyStep hello={false} onDone={() => undefined} onBack={() => undefined} />, { use_security_key: 'never' as const }, ['use_security_key']],
    ['the authenticator setup', () => <TotpSetupStep needsPassword={false} state={null} onDone={() => undefined} />, { totp_setup_begin: 'never' as const }, ['totp_setup_begin']],
    ['the sign-in start flow', () => <SignInScreen info={info} lockedAfter={null} onSettings={() => undefined} onSignedIn={() => undefined} onForget={() => undefined} />, { connect: 'never' as const }, ['connect']],
    ['the pending attempt', () => <PendingApprovalScreen info={{ ...info, status: 'pending' }} onSettings={() => undefined} onApproved={() => undefined} onForget={() => undefined} />, { connect: 'never' as const }, ['connect']],
    ['the kept system link', () => <WelcomeScreen info={null} onSettings={() => undefined} onEnrolled={() => undefined} />, {}, ['opened_link']],
  ])('%s', async (_name, screenOf, table, expected) => {
    shellWith(table);
    renderPage(screenOf());
    await flush();
    expect(commands()).toEqual(expected);
  });
});

describe('enrollment screen', () => {
  const summary = { valid: true, server_name: 'Harbourline', user: 'ines', expired: false };

  it('applies a link check only while the text is still the one checked', async () => {
    const s = shellWith({ inspect_enrollment_link: 'never' });
    renderPage(<WelcomeScreen info={null} onSettings={() => undefined} onEnrolled={() => undefined} />);
    await flush();
    type(en['welcome.linkLabel'], 'vorlith://enroll/vre1.first');
    press(en['welcome.continue']);
    type(en['welcome.linkLabel'], 'vorlith://enroll/vre1.second');
    const late = s.named('inspect_enrollment_link')[0];
    await act(async () => window.vorlithReceive!.reply(late.id, true, summary));
    expect(screen.queryByText('Harbourline')).toBeNull();
    expect(screen.getByLabelText(en['welcome.linkLabel'])).toHaveValue('vorlith://enroll/vre1.second');
  });

  it('takes a system link over a summary, ignores one while enrolling, and keeps the steps after a failure', async () => {
    const s = shellWith({ inspect_enrollment_link: (c) => ok({ ...summary, user: String(c.args!.link).slice(-3) }), enroll: 'never' });
    renderPage(<WelcomeScreen info={null} onSettings={() => undefined} onEnrolled={() => undefined} />);
    await flush();
    act(() => s.emit('enroll-link', 'vorlith://enroll/vre1.aaa'));
    await flush();
    expect(screen.getByText('@aaa')).toBeInTheDocument();
    expect(screen.getByText(en['welcome.fromSystem'])).toBeInTheDocument();
    act(() => s.emit('enroll-link', 'vorlith://enroll/vre1.bbb'));
    await flush();
    expect(screen.getByText('@bbb')).toBeInTheDocument();
    expect(s.named('opened_link')).toHaveLength(3);

    press(en['welcome.enroll']);
    act(() => s.emit('enroll-progress', 'tunnel'));
    act(() => s.emit('enroll-link', 'vorlith://enroll/vre1.ccc'));
    await flush();
    expect(screen.getByText('@bbb')).toBeInTheDocument();
    const running = s.named('enroll')[0];
    expect(running.args).toEqual({ link: 'vorlith://enroll/vre1.bbb', deviceName: '' });
    await act(async () => window.vorlithReceive!.reply(running.id, false, 'link_used'));
    expect(screen.getByText(en['err.link_used'])).toBeInTheDocument();
    expect(screen.getByText(en['enroll.tunnel']).closest('li')).toHaveClass('ok');
  });

  it.each([['x'.repeat(5000)], ['vorlith://enroll/\u0007\u202e'], ['   ']])('a bad link goes as typed: %#', async (link) => {
    const s = shellWith({ inspect_enrollment_link: ok({ valid: false, server_name: null, user: null, expired: false }) });
    renderPage(<WelcomeScreen info={null} onSettings={() => undefined} onEnrolled={() => undefined} />);
    await flush();
    type(en['welcome.linkLabel'], link + 'x');
    fireEvent.submit(screen.getByLabelText(en['welcome.linkLabel']).closest('form')!);
    await flush();
    expect(s.named('inspect_enrollment_link')[0].args).toEqual({ link: link + 'x' });
    expect(screen.getByText(en['welcome.linkInvalid'])).toBeInTheDocument();
  });
});

describe('server first setup', () => {
  const server = { server_name: 'Harbourline', rp_id: 'h.example', version: '1', resuming: false, password_min: 14 };

  async function toStageTwo(table: Record<string, Answer | Answer[]>) {
    const s = shellWith({ setup_check: ok(server), ...table });
    renderPage(<ServerSetupScreen info={null} onSettings={() => undefined} onEnrolled={() => undefined} onBack={() => undefined} />);
    type(en['setupsrv.address'], ' 192.168.1.20 ');
    type(en['setupsrv.code'], ' abcd efgh ijkl ');
    press(en['setupsrv.check']);
    await flush();
    return s;
  }

  it('keeps the owner link after a failed enrollment: the retry enrolls only, a return to the check forgets it', async () => {
    const s = await toStageTwo({ setup_owner: ok('vorlith://enroll/vre1.owner'), enroll: fail('unreachable') });
    expect(s.named('setup_check')[0].args).toEqual({ address: '192.168.1.20', code: 'abcd efgh ijkl' });
    type(en['setupsrv.fullName'], 'Inès Marlow');
    type(en['setupsrv.username'], 'ines');
    type(en['setupsrv.password'], ' typed  as is ');
    type(en['setupsrv.confirm'], ' typed  as is ');
    const submit = () => fireEvent.submit(screen.getByLabelText(en['setupsrv.username']).closest('form')!);
    submit();
    await flush();
    expect(s.named('setup_owner')[0].args).toEqual({
      owner: { display_name: 'Inès Marlow', username: 'ines', email: '', password: ' typed  as is ', language: 'en', auth_level: '' },
    });
    submit();
    await flush();
    expect(commands()).toEqual(['setup_check', 'setup_owner', 'enroll', 'enroll']);
    expect(s.named('enroll')[1].args).toEqual({ link: 'vorlith://enroll/vre1.owner', deviceName: '' });

    press(en['action.back']);
    press(en['setupsrv.check']);
    await flush();
    submit();
    await flush();
    expect(commands().slice(4)).toEqual(['setup_check', 'setup_owner', 'enroll']);
  });

  it('a resumed setup asks only for the username and password and skips the mismatch check', async () => {
    const s = await toStageTwo({ setup_check: ok({ ...server, resuming: true }), setup_owner: 'never' });
    expect(screen.queryByLabelText(en['setupsrv.fullName'])).toBeNull();
    expect(screen.queryByLabelText(en['setupsrv.confirm'])).toBeNull();
    expect(screen.getByRole('button', { name: en['setupsrv.resume_linux'] })).toBeInTheDocument();
    type(en['setupsrv.username'], 'ines');
    type(en['setupsrv.password'], 'secret');
    fireEvent.submit(screen.getByLabelText(en['setupsrv.username']).closest('form')!);
    await flush();
    expect(s.named('setup_owner')).toHaveLength(1);
  });

  it('levels: the first is recommended, none is checked without yubikey_only, and the choice goes out', async () => {
    const s = await toStageTwo({ setup_check: ok({ ...server, auth_levels: ['fido2_any', 'password_totp'] }), setup_owner: 'never' });
    const levels = screen.getAllByRole('radio');
    expect(levels.map((l) => l.getAttribute('aria-checked'))).toEqual(['false', 'false']);
    expect(levels[0]).toHaveTextContent(en['setupsrv.recommended']);
    expect(levels[1]).not.toHaveTextContent(en['setupsrv.recommended']);
    expect(screen.getByText(en['setupsrv.next'])).toBeInTheDocument();
    fireEvent.click(levels[1]);
    expect(screen.getByText(en['setupsrv.next.password_totp'])).toBeInTheDocument();
    type(en['setupsrv.fullName'], 'I');
    type(en['setupsrv.username'], 'i');
    fireEvent.submit(screen.getByLabelText(en['setupsrv.username']).closest('form')!);
    await flush();
    expect((s.named('setup_owner')[0].args!.owner as Record<string, string>).auth_level).toBe('password_totp');
  });
});

describe('pending approval', () => {
  it('runs one attempt at a time: a tick while one runs is skipped', async () => {
    vi.useFakeTimers();
    const s = shellWith({ connect: 'never' });
    renderPage(<PendingApprovalScreen info={{ ...info, status: 'pending' }} onSettings={() => undefined} onApproved={() => undefined} onForget={() => undefined} />);
    await act(() => vi.advanceTimersByTimeAsync(3 * pendingRetryMs));
    expect(s.named('connect')).toHaveLength(1);
    expect(screen.getByRole('img', { name: '4 8 2 9 1 3' })).toHaveTextContent('482913');
  });
});

describe('security-key step', () => {
  const step = (over: Partial<Parameters<typeof SecurityKeyStep>[0]> = {}) => {
    const calls = { done: 0, back: 0 };
    const view = renderPage(<SecurityKeyStep hello={false} onDone={() => calls.done++} onBack={() => calls.back++} {...over} />);
    return { calls, view };
  };

  it.each([
    ['challenge_expired', true],
    ['key_verification_failed', true],
    ['key_cancelled', false],
    ['account_locked', false],
    ['password_required', false],
  ])('outside quick sign-in, %s returns to the password form by itself: %s', async (code, returns) => {
    vi.useFakeTimers();
    shellWith({ use_security_key: fail(code) });
    const { calls } = step();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole('note').textContent).toBe(describeError(t, code));
    await act(() => vi.advanceTimersByTimeAsync(returnDelayMs));
    expect(calls.back).toBe(returns ? 1 : 0);
  });

  it('outside quick sign-in the retry leads to the password form instead of a ceremony that cannot work', async () => {
    shellWith({ use_security_key: fail('key_cancelled') });
    const { calls } = step();
    await flush();
    press(en['key.retry']);
    expect(calls.back).toBe(1);
    expect(commands()).toEqual(['use_security_key']);
  });

  it('the timed return does not fire once the step has gone', async () => {
    vi.useFakeTimers();
    shellWith({ use_security_key: fail('challenge_expired') });
    const { calls, view } = step();
    await act(() => vi.advanceTimersByTimeAsync(0));
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(returnDelayMs));
    expect(calls.back).toBe(0);
  });

  it('quick sign-in: a retry asks for a fresh challenge first; password_required goes back silently', async () => {
    shellWith({ use_security_key: fail('key_cancelled'), sign_in_quick: [ok({ step: 'key' }), fail('password_required')] });
    const { calls } = step({ quick: 'Inès' });
    await flush();
    expect(screen.getByText('Welcome back, Inès')).toBeInTheDocument();
    press(en['key.retry']);
    await flush();
    expect(commands()).toEqual(['use_security_key', 'sign_in_quick', 'use_security_key']);
    press(en['key.retry']);
    await flush();
    expect(commands().slice(3)).toEqual(['sign_in_quick']);
    expect(calls.back).toBe(1);
  });
});

describe('authenticator code step', () => {
  it.each([
    ['invalid_totp', false],
    ['challenge_expired', true],
    ['account_locked', true],
  ])('%s: the message, the code emptied, back by itself: %s', async (code, returns) => {
    vi.useFakeTimers();
    shellWith({ sign_in_totp: fail(code) });
    let back = 0;
    renderPage(<TotpStep onDone={() => undefined} onBack={() => back++} />);
    type(en['totp.code'], '12 34-56 78');
    expect(screen.getByLabelText(en['totp.code'])).toHaveValue('123456');
    fireEvent.submit(screen.getByLabelText(en['totp.code']).closest('form')!);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(shell!.named('sign_in_totp')[0].args).toEqual({ code: '123456' });
    expect(screen.getByLabelText(en['totp.code'])).toHaveValue('');
    await act(() => vi.advanceTimersByTimeAsync(returnDelayMs));
    expect(back).toBe(returns ? 1 : 0);
  });
});

describe('sign-in screen', () => {
  const show = () => renderPage(<SignInScreen info={info} lockedAfter={null} onSettings={() => undefined} onSignedIn={() => undefined} onForget={() => undefined} />);
  const account = { has_password: true, display_name: 'Inès', allowed_authenticators: 'yubikey_only' };

  it('clears the password only on success', async () => {
    shellWith({ auth_state: ok(account), sign_in: [fail('invalid_credentials'), ok({ step: 'totp' })] });
    show();
    await flush();
    type(en['field.password'], ' pass word ');
    fireEvent.submit(screen.getByLabelText(en['field.password']).closest('form')!);
    await flush();
    expect(screen.getByLabelText(en['field.password'])).toHaveValue(' pass word ');
    expect(shell!.named('sign_in')[0].args).toEqual({ password: ' pass word ' });
    fireEvent.submit(screen.getByLabelText(en['field.password']).closest('form')!);
    await flush();
    expect(screen.getByText(en['totp.title'])).toBeInTheDocument();
  });

  it.each([
    ['password_required', null],
    ['unreachable', en['err.unreachable']],
  ])('a refused quick sign-in (%s) shows the password form', async (code, message) => {
    shellWith({ auth_state: ok({ ...account, passwordless: true }), sign_in_quick: fail(code) });
    show();
    await flush();
    expect(screen.getByLabelText(en['field.password'])).toBeInTheDocument();
    expect(screen.queryByRole('note')?.textContent ?? null).toBe(message);
  });
});

describe('password change', () => {
  const show = (onSignedOut: () => void) => renderPage(<PasswordChangeScreen info={info} min={14} onDone={() => undefined} onSignedOut={onSignedOut} />);
  const fill = (password: string) => {
    type(en['account.new'], password);
    type(en['account.confirm'], password);
  };

  it('verification_required signs out; a detail after U+001F is not shown', async () => {
    let out = 0;
    shellWith({ change_password: [fail('password_weak\u001fzxcvbn score 1'), fail('verification_required')] });
    show(() => out++);
    fill('abcdefghijklmn');
    press(en['account.savePassword']);
    await flush();
    expect(screen.getByRole('note').textContent).toBe(en['err.password_weak']);
    press(en['account.savePassword']);
    await flush();
    expect(commands()).toEqual(['change_password', 'change_password', 'sign_out']);
    expect(out).toBe(1);
  });

  it.each([
    ['13 units', 'abcdefghijklm', true],
    ['14 units with an emoji', 'abcdefghijkl😀', false],
  ])('%s: the button disabled %s', (_name, password, disabled) => {
    shellWith({});
    show(() => undefined);
    fill(password);
    expect(screen.getByRole('button', { name: en['account.savePassword'] }).hasAttribute('disabled')).toBe(disabled);
  });
});
