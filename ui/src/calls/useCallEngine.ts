import { useEffect, useRef, useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';
import type { Prefs } from '../app/bridge/prefs';
import { CallSession } from './CallSession';
import { DemoCallSession } from './DemoCallSession';
import type { CallEngine, CallView } from './callTypes';

// The page's one call engine: re-rendering, or a second mount during the
// start, never makes another.
let active: CallEngine | null = null;

export function activeEngine(): CallEngine | null {
  return active;
}

/** Empties the slot if it still holds this engine, so nothing uses an ended call. */
export function releaseEngine(engine: CallEngine | null) {
  if (engine && active === engine) active = null;
}

/**
 * Creates and starts the call engine once; answers it with its latest view
 * and the code of a failed start.
 */
export function useCallEngine(conversation: string, video: boolean, prefs: Prefs) {
  const latestPrefs = useRef(prefs);
  latestPrefs.current = prefs;
  const [view, setView] = useState<CallView | null>(null);
  const [startError, setStartError] = useState<string | null>(null);
  const [engine, setEngine] = useState<CallEngine | null>(active);

  useEffect(() => {
    if (active) return;
    const getPrefs = () => latestPrefs.current;
    const made: CallEngine = NativeApi.native ? new CallSession(conversation, getPrefs, setView) : new DemoCallSession(conversation, setView);
    active = made;
    setEngine(made);
    void NativeApi.callRingStop().catch(() => undefined);
    made.start(video).catch(async (e: unknown) => {
      await made.leave().catch(() => undefined);
      releaseEngine(made);
      setStartError(e instanceof Error ? e.message : String(e));
    });
  }, [conversation, video]);

  return { engine, view, startError };
}
