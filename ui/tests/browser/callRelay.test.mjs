// Two real call windows in one call through the test server's media relay
// (see relayCall.mjs): sound both ways, cameras, screens, key changes, the
// paths where no script transform or no VP8 is to be had, a rejoin, a
// mismatched key, a relay that ends the call, and a late join answer.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fakeMediaArgs, shot, useBrowser } from './harness.mjs';
import { useTurnRelay } from './turnRelay.mjs';
import { eventually, framesDecoded, heard, keyOf, logLines, openCall, openPair, startRelay } from './relayCall.mjs';

const env = useBrowser({ args: fakeMediaArgs });
const turn = useTurnRelay();

/** Both windows in the call, each hearing the other; the relay's ends when the test is done. */
async function connectedPair(t, relay, setup = null) {
  t.after(() => relay.close());
  const pair = await openPair(env, turn, relay, { setup });
  t.after(() => Promise.all(pair.map(({ page }) => page.close())));
  const energies = () => Promise.all(pair.map(({ page }) => heard(page)));
  await eventually(async () => (await energies()).every((e) => e > 0));
  const got = await energies();
  assert.ok(got.every((e) => e > 0), `audio energy ${got.join(' / ')}\n${(await Promise.all(pair.map(({ page }) => logLines(page)))).flat().join('\n')}`);
  for (const { page } of pair) {
    const lines = await logLines(page);
    assert.ok(!lines.some((l) => l.startsWith('frame dropped: authentication failed')), lines.join('\n'));
    assert.ok(!lines.some((l) => l.includes(keyOf(7).key)), 'the key reached the log');
  }
  return pair;
}

/** Whether a window goes on hearing the other side: its received energy grows within a while. */
async function keepsHearing(page) {
  const before = await heard(page);
  // A starved machine can stall the other side's capture for seconds.
  return eventually(async () => (await heard(page)) > before, 30000);
}

/**
 * Runs `start`, by which the other side turns a video on, and waits for it in
 * `page`: first for its decoded frames, which take as long as the other
 * side's capture and encoder need on a busy machine (the window has nothing
 * to show before them), then for the tile, which the window shows on its
 * second liveness sample after them.
 */
async function seesVideo(page, tile, start) {
  const before = await framesDecoded(page);
  await start();
  assert.ok(await eventually(async () => (await framesDecoded(page)) > before, 60000), 'no video frames\n' + (await logLines(page)).join('\n'));
  await tile.waitFor({ timeout: 5000 });
}

