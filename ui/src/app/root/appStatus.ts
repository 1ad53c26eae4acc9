export interface AppStatus {
  version: string;
  platform: string;
  enrolled: boolean;
  status: string | null;
  server_name: string | null;
  server_host: string | null;
  user: string | null;
  device_name: string | null;
  verification_code: string | null;
  key_protection: string | null;
  connected: boolean;
  signed_in: boolean;
}

/** Only an object with the two flags the root routes on counts as a status. */
export function asAppStatus(value: unknown): AppStatus | null {
  if (value === null || typeof value !== 'object') return null;
  const v = value as Partial<AppStatus>;
  return typeof v.enrolled === 'boolean' && typeof v.signed_in === 'boolean' ? (v as AppStatus) : null;
}
