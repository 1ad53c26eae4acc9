import { asObject, count, flag, flagOrNull, text, textList, textOrNull } from '../app/records/fields';
import { passwordMinimum } from '../app/forms/passwords';

export interface LinkCheck {
  valid: boolean;
  server_name: string | null;
  user: string | null;
  expired: boolean;
}

export function readLinkCheck(value: unknown): LinkCheck {
  const v = asObject(value);
  return { valid: flag(v.valid), server_name: textOrNull(v.server_name), user: textOrNull(v.user), expired: flag(v.expired) };
}

export interface ServerInfo {
  server_name: string;
  rp_id: string;
  version: string;
  resuming: boolean;
  password_min: number;
  auth_levels: string[];
}

export function readServerInfo(value: unknown): ServerInfo {
  const v = asObject(value);
  return {
    server_name: text(v.server_name),
    rp_id: text(v.rp_id),
    version: text(v.version),
    resuming: flag(v.resuming),
    password_min: passwordMinimum(v.password_min),
    auth_levels: textList(v.auth_levels),
  };
}

/** The account's sign-in options (the server's `AuthState`). */
export interface AccountInfo {
  username: string;
  display_name: string;
  has_password: boolean;
  key_count: number;
  registration_open: boolean;
  rp_id: string;
  allowed_authenticators: string;
  password_min: number;
  min_keys: number;
  has_totp: boolean;
  password_must_change: boolean;
  platform_allowed: boolean | null;
  passwordless: boolean;
}

export function readAccountInfo(value: unknown): AccountInfo {
  const v = asObject(value);
  return {
    username: text(v.username),
    display_name: text(v.display_name),
    has_password: flag(v.has_password),
    key_count: count(v.key_count),
    registration_open: flag(v.registration_open),
    rp_id: text(v.rp_id),
    allowed_authenticators: text(v.allowed_authenticators),
    password_min: passwordMinimum(v.password_min),
    min_keys: count(v.min_keys),
    has_totp: flag(v.has_totp),
    password_must_change: flag(v.password_must_change),
    platform_allowed: flagOrNull(v.platform_allowed),
    passwordless: flag(v.passwordless),
  };
}

export interface SignInStep {
  step: string;
  needs_password: boolean;
  can_add_key: boolean;
  method: string;
}

export function readSignInStep(value: unknown): SignInStep {
  const v = asObject(value);
  return { step: text(v.step), needs_password: flag(v.needs_password), can_add_key: flag(v.can_add_key), method: text(v.method) };
}

export interface TotpSetup {
  secret: string;
  uri: string;
  issuer: string;
  account: string;
}

export function readTotpSetup(value: unknown): TotpSetup {
  const v = asObject(value);
  return { secret: text(v.secret), uri: text(v.uri), issuer: text(v.issuer), account: text(v.account) };
}

/** Windows Hello as a second factor: only on Windows, where the account allows it. */
export function helloOffered(platform: string | null | undefined, account: Pick<AccountInfo, 'platform_allowed' | 'allowed_authenticators'> | null): boolean {
  if (platform !== 'windows') return false;
  if (account && account.platform_allowed !== null) return account.platform_allowed;
  return account !== null && ['fido2_or_windows_hello', 'password_totp'].includes(account.allowed_authenticators);
}
