// The call window and the incoming-call window as a person uses them, on the
// demo's call engine (drawn video, no network) and behind a stand-in shell.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, shot, shotThemes, useBrowser } from './harness.mjs';
import { installBridge, signedInStatus } from './testBridge.mjs';

const env = useBrowser();

const sizes = { wide: { width: 1024, height: 680 }, mid: { width: 760, height: 600 }, small: { width: 640, height: 480 } };
const incomingWindow = { width: 380, height: 150 };
const channelCall = '#call&c=c2&t=harbour-ops&k=channel&v=1';

/** A page of its own behind the stand-in shell (its init script must not reach the shared page). */
async function pageBehindShell(answers, size) {
  const { page, problems } = await openPage(env.browser);
  if (size) await page.setViewportSize(size);
  await installBridge(page, answers);
  return { page, problems };
}

/** Whether anything in the call window overflows its box sideways or the bar wraps. */
async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    for (const el of document.querySelectorAll('.cw-btn-label, .cw-tile figcaption, .cw-head strong, .cw-head span')) {
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).textOverflow !== 'ellipsis') problems.push('overflow: ' + el.textContent);
    }
    const buttons = [...document.querySelectorAll('.cw-btn')].map((b) => b.getBoundingClientRect().top);
    if (new Set(buttons.map(Math.round)).size > 1) problems.push('the control bar wraps');
    const bar = document.querySelector('.cw-bar')?.getBoundingClientRect();
    if (bar && bar.right > window.innerWidth + 1) problems.push('the control bar is wider than the window');
    return problems;
  });
}

