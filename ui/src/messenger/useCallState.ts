import { useEffect, useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';

export interface CallState {
  conversation: string;
  title: string;
  status: string;
  others: number;
  since: number;
}

export const callStateStaleMs = 3000;

function asCallState(value: unknown): CallState | null {
  if (value === null || typeof value !== 'object' || !('conversation' in value)) return null;
  const v = value as Record<string, unknown>;
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  return { conversation: String(v.conversation ?? ''), title: typeof v.title === 'string' ? v.title : '', status: typeof v.status === 'string' ? v.status : '', others: num(v.others), since: num(v.since) };
}

/** The call window's last published state; gone once it stops publishing for three seconds. */
export function useCallState(): CallState | null {
  const [state, setState] = useState<{ call: CallState; at: number } | null>(null);
  useEffect(() => {
    const off = NativeApi.listen('call-state', (payload) => {
      const call = asCallState(payload);
      setState(call ? { call, at: Date.now() } : null);
    });
    const timer = setInterval(() => {
      setState((current) => (current && Date.now() - current.at > callStateStaleMs ? null : current));
    }, 1000);
    return () => {
      off();
      clearInterval(timer);
    };
  }, []);
  return state?.call ?? null;
}
