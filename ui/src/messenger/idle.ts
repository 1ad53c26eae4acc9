/** Runs work when the page is idle, telling it the milliseconds left (a timer where the browser has no idle callbacks, as in unit tests). */
export const whenIdle: (run: (timeLeft: () => number) => void) => number =
  typeof requestIdleCallback === 'function'
    ? (run) => requestIdleCallback((deadline) => run(() => deadline.timeRemaining()))
    : (run) => window.setTimeout(() => run(() => 50), 200);
export const cancelIdle: (handle: number) => void = typeof cancelIdleCallback === 'function' ? cancelIdleCallback : window.clearTimeout;
