// Two real call windows in one call through the test server's media relay:
// relay-only through a loopback coturn, the built frame worker on both ends,
// each window behind a stand-in shell whose join, signal, answer and leave
// reach the relay.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fakeMediaArgs, openPage, shot, useBrowser } from './harness.mjs';
import { installBridge, signedInStatus } from './testBridge.mjs';
import { useTurnRelay } from './turnRelay.mjs';
import { createMediaRelay } from '../../../tests/fixture/lib/media_relay.js';

const env = useBrowser({ args: fakeMediaArgs });
const turn = useTurnRelay();

const key = { epoch: 1, key: Buffer.alloc(32, 7).toString('base64') };
const people = { 'u-a': 'Inès Marlow', 'u-b': 'Teodor Vask' };
const pidOf = { 'u-a': 'p-a', 'u-b': 'p-b' };
const conversation = {
  id: 'c9',
  kind: 'direct',
  title: 'Dock 4',
  members: Object.entries(people).map(([user_id, display_name]) => ({ user_id, display_name })),
  call: { participants: Object.entries(pidOf).map(([user, id]) => ({ id, user })) },
};

/** A relay for one test; its offers wait for each participant's next signal poll. */
function startRelay(options = {}) {
  const waiting = new Map();
  const offers = new Map();
  const relay = createMediaRelay({
    address: '127.0.0.1',
    ...options,
    onOffer(pid, sdp) {
      offers.set(pid, [...(offers.get(pid) ?? []), sdp]);
      waiting.get(pid)?.();
    },
  });
  relay.nextOffer = async (pid) => {
    if (!offers.get(pid)?.length) await new Promise((resolve) => (waiting.set(pid, resolve), setTimeout(resolve, 1500)));
    return offers.get(pid)?.shift() ?? null;
  };
  return relay;
}

/** Counts the page's peer connections, so a test can read their statistics. */
function keepPeerConnections() {
  const Original = window.RTCPeerConnection;
  window.__pcs = [];
  window.RTCPeerConnection = function (...args) {
    const pc = new Original(...args);
    window.__pcs.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Original.prototype;
  Object.assign(window.RTCPeerConnection, Original);
}

/**
 * setup: an init script for the page before its own, to take a browser
 * feature away.
 */
async function openCall(relay, user, setup = null) {
  const { page, problems } = await openPage(env.browser);
  await page.setViewportSize({ width: 1024, height: 680 });
  // A rejoin joins again under a new participant id.
  let joins = 0;
  const nextPid = () => pidOf[user] + (joins++ === 0 ? '' : '-' + joins);
  if (setup) await page.addInitScript(setup);
  await page.exposeFunction('__relay', async (cmd, args) => {
    try {
      switch (cmd) {
        case 'call_key':
          return { value: key };
        case 'call_join': {
          const pid = nextPid();
          return { value: { participant: pid, sdp: await relay.join('call-1', pid, args.sdp) } };
        }
        case 'call_signal':
          return { value: await relay.nextOffer(args.participant) };
        case 'call_answer':
          await relay.answer(args.participant, args.sdp);
          return { value: null };
        case 'call_leave':
          await relay.leave(args.participant);
          return { value: null };
        default:
          return { value: null };
      }
    } catch (e) {
      return { error: String(e) };
    }
  });
  await page.addInitScript(keepPeerConnections);
  await installBridge(
    page,
    {
      app_info: { value: signedInStatus },
      get_prefs: { value: {} },
      conversations: { value: [conversation] },
      me: { value: { id: user } },
      call_ice: { value: turn.iceServer },
    },
    ['call_key', 'call_join', 'call_signal', 'call_answer', 'call_leave'],
  );
  await page.goto(env.server.url + '/#call&c=c9&t=Dock%204&k=direct');
  return { page, problems };
}

const logLines = (page) => page.evaluate(() => window.__bridge.named('call_log').map((c) => c.args.line));

/** Sound heard from the other side: the energy of the received audio, summed. */
const heard = (page) =>
  page.evaluate(async () => {
    let energy = 0;
    for (const pc of window.__pcs.filter((p) => p.signalingState !== 'closed')) (await pc.getStats()).forEach((s) => s.type === 'inbound-rtp' && s.kind === 'audio' && (energy += s.totalAudioEnergy ?? 0));
    return energy;
  });

/** Both windows in the call, each hearing the other; the relay's ends when the test is done. */
async function connectedPair(t, relay, setup = null) {
  t.after(() => relay.close());
  const a = await openCall(relay, 'u-a', setup);
  await a.page.waitForFunction(() => window.__bridge.named('call_join').length === 1, null, { timeout: 20000 });
  const b = await openCall(relay, 'u-b', setup);
  t.after(() => Promise.all([a.page.close(), b.page.close()]));
  for (const { page } of [a, b]) await page.locator('.cw-head').getByText('1 participant').waitFor({ timeout: 30000 });
  const energies = async () => Promise.all([a, b].map(({ page }) => heard(page)));
  for (let waited = 0; waited < 20000 && !(await energies()).every((e) => e > 0); waited += 500) await new Promise((r) => setTimeout(r, 500));
  const got = await energies();
  assert.ok(got.every((e) => e > 0), `audio energy ${got.join(' / ')}\n${(await Promise.all([a, b].map(({ page }) => logLines(page)))).flat().join('\n')}`);
  for (const { page } of [a, b]) {
    const lines = await logLines(page);
    assert.ok(!lines.some((l) => l.startsWith('frame dropped: authentication failed')), lines.join('\n'));
    assert.ok(!lines.some((l) => l.includes(key.key)), 'the key reached the log');
  }
  return [a, b];
}

describe('two call windows through the media relay', () => {
  it('connect and hear each other, see a camera come and go, and see the other leave', async (t) => {
    const relay = startRelay();
    const [a, b] = await connectedPair(t, relay);
    await b.page.getByRole('button', { name: 'Turn the camera on' }).click();
    await a.page.locator('.cw-tile figcaption', { hasText: 'Teodor Vask' }).waitFor({ timeout: 15000 });
    await shot(a.page, 'call-relay-camera');
    await b.page.getByRole('button', { name: 'Turn the camera off' }).click();
    await a.page.locator('.cw-tile').waitFor({ state: 'detached', timeout: 10000 });

    await b.page.getByRole('button', { name: 'Hang up' }).click();
    await a.page.locator('.cw-head').getByText('Ringing…').waitFor({ timeout: 15000 });
    assert.equal(relay.has('p-b'), false);
    assert.deepEqual(a.problems, []);
  });

  it('carries encrypted frames through encoded streams where the browser has no script transform', async (t) => {
    const [a, b] = await connectedPair(t, startRelay(), () => delete window.RTCRtpScriptTransform);
    for (const { page } of [a, b]) assert.ok((await logLines(page)).some((l) => / mode streams$/.test(l)));
    await b.page.getByRole('button', { name: 'Turn the camera on' }).click();
    await a.page.locator('.cw-tile figcaption', { hasText: 'Teodor Vask' }).waitFor({ timeout: 15000 });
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
    const before = await heard(b.page);
    for (let waited = 0; waited < 20000 && (await heard(b.page)) <= before; waited += 500) await new Promise((r) => setTimeout(r, 500));
    assert.ok((await heard(b.page)) > before, (await logLines(a.page)).join('\n'));
    assert.equal(await a.page.locator('.cw-failure').count(), 0);
  });
});
