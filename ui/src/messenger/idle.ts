/** Runs work when the page is idle (a timer where the browser has no idle callbacks, as in unit tests). */
export const whenIdle: (run: () => void) => number =
  typeof requestIdleCallback === 'function' ? (run) => requestIdleCallback(run) : (run) => window.setTimeout(run, 200);
export const cancelIdle: (handle: number) => void = typeof cancelIdleCallback === 'function' ? cancelIdleCallback : window.clearTimeout;
