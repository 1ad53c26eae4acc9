import { useState } from 'react';
import type { AppStatus } from '../app/root/appStatus';

/**
 * The device name field's text: the name enrollment would use (the computer's
 * name, which the status of a device not yet enrolled carries) until the user
 * types their own, so the field never looks empty while a name is in fact set.
 */
export function useDeviceName(info: AppStatus | null): [string, (name: string) => void] {
  const [typed, setTyped] = useState<string | null>(null);
  const suggested = info && !info.enrolled ? (info.device_name ?? '') : '';
  return [typed ?? suggested, setTyped];
}
