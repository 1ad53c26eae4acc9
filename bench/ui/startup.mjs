// Time to the first painted screen of the built page, and its JavaScript
// heap after load, in Debian's Chromium on the page server of the browser
// tests. Prints figures; asserts nothing.
import { createRequire } from 'node:module';
import { chromiumPath, startServer } from '../../ui/tests/browser/harness.mjs';

// The page's own copy of the browser driver.
const { chromium } = createRequire(new URL('../../ui/package.json', import.meta.url))('playwright-core');

const runs = 5;
const targets = { ms: 400, heapMb: 8 };
const screens = [
  ['welcome', '/?demo=welcome', '.cl-welcome'],
  ['signin', '/?demo=signin', '.cl-auth'],
  ['signin#settings', '/?demo=signin#settings', '.cl-settings'],
];

// Records, in the page, the time at which the screen's root element is first painted.
function watchFirstPaint(selector) {
  const mark = () => requestAnimationFrame(() => requestAnimationFrame(() => (window.__firstScreenMs = performance.now())));
  new MutationObserver((_, observer) => {
    if (document.querySelector(selector)) {
      observer.disconnect();
      mark();
    }
  }).observe(document, { childList: true, subtree: true });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const server = await startServer();
const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox', '--disable-gpu'] });
try {
  for (const [name, path, selector] of screens) {
    const times = [];
    let heap = 0;
    for (let i = 0; i < runs; i++) {
      // A cold context: no cache, no storage.
      const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
      const page = await context.newPage();
      await page.addInitScript(watchFirstPaint, selector);
      await page.goto(server.url + path);
      await page.waitForFunction(() => window.__firstScreenMs !== undefined);
      times.push(await page.evaluate(() => window.__firstScreenMs));
      const cdp = await context.newCDPSession(page);
      await cdp.send('HeapProfiler.collectGarbage');
      const { usedSize } = await cdp.send('Runtime.getHeapUsage');
      heap = Math.max(heap, usedSize);
      await context.close();
    }
    const ms = median(times);
    const mb = heap / (1024 * 1024);
    console.log(
      `ui ${name.padEnd(16)} first screen median ${ms.toFixed(0)} ms (of ${times.map((t) => t.toFixed(0)).join(', ')}; ` +
        `${(ms / targets.ms).toFixed(2)} of the ${targets.ms} ms target), heap ${mb.toFixed(1)} MB (${(mb / targets.heapMb).toFixed(2)} of ${targets.heapMb} MB)`,
    );
  }
} finally {
  await browser.close();
  await server.close();
}
