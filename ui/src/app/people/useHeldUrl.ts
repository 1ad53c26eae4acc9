import { useEffect, useState } from 'react';
import type { Hold } from './objectUrlCache';

/**
 * The URL of a held picture for one key, or null until it is known; a late
 * answer for a key the view no longer shows is ignored, and the hold is
 * released when the key changes or the view goes away.
 */
export function useHeldUrl(key: string | null, hold: () => Hold): { url: string | null; failed: boolean } {
  const [state, setState] = useState<{ key: string | null; url: string | null; failed: boolean }>({ key: null, url: null, failed: false });
  useEffect(() => {
    if (key === null) return;
    const held = hold();
    let current = true;
    held.url.then(
      (url) => current && setState({ key, url, failed: false }),
      () => current && setState({ key, url: null, failed: true }),
    );
    return () => {
      current = false;
      held.release();
    };
    // hold is made from the same values as key.
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps
  if (key === null || state.key !== key) return { url: null, failed: false };
  return { url: state.url, failed: state.failed };
}
