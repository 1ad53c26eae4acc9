import { useEffect, useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';

export interface FilePolicy {
  max_upload_mb: number;
  allow_downloads: boolean;
}

export interface OrgPolicies {
  watermark: boolean;
  allow_ephemeral: boolean;
  allow_external_clipboard: boolean;
}

export interface Profile {
  user_id: string;
  display_name: string;
  avatar_at: string | null;
  can_admin: boolean;
}

export const orgPoliciesPeriodMs = 900000;
const defaultFilePolicy: FilePolicy = { max_upload_mb: 512, allow_downloads: true };

const record = (v: unknown): Record<string, unknown> | null => (v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

function asOrgPolicies(value: unknown): OrgPolicies | null {
  const v = record(value);
  if (!v) return null;
  return { watermark: v.watermark === true, allow_ephemeral: v.allow_ephemeral === true, allow_external_clipboard: v.allow_external_clipboard !== false };
}

function asFilePolicy(value: unknown): FilePolicy | null {
  const v = record(value);
  if (!v) return null;
  const mb = typeof v.max_upload_mb === 'number' && Number.isFinite(v.max_upload_mb) && v.max_upload_mb >= 0 ? v.max_upload_mb : defaultFilePolicy.max_upload_mb;
  return { max_upload_mb: mb, allow_downloads: v.allow_downloads !== false };
}

function asProfile(value: unknown): Profile | null {
  const v = record(value);
  if (!v) return null;
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  return { user_id: text(v.user_id), display_name: text(v.display_name), avatar_at: typeof v.avatar_at === 'string' && v.avatar_at ? v.avatar_at : null, can_admin: v.can_admin === true };
}

/** A failed read keeps the record known before, or the defaults. */
function keepOnFailure<T>(promise: Promise<unknown>, read: (v: unknown) => T | null, set: (v: T) => void, alive: () => boolean) {
  promise.then(
    (value) => {
      const v = read(value);
      if (v && alive()) set(v);
    },
    () => undefined,
  );
}

export function useProfile(): Profile | null {
  const [profile, setProfile] = useState<Profile | null>(null);
  useEffect(() => {
    let alive = true;
    keepOnFailure(NativeApi.profile(), asProfile, setProfile, () => alive);
    return () => {
      alive = false;
    };
  }, []);
  return profile;
}

export function useOrgPolicies(): OrgPolicies | null {
  const [policies, setPolicies] = useState<OrgPolicies | null>(null);
  useEffect(() => {
    let alive = true;
    const read = () => keepOnFailure(NativeApi.orgPolicies(), asOrgPolicies, setPolicies, () => alive);
    read();
    const timer = setInterval(read, orgPoliciesPeriodMs);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);
  return policies;
}

export function useFilePolicy(): FilePolicy {
  const [policy, setPolicy] = useState<FilePolicy>(defaultFilePolicy);
  useEffect(() => {
    let alive = true;
    keepOnFailure(NativeApi.filePolicy(), asFilePolicy, setPolicy, () => alive);
    return () => {
      alive = false;
    };
  }, []);
  return policy;
}

export const uploadLimitBytes = (policy: FilePolicy) => policy.max_upload_mb * 1024 * 1024;