describe('two call windows through the media relay', () => {
  it('connect and hear each other, see a camera and a screen come and go, keep the sound over a new epoch, and see the other leave', async (t) => {
    const relay = startRelay();
    const [a, b] = await connectedPair(t, relay);
    await seesVideo(a.page, a.page.locator('.cw-tile figcaption', { hasText: 'Teodor Vask' }), () => b.page.getByRole('button', { name: 'Turn the camera on' }).click());
    await shot(a.page, 'call-relay-camera');
    await b.page.getByRole('button', { name: 'Turn the camera off' }).click();
    await a.page.locator('.cw-tile').waitFor({ state: 'detached', timeout: 10000 });

    // The share arrives under "p-b.screen" and takes the stage.
    await seesVideo(a.page, a.page.locator('.cw-tile.stage.screen figcaption', { hasText: 'Screen of Teodor Vask' }), async () => {
      await b.page.getByRole('button', { name: 'Share' }).click();
      await b.page.getByRole('button', { name: 'A whole screen' }).click();
    });
    await shot(a.page, 'call-relay-screen');
    await b.page.locator('.cw-bar').getByRole('button', { name: 'Stop sharing' }).click();
    await a.page.locator('.cw-tile.screen').waitFor({ state: 'detached', timeout: 10000 });

    // A new epoch, learnt by each side at its next sync: once both hold it the sound goes on.
    for (const { page, shell } of [a, b]) {
      shell.key = keyOf(9, 2);
      await page.evaluate(() => window.__bridge.emit('messenger-changed', null));
    }
    for (const { page } of [a, b]) await page.waitForFunction(() => window.__bridge.named('call_log').some((c) => c.args.line === 'key for epoch 2'));
    await new Promise((r) => setTimeout(r, 500));
    for (const { page } of [a, b]) assert.ok(await keepsHearing(page), (await logLines(page)).join('\n'));

    await b.page.getByRole('button', { name: 'Hang up' }).click();
    await a.page.locator('.cw-head').getByText('Ringing…').waitFor({ timeout: 15000 });
    assert.equal(relay.has('p-b'), false);
    assert.deepEqual(a.problems, []);
  });

  it('carries encrypted frames through encoded streams where the browser has no script transform, and captures the camera once however fast it is asked', async (t) => {
    const setup = () => {
      delete window.RTCRtpScriptTransform;
      // Every camera track the page captures, to see none left running.
      const media = navigator.mediaDevices;
      const capture = media.getUserMedia.bind(media);
      window.__cameras = [];
      media.getUserMedia = async (constraints) => {
        const stream = await capture(constraints);
        window.__cameras.push(...stream.getVideoTracks());
        return stream;
      };
    };
    const [a, b] = await connectedPair(t, startRelay(), setup);
    for (const { page } of [a, b]) assert.ok((await logLines(page)).some((l) => / mode streams$/.test(l)));
    // Two presses before the first capture is done.
    const pressTwice = () =>
      b.page.evaluate(() => {
        const on = [...document.querySelectorAll('.cw-bar button')].find((button) => button.textContent.includes('Turn the camera on'));
        on.click();
        on.click();
      });
    await seesVideo(a.page, a.page.locator('.cw-tile figcaption', { hasText: 'Teodor Vask' }), pressTwice);
    const live = () => b.page.evaluate(() => window.__cameras.filter((track) => track.readyState === 'live').length);
    assert.equal(await live(), 1);
    await b.page.getByRole('button', { name: 'Turn the camera off' }).click();
    await a.page.locator('.cw-tile').waitFor({ state: 'detached', timeout: 10000 });
    assert.equal(await live(), 0);
  });

  it('sends no video when the call agrees on a format other than VP8, and says why', async (t) => {
    // Without the page's VP8 preference the relay's own choice wins.
    const anyCodec = () => (RTCRtpTransceiver.prototype.setCodecPreferences = () => undefined);
    const [a, b] = await connectedPair(t, startRelay({ video: 'video/VP9' }), anyCodec);
    for (const { page } of [a, b]) assert.ok((await logLines(page)).includes('video codec VP9 not supported: no video is sent'));
    await b.page.getByRole('button', { name: 'Turn the camera on' }).click();
    await b.page.getByText('Your video cannot be sent').waitFor({ timeout: 5000 });
    await shot(b.page, 'call-relay-codec');
    assert.equal(await a.page.locator('.cw-tile').count(), 0);
  });

  it('goes on hearing each other after the relay process has run late for longer than its connectivity checks allow', async (t) => {
    const [a, b] = await connectedPair(t, startRelay());
    // The relay shares this process: 3.5 s of every 4 s spent elsewhere, for longer than the 30 s a check may go unanswered.
    const busy = setInterval(() => {
      for (const end = Date.now() + 3500; Date.now() < end; );
    }, 4000);
    await new Promise((r) => setTimeout(r, 40000));
    clearInterval(busy);
    for (const { page } of [a, b]) assert.ok(await keepsHearing(page), (await logLines(page)).join('\n'));
  });

  it('rejoins once under a new participant when the connection fails, and is heard again', async (t) => {
    const relay = startRelay();
    const [a, b] = await connectedPair(t, relay);
    // The relay drops one side without a word, as a restarted relay would.
    await relay.leave('p-a');
    await a.page.waitForFunction(() => window.__bridge.named('call_log').some((c) => c.args.line === 'rejoining'), null, { timeout: 60000, polling: 500 });
    await a.page.waitForFunction(() => window.__bridge.named('call_join').length === 2, null, { timeout: 15000 });
    assert.deepEqual(await a.page.evaluate(() => window.__bridge.named('call_leave').map((c) => c.args.participant)), ['p-a']);
    await a.page.waitForFunction(() => window.__bridge.named('call_log').filter((c) => c.args.line === 'ice connected').length === 2, null, { timeout: 20000 });
    assert.ok(relay.has('p-a-2'));
    assert.ok(await keepsHearing(b.page), (await logLines(a.page)).join('\n'));
    assert.equal(await a.page.locator('.cw-failure').count(), 0);
  });

  it('ends with the connection lost when the one rejoin does not connect within 30 s', async (t) => {
    const relay = startRelay();
    const [a] = await connectedPair(t, relay);
    a.shell.joinError = 'network';
    await relay.leave('p-a');
    await a.page.waitForFunction(() => window.__bridge.named('call_log').some((c) => c.args.line === 'rejoin: network'), null, { timeout: 60000, polling: 500 });
    await a.page.getByText('The connection to the call was lost and could not be restored.').waitFor({ timeout: 45000 });
    await a.page.getByText('The call was interrupted').waitFor();
    await shot(a.page, 'call-relay-lost');
    const lines = await logLines(a.page);
    assert.equal(lines.filter((l) => l === 'rejoining').length, 1);
    assert.ok(lines.includes('call lost: call_connection_lost'), lines.join('\n'));
    // The failure stays until the person closes the window.
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(await a.page.evaluate(() => window.__bridge.named('call_close').length), 0);
  });

  it('fails before joining when the call relay gives no candidate', async (t) => {
    const relay = startRelay();
    t.after(() => relay.close());
    // A TURN address where nothing answers.
    const nowhere = { iceServer: { ...turn.iceServer, urls: ['turn:127.0.0.1:9?transport=udp'] } };
    const { page } = await openCall(env, nowhere, relay, 'u-a');
    t.after(() => page.close());
    await page.getByText('The call relay cannot be reached through the tunnel.').waitFor({ timeout: 20000 });
    assert.ok((await logLines(page)).includes('offer: 0 relay candidate(s), 0 host candidate(s), mode script'));
    assert.equal(await page.evaluate(() => window.__bridge.named('call_join').length), 0);
  });

  it('warns when the other side cannot be decrypted, retries a bad offer 2 s later, polls an eager shell once a second, and closes 1.5 s after the call ends', async (t) => {
    const relay = startRelay();
    t.after(() => relay.close());
    const [a, b] = await openPair(env, turn, relay, { keys: [keyOf(7), keyOf(3)] });
    t.after(() => Promise.all([a.page.close(), b.page.close()]));
    // The other side's first frames may take a while on a busy machine: its media reaches this side by a renegotiation.
    await a.page.waitForFunction(() => window.__bridge.named('call_log').some((c) => c.args.line === 'frame dropped: authentication failed (1)'), null, { timeout: 30000 });
    await a.page.getByText('cannot be decrypted').waitFor({ timeout: 10000 });
    await shot(a.page, 'call-relay-cant-decrypt');

    // An offer that does not apply is logged and the next poll waits 2 s.
    const polled = await a.page.evaluate(() => window.__bridge.named('call_signal').length);
    a.shell.nextSignal = 'v=0\r\nnot an offer\r\n';
    await a.page.waitForFunction(() => window.__bridge.named('call_log').some((c) => c.args.line.startsWith('signal: ')), null, { timeout: 10000 });
    await a.page.waitForFunction((n) => window.__bridge.named('call_signal').length >= n + 2, polled, { timeout: 10000 });
    const retry = await a.page.evaluate(() => {
      const failed = window.__bridge.named('call_log').find((c) => c.args.line.startsWith('signal: '));
      return window.__bridge.named('call_signal').find((c) => c.at > failed.at).at - failed.at;
    });
    assert.ok(retry >= 1900 && retry < 4000, `polled again ${retry} ms after the bad offer`);

    a.shell.signalAtOnce = true;
    await new Promise((r) => setTimeout(r, 1500));
    const polls = () => a.page.evaluate(() => window.__bridge.named('call_signal').length);
    const first = await polls();
    await new Promise((r) => setTimeout(r, 3000));
    const made = (await polls()) - first;
    assert.ok(made >= 2 && made <= 4, `${made} polls in 3 s`);

    a.shell.signalError = 'no_call';
    await a.page.waitForFunction(() => window.__bridge.named('call_close').length === 1, null, { timeout: 10000 });
    const ended = await a.page.evaluate(() => {
      const leave = window.__bridge.calls.findIndex((c) => c.cmd === 'call_leave');
      const close = window.__bridge.calls.findIndex((c) => c.cmd === 'call_close');
      const endedAt = window.__bridge.named('call_log').find((c) => c.args.line === 'signal: no_call').at;
      return { leaves: window.__bridge.named('call_leave').length, leaveBeforeClose: leave >= 0 && leave < close, closedAfter: window.__bridge.calls[close].at - endedAt };
    });
    const { closedAfter, ...order } = ended;
    assert.deepEqual(order, { leaves: 1, leaveBeforeClose: true });
    assert.ok(closedAfter >= 1400 && closedAfter < 3000, `closed ${closedAfter} ms after the end`);
    assert.equal(relay.has('p-a'), false);
  });

  it('takes a participant straight out again when the join answers after the hang-up', async (t) => {
    const relay = startRelay();
    t.after(() => relay.close());
    let release;
    const { page } = await openCall(env, turn, relay, 'u-a', { joinDelay: new Promise((resolve) => (release = resolve)) });
    t.after(() => page.close());
    await page.waitForFunction(() => window.__bridge.named('call_join').length === 1, null, { timeout: 15000 });
    await page.getByRole('button', { name: 'Hang up' }).click();
    await page.waitForFunction(() => window.__bridge.named('call_close').length === 1);
    assert.equal(await page.evaluate(() => window.__bridge.named('call_leave').length), 0);
    // The relay has the participant the page no longer wants.
    assert.ok(await eventually(() => relay.has('p-a'), 10000));
    release();
    await page.waitForFunction(() => window.__bridge.named('call_leave').length === 1);
    assert.deepEqual(await page.evaluate(() => window.__bridge.named('call_leave')[0].args), { conversation: 'c9', participant: 'p-a' });
    assert.ok(await eventually(() => !relay.has('p-a'), 5000));
  });
});
