import { useCallback, useEffect, useRef, type RefObject } from 'react';
import { flushSync } from 'react-dom';
import { useLatest } from './useLatest';

/** Within this distance of the top, a few older rows are drawn every frame. */
export const nearTopPx = 3000;
/** Farther up than this, nothing more is drawn until the reader scrolls. */
export const idleAheadPx = 20000;
// A frame's share stays small so scrolling keeps its pace; idle time takes larger steps.
export const frameRows = 8;
export const idleRows = 20;
const idleReserveMs = 6;

const whenIdle: (run: (deadline: IdleDeadline) => void) => number =
  typeof requestIdleCallback === 'function' ? requestIdleCallback : (run) => window.setTimeout(() => run({ didTimeout: true, timeRemaining: () => 0 }), 50);
const cancelIdle: (handle: number) => void = typeof cancelIdleCallback === 'function' ? cancelIdleCallback : window.clearTimeout;

/**
 * Draws older rows ahead of the reader without ever blocking a frame for
 * long: a few rows per animation frame while the top of what is drawn is
 * near, more in the page's idle time until it is far. The returned function
 * is called on scroll; `more(n)` adds n older rows.
 */
export function useDrawAhead(list: RefObject<HTMLElement | null>, more: (rows: number) => void, allDrawn: boolean, restartKey: string): () => void {
  const handles = useRef({ frame: 0, idle: 0 });
  const latest = useLatest({ more, allDrawn });

  // Each check reads the list's geometry where its layout is already up to date:
  // at the start of a frame, or in idle time, never right after drawing.
  const check = useCallback(
    (budget: 'frame' | 'idle' | null) => {
      const e = list.current;
      const h = handles.current;
      // A list not laid out (a hidden pane) would look near its top for ever.
      if (!e || e.clientHeight === 0 || latest.current.allDrawn) return;
      const above = e.scrollTop;
      // Drawn at once, so the rows' cost falls in this frame or idle period, not in a later task.
      const draw = (rows: number) => flushSync(() => latest.current.more(rows));
      if (above < nearTopPx) {
        if (budget === 'frame') draw(frameRows);
        if (h.frame === 0)
          h.frame = requestAnimationFrame(() => {
            h.frame = 0;
            check('frame');
          });
      } else if (above < idleAheadPx) {
        if (budget === 'idle') draw(idleRows);
        if (h.idle === 0)
          h.idle = whenIdle((deadline) => {
            h.idle = 0;
            check(deadline.didTimeout || deadline.timeRemaining() >= idleReserveMs ? 'idle' : null);
          });
      }
    },
    [list, latest],
  );
  const schedule = useCallback(() => check(null), [check]);

  useEffect(() => {
    const h = handles.current;
    schedule();
    return () => {
      cancelAnimationFrame(h.frame);
      cancelIdle(h.idle);
      h.frame = h.idle = 0;
    };
  }, [schedule, restartKey]);

  return schedule;
}