describe('call window on the demo', () => {
  it('shows a screen share on stage with the cameras in the strip, pins and unpins, and pictures every size', async () => {
    const { page, problems } = await env.visit('/?demo=chat&scene=screen&stats' + channelCall, { size: sizes.wide });
    await page.locator('.cw-tile.stage.screen').waitFor();
    assert.equal(await page.locator('.cw-tile.stage figcaption').textContent(), 'Screen of Teodor Vask');
    assert.deepEqual(await page.locator('.cw-strip figcaption').allTextContents(), ['Teodor Vask', 'Mira Ölund']);
    await page.locator('.cw-stats').getByText('Round trip').waitFor();
    assert.equal(await page.locator('.cw-self figcaption').textContent(), 'You');
    assert.match(await page.locator('.cw-head').textContent(), /harbour-ops.*2 participant\(s\) · 12:[3-5]\d · .*encrypted end to end/);
    assert.equal(await page.title(), 'harbour-ops · Vorlith');
    for (const [name, size] of Object.entries(sizes)) {
      await page.setViewportSize(size);
      assert.deepEqual(await layoutProblems(page), [], name);
      await shot(page, `call-spotlight-stats-${name}`);
    }
    await page.setViewportSize(sizes.wide);
    await page.locator('.cw-stats').getByRole('button', { name: 'Close' }).click();
    assert.equal(await page.getByRole('button', { name: 'Statistics' }).getAttribute('aria-pressed'), 'false');
    await page.locator('.cw-strip .cw-tile').nth(1).click();
    await page.locator('.cw-tile.stage:not(.screen)').waitFor();
    assert.equal(await page.locator('.cw-tile.stage figcaption').textContent(), 'Mira Ölund');
    await shot(page, 'call-pinned');
    await page.locator('.cw-tile.stage').click();
    await page.locator('.cw-tile.stage.screen').waitFor();
    assert.deepEqual(problems, []);
  });

  it('fits its French labels at every size', async () => {
    const { page, problems } = await env.visit('/?demo=chat&scene=screen' + channelCall, { size: sizes.wide, prefs: { language: 'fr' } });
    await page.waitForFunction(() => document.documentElement.lang === 'fr');
    await page.locator('.cw-tile.stage.screen').waitFor();
    for (const [name, size] of Object.entries(sizes)) {
      await page.setViewportSize(size);
      assert.deepEqual(await layoutProblems(page), [], name);
      await shot(page, `call-spotlight-fr-${name}`);
    }
    assert.deepEqual(problems, []);
  });

  it('marks statistics at their warning thresholds', async () => {
    const { page } = await env.visit('/?demo=chat&stats' + channelCall, { size: sizes.wide });
    await page.locator('.cw-stats-stream').first().waitFor();
    const warned = await page.locator('.cw-stats .warn dt').allTextContents();
    // The demo's sample: 2.4 % loss, 34 ms jitter, 3.4 % made-up sound.
    assert.ok(warned.includes('Packets lost') && warned.includes('Jitter') && warned.includes('Sound made up'), warned.join());
    assert.ok(!warned.includes('Round trip'));
  });

  it('lays two cameras out as a grid and answers its controls', async () => {
    const { page, problems } = await env.visit('/?demo=chat' + channelCall, { size: sizes.wide });
    await page.locator('.cw-grid.n2 .cw-tile').nth(1).waitFor();
    await shotThemes(page, 'call-grid');
    const mute = page.getByRole('button', { name: 'Mute the microphone' });
    assert.equal(await mute.getAttribute('aria-pressed'), 'false');
    await mute.click();
    assert.equal(await page.getByRole('button', { name: 'Turn the microphone back on' }).getAttribute('aria-pressed'), 'true');
    await page.getByRole('button', { name: 'Turn the camera off' }).click();
    await page.locator('.cw-self').waitFor({ state: 'detached' });
    const share = page.getByRole('button', { name: 'Share' });
    assert.equal(await share.getAttribute('aria-expanded'), 'false');
    await share.click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('What do you want to share?').waitFor();
    assert.equal(await share.getAttribute('aria-expanded'), 'true');
    assert.equal(Math.round((await dialog.boundingBox()).width), 560);
    await dialog.getByText('the system\'s dialog', { exact: false }).waitFor();
    await shot(page, 'call-chooser');
    await dialog.getByRole('button', { name: /A window/ }).click();
    await page.locator('.cw-sharing').getByText('You are sharing your screen').waitFor();
    await page.locator('.cw-sharing').getByRole('button', { name: 'Stop sharing' }).click();
    await page.locator('.cw-sharing').waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
  });

  it('asks before the page closes while the call is live', async () => {
    const { page } = await openPage(env.browser, env.server.url + '/?demo=chat' + channelCall);
    await page.locator('.cw-grid .cw-tile').first().waitFor();
    // A page must have been touched before the browser lets it ask.
    await page.locator('.cw-head').click();
    const asked = new Promise((resolve) =>
      page.once('dialog', (d) => {
        resolve(d.type());
        void d.accept();
      }),
    );
    await page.close({ runBeforeUnload: true });
    assert.equal(await Promise.race([asked, new Promise((resolve) => setTimeout(() => resolve('no question'), 5000))]), 'beforeunload');
  });

  it('goes full screen from the control, a double-click and Escape', async () => {
    const { page } = await env.visit('/?demo=chat&scene=screen' + channelCall, { size: sizes.wide });
    await page.locator('.cw-tile.stage').waitFor();
    await page.getByRole('button', { name: 'Full screen' }).click();
    await page.locator('.cw.full').waitFor();
    assert.equal(await page.locator('.cw-head').count(), 0);
    // Full screen gives the stage the whole width: the strip and its column go.
    const stageWidth = (await page.locator('.cw-tile.stage').boundingBox()).width;
    assert.ok(stageWidth > 1000, `stage ${stageWidth} px wide`);
    await shot(page, 'call-fullscreen');
    await page.keyboard.press('Escape');
    await page.locator('.cw:not(.full)').waitFor();
    await page.locator('.cw-strip .cw-tile').first().dblclick();
    await page.locator('.cw.full').waitFor();
    assert.equal(await page.locator('.cw-tile.stage figcaption').textContent(), 'Teodor Vask');
    await page.locator('.cw-tile.stage').dblclick();
    await page.locator('.cw:not(.full)').waitFor();
  });

  it('rings a direct call with nobody there yet, in the people view', async () => {
    const { page, problems } = await env.visit('/?demo=chat#call&c=c1&t=Teodor%20Vask&k=direct', { size: sizes.wide });
    await page.locator('.cw-head').getByText('Ringing…').waitFor();
    await page.locator('.cw-people .vr-avatar').waitFor();
    for (const [name, size] of Object.entries(sizes)) {
      await page.setViewportSize(size);
      assert.deepEqual(await layoutProblems(page), [], name);
      await shot(page, `call-ringing-${name}`);
    }
    await page.getByRole('button', { name: 'Hang up' }).click();
    await page.locator('.cw-head').getByText('Call ended').waitFor();
    await shot(page, 'call-ended');
    assert.deepEqual(problems, []);
  });
});

