import { errorCode } from '../bridge/nativeApi';

/** Waits between the tries of the first status request before the page gives up. */
export const startRetryDelaysMs = [250, 500, 1000, 2000, 4000];

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Runs `attempt` until it answers a value that `accept` takes, waiting the
 * given delays between tries; the last failure's error string if none does.
 */
export async function withRetries<T>(
  attempt: () => Promise<unknown>,
  accept: (value: unknown) => T | null,
  delays: readonly number[] = startRetryDelaysMs,
  stopped: () => boolean = () => false,
): Promise<{ ok: true; value: T } | { ok: false; error: string }> {
  let error = 'internal';
  for (let i = 0; ; i++) {
    try {
      const value = accept(await attempt());
      if (value !== null) return { ok: true, value };
      error = 'internal';
    } catch (e) {
      error = errorCode(e);
    }
    if (i >= delays.length || stopped()) return { ok: false, error };
    await wait(delays[i]);
  }
}
