import { asObject, count, flag, flagOrNull, text, textOrNull } from '../app/records/fields';
import { passwordMinimum } from '../app/forms/passwords';

export interface KeyRecord {
  id: string;
  name: string;
  kind: string;
  allowed: boolean;
  created_at: string | null;
  last_used_at: string | null;
}

export interface KeysRecord {
  keys: KeyRecord[];
  min: number | null;
  allowed_authenticators: string;
  password_min: number;
  verified: boolean;
  has_totp: boolean;
  platform_allowed: boolean | null;
}

const keyKinds = new Set(['yubikey', 'windows_hello', 'android_biometric', 'fido2']);

function readKey(value: unknown): KeyRecord {
  const v = asObject(value);
  const kind = text(v.kind);
  return {
    id: text(v.id),
    name: text(v.name),
    // A kind this page does not know reads as a plain security key.
    kind: keyKinds.has(kind) ? kind : 'fido2',
    allowed: flag(v.allowed, true),
    created_at: textOrNull(v.created_at),
    last_used_at: textOrNull(v.last_used_at),
  };
}

/** The server's `my_keys` answer; `keys` that is not a list means no keys. */
export function readKeysRecord(value: unknown): KeysRecord {
  const v = asObject(value);
  return {
    keys: Array.isArray(v.keys) ? v.keys.map(readKey) : [],
    min: typeof v.min === 'number' && Number.isFinite(v.min) ? v.min : null,
    allowed_authenticators: text(v.allowed_authenticators),
    password_min: passwordMinimum(v.password_min),
    verified: flag(v.verified),
    has_totp: flag(v.has_totp),
    platform_allowed: flagOrNull(v.platform_allowed),
  };
}

export interface OrgPolicies {
  screen_capture_protection: boolean;
  idle_lock_minutes: number;
  message_retention_days: number;
}

export function readOrgPolicies(value: unknown): OrgPolicies {
  const v = asObject(value);
  return {
    screen_capture_protection: v.screen_capture_protection !== false,
    idle_lock_minutes: count(v.idle_lock_minutes),
    message_retention_days: count(v.message_retention_days),
  };
}

export interface ProfileInfo {
  user_id: string;
  display_name: string;
  avatar_at: string | null;
  can_admin: boolean;
}

export function readProfile(value: unknown): ProfileInfo {
  const v = asObject(value);
  return { user_id: text(v.user_id), display_name: text(v.display_name), avatar_at: textOrNull(v.avatar_at), can_admin: flag(v.can_admin) };
}

export interface HistoryStatus {
  state: string;
  key_protects: boolean;
}

/** A history status, or null for anything that is not one (the native side has none yet). */
export function readHistoryStatus(value: unknown): HistoryStatus | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  return { state: text(v.state), key_protects: flag(v.key_protects) };
}
