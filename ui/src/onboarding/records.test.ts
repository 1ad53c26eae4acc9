import { describe, expect, it } from 'vitest';
import { progressRows } from './enrollProgress';
import { helloOffered, readAccountInfo, readLinkCheck, readServerInfo, readSignInStep, readTotpSetup } from './records';
import { phaseAfterSignIn } from './SignInScreen';
import { groupedSecret } from './TotpSetupStep';

const looks = (steps: string[], busy: boolean, platform = 'linux') => progressRows(steps, busy, platform).map((r) => `${r.step}:${r.look}`);

describe('enrollment progress rows', () => {
  it.each([
    ['nothing yet: the spinner on the first row', [], true, ['tunnel:current', 'key:open', 'attestation:open', 'certificate:open', 'done:open']],
    ['a TPM key half-way', ['tunnel', 'key', 'attestation'], true, ['tunnel:ok', 'key:ok', 'attestation:ok', 'certificate:current', 'done:open']],
    ['a software key: the spinner stays on attestation while the command runs', ['tunnel', 'key', 'certificate', 'done'], true, ['tunnel:ok', 'key:ok', 'attestation:current', 'certificate:ok', 'done:ok']],
    ['a software key: the attestation row goes once the command returned', ['tunnel', 'key', 'certificate', 'done'], false, ['tunnel:ok', 'key:ok', 'certificate:ok', 'done:ok']],
    ['a failed proof warns and the rest fills in', ['tunnel', 'key', 'attestation', 'attestation_failed', 'certificate'], true, ['tunnel:ok', 'key:ok', 'attestation:warn', 'certificate:ok', 'done:current']],
    ['a failed attempt keeps its rows without a spinner', ['tunnel', 'key'], false, ['tunnel:ok', 'key:ok', 'attestation:open', 'certificate:open', 'done:open']],
  ])('%s', (_name, steps, busy, expected) => {
    expect(looks(steps, busy)).toEqual(expected);
  });

  it.each([
    ['linux', 'enroll.key'],
    ['windows', 'enroll.key'],
    ['macos', 'enroll.key_mac'],
    ['android', 'enroll.key_android'],
    ['ios', 'enroll.key_ios'],
  ])('the key row on %s reads %s', (platform, key) => {
    expect(progressRows([], true, platform)[1].textKey).toBe(key);
  });

  it('the warning row carries its own text', () => {
    expect(progressRows(['attestation', 'attestation_failed'], true, 'linux')[2].textKey).toBe('enroll.attestation_failed');
  });
});

describe('Windows Hello offer', () => {
  const policies = ['yubikey_only', 'fido2_any', 'fido2_or_windows_hello', 'password_totp'];
  const byPolicyOnWindows: Record<string, boolean> = { yubikey_only: false, fido2_any: false, fido2_or_windows_hello: true, password_totp: true };
  const cases = policies.flatMap((policy) =>
    [true, false, null].flatMap((allowed) =>
      ['windows', 'linux'].map((platform) => {
        const expected = platform !== 'windows' ? false : allowed !== null ? allowed : byPolicyOnWindows[policy];
        return [policy, allowed, platform, expected] as const;
      }),
    ),
  );
  it.each(cases)('%s, platform_allowed %s, on %s: %s', (policy, allowed, platform, expected) => {
    expect(helloOffered(platform, { allowed_authenticators: policy, platform_allowed: allowed })).toBe(expected);
  });

  it('is off on Windows before the account is read', () => {
    expect(helloOffered('windows', null)).toBe(false);
  });
});

describe('records from the native side', () => {
  it.each([null, 'text', 42, [], { username: 7, has_password: 'yes', password_min: '20', platform_allowed: 'no' }])('an account record of %j reads as defaults', (value) => {
    expect(readAccountInfo(value)).toMatchObject({ username: '', has_password: false, password_min: 14, platform_allowed: null, passwordless: false });
  });

  it('a server answer without levels or minimum', () => {
    expect(readServerInfo({ server_name: 'Harbourline', rp_id: 'h.example', auth_levels: 'all' })).toMatchObject({ resuming: false, password_min: 14, auth_levels: [] });
    expect(readServerInfo({ auth_levels: ['fido2_any', 3, null] }).auth_levels).toEqual(['fido2_any']);
  });

  it('a link check, sign-in step and authenticator setup of the wrong shape', () => {
    expect(readLinkCheck('yes')).toEqual({ valid: false, server_name: null, user: null, expired: false });
    expect(readSignInStep({ step: 1 })).toEqual({ step: '', needs_password: false, can_add_key: false, method: '' });
    expect(readTotpSetup({ secret: ['x'] }).secret).toBe('');
  });
});

describe('sign-in answers', () => {
  it.each([
    [{ step: 'key', can_add_key: true }, { kind: 'newkey' }],
    [{ step: 'key' }, { kind: 'key', quick: false }],
    [{ step: 'totp' }, { kind: 'totp' }],
    [{ step: 'setup', needs_password: true, method: 'totp' }, { kind: 'setup', needsPassword: true, method: 'totp' }],
    [{ step: 'anything' }, { kind: 'setup', needsPassword: false, method: '' }],
  ])('%j leads to %j', (answer, phase) => {
    expect(phaseAfterSignIn(readSignInStep(answer))).toEqual(phase);
  });
});

describe('authenticator key for typing', () => {
  it.each([
    ['KFMQZT4RWUCL6NAVOGIE5SBDYXHJ3TPR', 'KFMQ ZT4R WUCL 6NAV OGIE 5SBD YXHJ 3TPR'],
    ['KFMQZT4RWUCL6NAVOGIE5SBDYX', 'KFMQ ZT4R WUCL 6NAV OGIE 5SBD YX'],
    ['', ''],
  ])('%s', (secret, grouped) => {
    expect(groupedSecret(secret)).toBe(grouped);
  });
});
