// Serves the built page on loopback with the program's content-security
// policy and drives Debian's Chromium against it.
import { createServer } from 'node:http';
import { readFileSync, readdirSync, existsSync, mkdirSync } from 'node:fs';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const uiDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const distDir = join(uiDir, 'dist');
export const shotsDir = join(uiDir, 'test-results', 'shots');
export const chromiumPath = process.env.VOR_CHROMIUM || '/usr/bin/chromium';
export const appOrigin = 'https://app.vorlith.invalid';
export const desktop = { width: 1200, height: 800 };

export const csp =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self'; " +
  "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

/** The file for a path as the shell looks it up: unknown paths get the page. */
export function lookup(pathname) {
  let path = decodeURIComponent(pathname).replace(/\/$/, '') || '/index.html';
  path = normalize(path);
  if (path.includes('..')) path = '/index.html';
  for (const candidate of [path, path + '.html', path + '/index.html', '/index.html']) {
    const file = join(distDir, candidate);
    if (existsSync(file) && !file.endsWith('/')) {
      try {
        const body = readFileSync(file);
        const type = types[extname(file)] ?? 'application/octet-stream';
        const headers = { 'content-type': type };
        if (type.startsWith('text/html')) headers['content-security-policy'] = csp;
        return { body, headers };
      } catch {
        // A folder: try the next candidate.
      }
    }
  }
  return null;
}

// A page of the test server's own that runs no script: storage of the
// page's origin can be set there before the page itself loads.
const blankPath = '/__blank';

export async function startServer() {
  if (!existsSync(join(distDir, 'index.html'))) throw new Error(`no built page in ${distDir}`);
  const server = createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://x');
    if (pathname === blankPath) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end('<!doctype html><title>blank</title>');
      return;
    }
    const found = lookup(pathname);
    if (!found) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, found.headers).end(found.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((resolve) => server.close(resolve)) };
}

/** The built frame worker's address on the served origin. */
export function frameWorkerAsset() {
  return '/assets/' + readdirSync(join(distDir, 'assets')).find((f) => /^frameWorker-.*\.js$/.test(f));
}

/** Chromium's fake camera and microphone, usable once the context grants them (`grantPermissions`). */
export const fakeDeviceArgs = ['--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required'];

/** The fake devices granted without asking, for tests of calls: also the only way headless Chromium shares a screen. */
export const fakeMediaArgs = [...fakeDeviceArgs, '--use-fake-ui-for-media-stream'];

export async function startBrowser(extraArgs = [], launchOptions = {}) {
  if (!existsSync(chromiumPath)) throw new Error(`Chromium is missing at ${chromiumPath}`);
  // Playwright gives the browser a fresh, empty --user-data-dir of its own.
  const browser = await chromium.launch({
    ...launchOptions,
    executablePath: chromiumPath,
    headless: true,
    args: [
      ...extraArgs,
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return browser;
}

/** Records script errors and console errors (a refused content-security rule shows there). */
function recordProblems(page) {
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Vorlith UI error')) problems.push('console: ' + m.text());
  });
  return problems;
}

/**
 * A fresh page in a context of its own, for tests that change the page's
 * clock or routes: it records problems, prefers reduced motion (so colours
 * are final as soon as they switch), and has the given preferences stored
 * before the first load.
 */
export async function openPage(browser, url, prefs) {
  const context = await browser.newContext({ viewport: desktop, reducedMotion: 'reduce' });
  const page = await context.newPage();
  // The browser's own end closes the page too; the context is gone with it then.
  page.on('close', () => context.close().catch(() => {}));
  const problems = recordProblems(page);
  if (prefs) await page.addInitScript((p) => localStorage.setItem('vorlith.prefs', p), JSON.stringify(prefs));
  if (url) await page.goto(url);
  return { page, problems };
}

/**
 * The set-up every browser test file shares: before its tests one Chromium
 * and, unless `serve` is false, the page server and one page that the
 * file's tests reuse (a new page costs a renderer; a visit only a load);
 * after them all of it stops. The page prefers reduced motion, so colours
 * and layout are final as soon as the page shows them. `launch` adds to
 * Playwright's launch options (an environment, default switches left out).
 */
export function useBrowser({ serve = true, args = [], launch = {} } = {}) {
  const env = {
    server: null,
    browser: null,
    page: null,
    problems: [],
    /**
     * Loads a path of the served page afresh in the shared page, with empty
     * storage but for the given preferences, at the given window size.
     */
    async visit(path, { prefs, size = desktop } = {}) {
      const { page, server } = env;
      env.problems.length = 0;
      await page.setViewportSize(size);
      await page.goto(server.url + blankPath);
      await page.evaluate((p) => {
        localStorage.clear();
        if (p) localStorage.setItem('vorlith.prefs', p);
      }, prefs ? JSON.stringify(prefs) : null);
      await page.goto(server.url + path);
      return { page, problems: env.problems };
    },
  };
  before(async () => {
    env.browser = await startBrowser(args, launch);
    if (!serve) return;
    env.server = await startServer();
    env.page = await (await env.browser.newContext({ viewport: desktop, reducedMotion: 'reduce' })).newPage();
    env.problems = recordProblems(env.page);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

/**
 * Runs the page's installed clock on in steps until `done` holds: timers that
 * answers set in between (a retry's back-off) fire in their turn.
 */
export async function runClockUntil(page, done, { stepMs = 1000, limitMs = 30000 } = {}) {
  for (let ran = 0; !(await done()); ran += stepMs) {
    if (ran >= limitMs) throw new Error(`still waiting after ${limitMs} ms of page time`);
    await page.clock.runFor(stepMs);
  }
}

const picturing = Boolean(process.env.VOR_UI_SHOTS);

/**
 * Pictures the page for a person to look at, when VOR_UI_SHOTS is set
 * (`scripts/run.sh shots`): the pictures assert nothing, and writing them
 * is a good part of the run's time.
 */
export async function shot(page, name) {
  if (!picturing) return;
  mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: join(shotsDir, name + '.png') });
}

/** The two themes every state is pictured in. */
export const pictureThemes = ['blackdark', 'light'];

async function setTheme(page, theme) {
  await page.evaluate((t) => {
    if (window.vorDemoEmit) window.vorDemoEmit('prefs-changed', { theme: t });
    else document.documentElement.dataset.theme = t;
  }, theme);
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
}

/**
 * Pictures the page's current state in each theme, switched live the way a
 * "prefs-changed" event switches it, then puts the first theme back.
 * `ready`: waits for a passing state (a level, a frame) before each picture.
 */
export async function shotThemes(page, name, themes = pictureThemes, ready = null) {
  if (!picturing) return;
  for (const theme of themes) {
    await setTheme(page, theme);
    await ready?.();
    await shot(page, `${name}-${theme}`);
  }
  await setTheme(page, themes[0]);
}
