import { useEffect, useRef } from 'react';
import { NativeApi } from '../bridge/nativeApi';

export const idleTickMs = 15000;
export const policyRetryMs = 60000;
export const moveSpacingMs = 10000;
export const activityEvents = ['pointerdown', 'keydown', 'wheel', 'touchstart'] as const;

function lockMinutes(policies: unknown): number | null {
  const m = (policies as { idle_lock_minutes?: unknown } | null)?.idle_lock_minutes;
  return typeof m === 'number' && Number.isFinite(m) && m >= 0 ? m : null;
}

/**
 * Signs the user out after the organisation's idle period. A policy read that
 * fails keeps the period known before and is retried every minute: a flaky
 * connection must not switch the lock off.
 */
export function useIdleLock(enabled: boolean, onLocked: (minutes: number) => void): void {
  const latestOnLocked = useRef(onLocked);
  const knownMinutes = useRef(0);
  useEffect(() => {
    latestOnLocked.current = onLocked;
  });

  useEffect(() => {
    if (!enabled) return;
    let lastActivity = Date.now();
    let lastMoveAccepted = 0;
    let locked = false;
    let disposed = false;
    let retry: ReturnType<typeof setTimeout> | null = null;

    const active = () => {
      lastActivity = Date.now();
    };
    const moved = () => {
      const now = Date.now();
      if (now - lastMoveAccepted > moveSpacingMs) {
        lastMoveAccepted = now;
        active();
      }
    };
    const options = { passive: true } as const;
    activityEvents.forEach((name) => window.addEventListener(name, active, options));
    window.addEventListener('pointermove', moved, options);
    const unlisten = [
      NativeApi.listen('transfer', active),
      NativeApi.listen('admin-activity', active),
      NativeApi.listen('call-state', (payload) => {
        if (payload !== null && typeof payload === 'object') active();
      }),
    ];

    const readPolicy = () => {
      retry = null;
      NativeApi.orgPolicies().then(
        (policies) => {
          if (disposed) return;
          const minutes = lockMinutes(policies);
          if (minutes === null) retry = setTimeout(readPolicy, policyRetryMs);
          else knownMinutes.current = minutes;
        },
        () => {
          if (!disposed) retry = setTimeout(readPolicy, policyRetryMs);
        },
      );
    };
    readPolicy();

    const tick = async () => {
      const minutes = knownMinutes.current;
      if (locked || minutes <= 0) return;
      if (Date.now() - lastActivity < minutes * 60000) return;
      locked = true;
      await NativeApi.signOut().catch(() => undefined);
      if (!disposed) latestOnLocked.current(minutes);
    };
    const timer = setInterval(() => void tick(), idleTickMs);

    return () => {
      disposed = true;
      activityEvents.forEach((name) => window.removeEventListener(name, active));
      window.removeEventListener('pointermove', moved);
      unlisten.forEach((fn) => fn());
      clearInterval(timer);
      if (retry) clearTimeout(retry);
    };
  }, [enabled]);
}
