import type { KeyRecord, KeysRecord } from './records';

/** A proof of identity counts for this long after it succeeded. */
export const proofLifetimeMs = 240000;

export function acceptedCount(record: KeysRecord | null): number {
  return record ? record.keys.filter((k) => k.allowed).length : 0;
}

/** The account signs in with an authenticator code; keys are optional. */
export function byApp(record: KeysRecord | null): boolean {
  return record !== null && record.allowed_authenticators === 'password_totp' && record.has_totp;
}

/** Windows Hello as a key of its own: where the server says so, else by the platform and policy. */
export function helloAllowed(record: KeysRecord | null, platform: string | null | undefined): boolean {
  if (record?.platform_allowed !== null && record?.platform_allowed !== undefined) return record.platform_allowed;
  return platform === 'windows' && ['fido2_or_windows_hello', 'password_totp'].includes(record?.allowed_authenticators ?? '');
}

/** The organisation's minimum of accepted keys, never below one. */
export function keepMinimum(record: KeysRecord | null): number {
  return Math.max(record?.min ?? 1, 1);
}

/** A key may go when it signs nobody in any more, or enough accepted keys stay. */
export function removable(record: KeysRecord | null, key: KeyRecord): boolean {
  return byApp(record) || !key.allowed || acceptedCount(record) - 1 >= keepMinimum(record);
}
