// The page on the program's own origin: with a shell channel it talks to the
// native side, without one it refuses to fake anything.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appOrigin, lookup, openPage, runClockUntil, shotThemes, useBrowser } from './harness.mjs';

const env = useBrowser({ serve: false });

/**
 * A page whose app origin is answered from the built files, as the shell's
 * Fetch handler will, with a clock that the test runs on through the
 * start-up back-off.
 */
async function appPage(prefs) {
  const { page, problems } = await openPage(env.browser, null, prefs);
  await page.clock.install();
  await page.context().route(appOrigin + '/**', (route) => {
    const found = lookup(new URL(route.request().url()).pathname);
    return found ? route.fulfill({ status: 200, headers: found.headers, body: found.body }) : route.abort();
  });
  return { page, problems };
}

/** A stand-in for the shell: a page binding for calls, answers through the page's receiver. */
async function withShell(page, answer) {
  const calls = [];
  await page.exposeBinding('vorlithPost', async ({ page: p }, text) => {
    const call = JSON.parse(text);
    calls.push(call.cmd);
    const [ok, value] = answer(call, calls);
    // A test may close its page while a screen's first commands are still answered.
    await p.evaluate(([id, o, v]) => window.vorlithReceive.reply(id, o, v), [call.id, ok, value]).catch(() => undefined);
  });
  return calls;
}

const status = { version: '0.2.40', platform: 'linux', enrolled: false, status: null, server_name: null, server_host: null, user: null, device_name: null, verification_code: null, key_protection: null, connected: false, signed_in: false };

describe('on the application origin', () => {
  it('without a bridge shows the fatal callout, not the demo', async () => {
    const { page } = await appPage({ theme: 'light' });
    await page.goto(appOrigin + '/index.html');
    await page.locator('.cl-splash').waitFor();
    const lost = page.getByRole('note').getByText('This window lost its connection to the Vorlith program.', { exact: false });
    await runClockUntil(page, () => lost.isVisible());
    assert.equal(await page.evaluate(() => typeof window.vorDemoEmit), 'undefined');
    assert.equal(await page.getByText('Connect this device to your organisation').count(), 0);
    // Nothing can be read without the bridge, stored preferences neither.
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'blackdark');
    await shotThemes(page, 'fatal-no-bridge');
    const reloaded = page.waitForEvent('load');
    await page.getByRole('button', { name: 'Reload' }).click();
    await reloaded;
    await page.locator('.cl-splash').waitFor();
    await page.close();
  });

  it('with a shell answering, runs on the native side', async () => {
    const { page } = await appPage();
    const calls = await withShell(page, (call) => {
      if (call.cmd === 'app_info') return [true, status];
      if (call.cmd === 'get_prefs') return [true, { theme: 'midnight', language: 'fr' }];
      if (call.cmd === 'plugin:event|listen') return [true, 1];
      return [true, null];
    });
    await page.goto(appOrigin + '/index.html');
    await page.getByText('Connectez ce poste à votre organisation').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'midnight');
    assert.ok(calls.includes('app_info') && calls.includes('get_prefs') && calls.includes('plugin:event|listen'));
    await page.close();
  });

  it('retries a failing first status, then shows the callout with a reload button', async () => {
    const { page } = await appPage();
    const calls = await withShell(page, (call) => {
      if (call.cmd === 'app_info') return [false, 'internal'];
      if (call.cmd === 'get_prefs') return [true, { theme: 'light' }];
      return [true, call.cmd === 'plugin:event|listen' ? 1 : null];
    });
    await page.goto(appOrigin + '/index.html');
    await runClockUntil(page, () => page.getByRole('note').getByText('Something went wrong: internal').isVisible());
    assert.equal(calls.filter((c) => c === 'app_info').length, 6);
    await page.getByRole('button', { name: 'Reload' }).waitFor();
    await shotThemes(page, 'fatal-start-failed', ['light', 'blackdark']);
    await page.close();
  });

  it('comes up when the status answers on a later try', async () => {
    const { page } = await appPage();
    let tries = 0;
    await withShell(page, (call) => (call.cmd === 'app_info' ? (++tries < 3 ? [false, 'internal'] : [true, status]) : [true, call.cmd === 'plugin:event|listen' ? 1 : null]));
    await page.goto(appOrigin + '/index.html');
    await runClockUntil(page, () => page.getByText('Connect this device to your organisation').isVisible());
    await page.close();
  });
});
