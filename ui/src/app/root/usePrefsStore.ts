import { useCallback, useEffect, useRef, useState } from 'react';
import { NativeApi, errorCode } from '../bridge/nativeApi';
import { mergePrefs, prefDefaults, type Prefs } from '../bridge/prefs';

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/**
 * The preferences the page shows, and the last object the native side
 * confirmed as stored. A change shows at once; when its `set_prefs` fails the
 * page returns to the stored object and reports the error, unless a newer
 * change has been sent since (its own answer decides).
 */
export function usePrefsStore(onFailure: (error: string) => void) {
  const [prefs, setShown] = useState<Prefs>(() => ({ ...prefDefaults }));
  const saved = useRef<Prefs>({ ...prefDefaults });
  const newest = useRef(0);
  const latestFailure = useRef(onFailure);
  useEffect(() => {
    latestFailure.current = onFailure;
  });

  useEffect(() => {
    let gone = false;
    NativeApi.getPrefs().then(
      (p) => {
        if (gone) return;
        saved.current = p;
        setShown(p);
      },
      () => undefined,
    );
    const off = NativeApi.listen('prefs-changed', (payload) => {
      if (!isRecord(payload)) return;
      saved.current = { ...saved.current, ...payload };
      setShown((current) => ({ ...current, ...payload }));
    });
    return () => {
      gone = true;
      off();
    };
  }, []);

  const setPrefs = useCallback((next: Prefs) => {
    const merged = mergePrefs(next);
    const call = ++newest.current;
    setShown(merged);
    NativeApi.setPrefs(merged).then(
      () => {
        // Without the native side no event follows: the written object is the stored one.
        if (!NativeApi.native) saved.current = merged;
      },
      (e) => {
        if (call !== newest.current) return;
        setShown(saved.current);
        latestFailure.current(errorCode(e));
      },
    );
  }, []);

  return { prefs, setPrefs };
}
