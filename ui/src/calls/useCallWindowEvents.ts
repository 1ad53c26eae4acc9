import { useEffect, useRef, useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';
import type { CallView } from './callTypes';

const reportEveryMs = 1000;

/** "call-state" for the other windows: at once and every second while the call lives, never "ended". */
export function useCallStateReport(view: CallView | null, title: string) {
  const latest = useRef({ view, title });
  latest.current = { view, title };
  const live = view !== null && view.status !== 'ended';
  useEffect(() => {
    if (!live) return;
    const report = () => {
      const { view: v, title: t } = latest.current;
      if (!v || v.status === 'ended') return;
      void NativeApi.emit('call-state', { conversation: v.conversation, title: t, status: v.status, others: v.others, since: v.since });
    };
    report();
    const timer = setInterval(report, reportEveryMs);
    return () => clearInterval(timer);
  }, [live]);
}

/** While a call is live, closing the page asks first: the native side then hangs up properly. */
export function useLeaveGuard(live: boolean) {
  useEffect(() => {
    if (!live) return;
    const ask = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', ask);
    return () => window.removeEventListener('beforeunload', ask);
  }, [live]);
}

/** A render every second, for the duration. */
export function useSecondTick() {
  const [, setTick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, []);
}