describe('call window behind the shell', () => {
  const shellAnswers = (extra = {}) => ({
    app_info: { value: signedInStatus },
    get_prefs: { value: {} },
    conversations: { value: [] },
    me: { value: { id: 'u-me' } },
    call_ice: { value: { urls: ['turn:127.0.0.1:9'], username: 'u', credential: 'c' } },
    ...extra,
  });

  it('shows the failure view after a refused key and leaves; closing waits for the button', async () => {
    const { page } = await pageBehindShell(shellAnswers({ call_key: { value: { epoch: 1, key: 'AAAA' } } }));
    await page.goto(env.server.url + '/' + channelCall);
    await page.getByText('The call could not start').waitFor();
    const calls = await page.evaluate(() => window.__bridge.calls.map((c) => c.cmd));
    assert.equal(calls.filter((c) => c === 'call_ring_stop').length, 1);
    assert.ok(!calls.includes('call_join'));
    assert.ok(!calls.includes('call_close'));
    const logged = await page.evaluate(() => window.__bridge.named('call_log').map((c) => c.args.line));
    assert.ok(logged.includes('key refused: key of 3 bytes'), logged.join('\n'));
    assert.ok(!logged.some((l) => l.includes('AAAA')));
    await shot(page, 'call-failed');
    await page.getByRole('button', { name: 'Close' }).click();
    await page.waitForFunction(() => window.__bridge.named('call_close').length === 1);
    await page.evaluate(() => window.__bridge.calls.splice(0));
    await page.waitForTimeout(1200);
    assert.equal(await page.evaluate(() => window.__bridge.named('plugin:event|emit').filter((c) => c.args.event === 'call-state').length), 0);
    await page.close();
  });
});

describe('incoming-call window', () => {
  it('answers with the caller as the title when the route has none, and shows a logged failure', async () => {
    const { page } = await pageBehindShell(
      {
        app_info: { value: signedInStatus },
        get_prefs: { value: { language: 'fr' } },
        call_accept: { error: 'call_window_failed' },
      },
      incomingWindow,
    );
    await page.goto(env.server.url + '/#incoming&c=c1&f=Teodor%20Vask&k=direct');
    await page.getByText('Teodor Vask vous appelle').waitFor();
    await page.getByRole('button', { name: 'Répondre' }).click();
    await page.getByText('La fenêtre d’appel n’a pas pu s’ouvrir.').waitFor();
    const accept = await page.evaluate(() => window.__bridge.named('call_accept')[0].args);
    assert.deepEqual(accept, { conversation: 'c1', title: 'Teodor Vask', kind: 'direct' });
    const logged = await page.evaluate(() => window.__bridge.named('call_log').map((c) => c.args.line));
    assert.deepEqual(logged, ['incoming: answer failed: call_window_failed']);
    assert.equal(await page.getByRole('button', { name: 'Répondre' }).isEnabled(), true);
    await shotThemes(page, 'incoming-failed-fr');
    await page.close();
  });

  it('ignores a channel call through call_decline, its buttons disabled while it runs', async () => {
    const { page } = await pageBehindShell({ app_info: { value: signedInStatus }, get_prefs: { value: {} } }, incomingWindow);
    await page.addInitScript(() => {
      // The decline never answers: the window stays busy, as while the native side works.
      const post = window.vorlithPost;
      window.vorlithPost = (text) => (JSON.parse(text).cmd === 'call_decline' ? window.__bridge.calls.push(JSON.parse(text)) : post(text));
    });
    await page.goto(env.server.url + '/#incoming&c=c2&f=Mira%20%C3%96lund&k=channel&t=harbour-ops');
    await page.getByText('Mira Ölund started a call in #harbour-ops').waitFor();
    await page.getByRole('button', { name: 'Ignore' }).click();
    await page.waitForFunction(() => window.__bridge.named('call_decline').length === 1);
    assert.equal(await page.getByRole('button', { name: 'Join' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Ignore' }).isDisabled(), true);
    await page.close();
  });

  for (const lang of ['en', 'fr']) {
    for (const [kind, path] of [
      ['direct', '/?demo=chat#incoming&c=c1&f=Teodor%20Vask'],
      ['channel', '/?demo=chat#incoming&c=c2&f=Mira%20%C3%96lund&k=channel&t=harbour-ops'],
    ]) {
      it(`pictures the ${kind} call in ${lang}`, async () => {
        const { page, problems } = await env.visit(path, { size: incomingWindow, prefs: { language: lang } });
        await page.waitForFunction((l) => document.documentElement.lang === l, lang);
        await page.locator('.cl-incoming strong').waitFor();
        const fits = await page.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight && document.documentElement.scrollWidth <= window.innerWidth);
        assert.ok(fits, 'the incoming window overflows');
        await shotThemes(page, `incoming-${kind}-${lang}`);
        assert.deepEqual(problems, []);
      });
    }
  }
});
