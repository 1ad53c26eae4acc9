import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { flushSync } from 'react-dom';
import { cancelIdle, whenIdle } from './idle';
import { blockCount, blocksMeeting, overscanPx, RowHeights, slices, type Slice } from './messageWindow';
import type { ChatMessage } from './records';

/** A scroll event this recent means the list is being scrolled. */
const scrollingMs = 100;

/** Blocks drawn when a conversation opens or its message count changes: the end of the list, which is then shown. */
const endBlocks = 2;

interface Drawn {
  conversation: string;
  count: number;
  first: number;
  last: number;
}

/** The drawn blocks grown to cover the wanted ones, or, after a jump away from them, only the wanted ones. */
function cover(d: Drawn, [first, last]: [number, number]): Drawn {
  if (first >= d.first && last <= d.last) return d;
  if (first > d.last + 1 || last < d.first - 1) return { ...d, first, last };
  return { ...d, first: Math.min(first, d.first), last: Math.max(last, d.last) };
}

/**
 * The drawn blocks grown towards the wanted ones by one block at each end at
 * most, while the blocks of the view itself are drawn: a scroll then draws
 * the band ahead a block per frame, never two blocks' work in one frame.
 */
function grow(d: Drawn, wanted: [number, number], view: [number, number]): Drawn {
  const next = cover(d, wanted);
  if (next === d || view[0] < d.first || view[1] > d.last) return next;
  return { ...next, first: Math.max(next.first, d.first - 1), last: Math.min(next.last, d.last + 1) };
}

/** The drawn blocks cut down to those that meet the band, unless none does. */
function trim(d: Drawn, [first, last]: [number, number]): Drawn {
  const kept = { ...d, first: Math.max(d.first, first), last: Math.min(d.last, last) };
  return kept.first > kept.last || (kept.first === d.first && kept.last === d.last) ? d : kept;
}

function atEnd(conversation: string, count: number): Drawn {
  const last = blockCount(count) - 1;
  return { conversation, count, first: Math.max(0, last - endBlocks + 1), last };
}

/** Records each message's height from the drawn block: from its first element (a day line or the row) to the next message's. */
function measure(block: HTMLElement, messages: readonly ChatMessage[], heights: RowHeights) {
  const start = Number(block.dataset.start);
  const box = block.getBoundingClientRect();
  // A hidden list (the narrow layout's closed pane) has rows of no height: nothing to learn from it.
  if (box.height === 0) return;
  const tops: number[] = [];
  let previous: Element | null = null;
  for (const child of block.children) {
    if (!previous?.classList.contains('cl-day')) tops.push(tops.length === 0 ? box.top : child.getBoundingClientRect().top);
    previous = child;
  }
  if (start + tops.length > messages.length) return;
  tops.push(box.bottom);
  for (let k = 0; k + 1 < tops.length; k++) heights.set(messages[start + k].id, tops[k + 1] - tops[k], start + k);
}

/**
 * The blocks of the list drawn near the view, and spacers as tall as their
 * rows for the rest. The view is read when it scrolls or a block changes
 * size, where layout is already done, and what it needs is drawn in the same
 * frame. The browser's scroll anchoring keeps the rows in view still when a
 * spacer above gives way to rows of another height. Blocks named in `pinned`
 * (a highlight, an edit, the focus) stay drawn wherever the view is.
 * `onListResize` runs when the list itself changes size (shown, or the
 * window resized), before the rows it needs are worked out.
 */
export function useMessageWindow(
  list: RefObject<HTMLElement | null>,
  origin: RefObject<HTMLElement | null>,
  conversation: string,
  messages: readonly ChatMessage[],
  pinned: readonly number[],
  onListResize: () => void,
): { slices: Slice[]; observe: (block: HTMLElement | null) => (() => void) | undefined; onScroll: () => void } {
  const [heights] = useState(() => new RowHeights());
  const [drawn, setDrawn] = useState(() => atEnd(conversation, messages.length));
  let current = drawn;
  if (drawn.conversation !== conversation) {
    current = atEnd(conversation, messages.length);
    setDrawn(current);
  } else if (drawn.count !== messages.length) {
    // The list goes to its end: the blocks drawn there stay, so a message arriving while the end is read draws one block.
    const end = atEnd(conversation, messages.length);
    current = { ...cover(drawn, [end.first, end.last]), count: messages.length };
    current.last = Math.min(current.last, end.last);
    current.first = Math.min(current.first, current.last);
    setDrawn(current);
  }

  const latest = useRef(messages);
  const latestResize = useRef(onListResize);
  useLayoutEffect(() => {
    latest.current = messages;
    latestResize.current = onListResize;
  });
  useLayoutEffect(() => heights.clear(), [heights, conversation]);

  const inView = useCallback((margin: number) => {
    const e = list.current;
    const o = origin.current;
    if (!e || !o || e.clientHeight === 0) return null;
    const rowsTop = o.getBoundingClientRect().top - e.getBoundingClientRect().top + e.scrollTop;
    const top = e.scrollTop - rowsTop;
    return blocksMeeting(latest.current, heights, top - margin, top + e.clientHeight + margin);
  }, [list, origin, heights]);

  const observer = useRef<ResizeObserver | null>(null);
  const lastScroll = useRef(-Infinity);
  const observe = useCallback(
    (block: HTMLElement | null) => {
      if (!block || typeof ResizeObserver !== 'function') return;
      observer.current ??= new ResizeObserver((entries) => {
        for (const entry of entries) {
          if (entry.target === list.current) latestResize.current();
          else measure(entry.target as HTMLElement, latest.current, heights);
        }
        // While a scroll goes on, it draws what the new heights call for.
        const wanted = inView(performance.now() - lastScroll.current < scrollingMs ? 0 : overscanPx);
        if (wanted) setDrawn((d) => cover(d, wanted));
      });
      observer.current.observe(block);
      return () => observer.current?.unobserve(block);
    },
    [list, heights, inView],
  );
  useEffect(() => {
    const cleanup = observe(list.current);
    return () => {
      cleanup?.();
      observer.current?.disconnect();
      observer.current = null;
    };
  }, [list, observe]);

  // While scrolling, rows are only added (next to those drawn, or in place of them after a jump);
  // the ones left far behind are taken away when the page is idle, so a frame does half the work.
  // Only rows twice as far as those drawn ahead go: a reader turning back finds the rows just left still there.
  const idle = useRef(0);
  useEffect(() => () => cancelIdle(idle.current), []);
  const onScroll = useCallback(() => {
    lastScroll.current = performance.now();
    const wanted = inView(overscanPx);
    const view = inView(0);
    if (!wanted || !view) return;
    flushSync(() => setDrawn((d) => grow(d, wanted, view)));
    cancelIdle(idle.current);
    idle.current = whenIdle(() => {
      const band = inView(2 * overscanPx);
      if (band) setDrawn((d) => trim(d, band));
    });
  }, [inView]);

  const shown = (block: number) => (block >= current.first && block <= current.last) || pinned.includes(block);
  return { slices: slices(messages, heights, shown), observe, onScroll };
}
