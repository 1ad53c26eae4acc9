import { useEffect, useRef } from 'react';

/** A reference that always holds the latest value, for handlers registered once. */
export function useLatest<T>(value: T): { readonly current: T } {
  const ref = useRef(value);
  useEffect(() => {
    ref.current = value;
  });
  return ref;
}

/**
 * Numbers requests so that only the answer to the newest one is applied: an
 * older answer arriving late must not replace a newer one.
 */
export function useNewestOnly(): () => () => boolean {
  const counter = useRef(0);
  return () => {
    const ticket = ++counter.current;
    return () => ticket === counter.current;
  };
}
