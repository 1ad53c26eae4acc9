import type { AppStatus } from '../app/root/appStatus';

/** An enrolled, active device on Linux, not signed in; tests change what they look at. */
export function appStatus(over: Partial<AppStatus> = {}): AppStatus {
  return {
    version: '0.2.40',
    platform: 'linux',
    enrolled: true,
    status: 'active',
    server_name: 'Harbourline',
    server_host: 'h.example',
    user: 'ines',
    device_name: 'pc',
    verification_code: null,
    key_protection: 'tpm',
    connected: false,
    signed_in: false,
    ...over,
  };
}
