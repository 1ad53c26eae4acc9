// Serves the built page on loopback with the program's content-security
// policy and drives Debian's Chromium against it.
import { createServer } from 'node:http';
import { readFileSync, existsSync, mkdirSync } from 'node:fs';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const uiDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const distDir = join(uiDir, 'dist');
export const shotsDir = join(uiDir, 'test-results', 'shots');
export const chromiumPath = process.env.VOR_CHROMIUM || '/usr/bin/chromium';
export const appOrigin = 'https://app.vorlith.invalid';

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

export async function startServer() {
  if (!existsSync(join(distDir, 'index.html'))) throw new Error(`no built page in ${distDir}`);
  const server = createServer((req, res) => {
    const found = lookup(new URL(req.url, 'http://x').pathname);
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

export async function startBrowser() {
  if (!existsSync(chromiumPath)) throw new Error(`Chromium is missing at ${chromiumPath}`);
  // Playwright gives the browser a fresh, empty --user-data-dir of its own.
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    browser,
    /** A context with storage of its own, so no test sees another's preferences. */
    newContext: () => browser.newContext({ viewport: { width: 1200, height: 800 } }),
    close: () => browser.close(),
  };
}

/**
 * A fresh page that records script errors and console errors (a refused
 * content-security rule shows there), with preferences stored beforehand.
 */
export async function openPage(browser, url, prefs) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.on('close', () => void context.close());
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Vorlith UI error')) problems.push('console: ' + m.text());
  });
  if (prefs) await page.addInitScript((p) => localStorage.setItem('vorlith.prefs', p), JSON.stringify(prefs));
  if (url) await page.goto(url);
  return { page, problems };
}

export async function shot(page, name) {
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
  // Let the colour cross-fade finish.
  await page.waitForTimeout(200);
}

/**
 * Pictures the page's current state in each theme, switched live the way a
 * "prefs-changed" event switches it, then puts the first theme back.
 */
export async function shotThemes(page, name, themes = pictureThemes) {
  for (const theme of themes) {
    await setTheme(page, theme);
    await shot(page, `${name}-${theme}`);
  }
  await setTheme(page, themes[0]);
}
