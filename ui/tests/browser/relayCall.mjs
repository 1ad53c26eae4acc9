// Real call windows in one call through the test server's media relay:
// relay-only through a loopback coturn, the built frame worker on every end,
// each window behind a stand-in shell whose join, signal, answer and leave
// reach the relay. Shared by the relay tests and the call benchmark.
import { openPage } from './harness.mjs';
import { installBridge, signedInStatus } from './testBridge.mjs';
import { createMediaRelay } from '../../../tests/fixture/lib/media_relay.js';

export const keyOf = (fill, epoch = 1) => ({ epoch, key: Buffer.alloc(32, fill).toString('base64') });
export const people = { 'u-a': 'Inès Marlow', 'u-b': 'Teodor Vask' };
const pidOf = { 'u-a': 'p-a', 'u-b': 'p-b' };
const conversation = {
  id: 'c9',
  kind: 'direct',
  title: 'Dock 4',
  members: Object.entries(people).map(([user_id, display_name]) => ({ user_id, display_name })),
  call: { participants: Object.entries(pidOf).map(([user, id]) => ({ id, user })) },
};

/** A relay for one call; its offers wait for each participant's next signal poll. */
export function startRelay(options = {}) {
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
 * One call window of `user`. `setup`: an init script run before the page's
 * own, to take a browser feature away. The returned `shell` is what its
 * stand-in shell answers, for a test to change: `key` (call_key), `joinDelay`
 * (a promise the join waits for), `joinError` (every join fails so),
 * `nextSignal` (the next signal poll's answer, once), `signalAtOnce` (empty
 * signal answers without a wait), `signalError` (every signal poll fails so).
 */
export async function openCall(env, turn, relay, user, { setup = null, key = keyOf(7), joinDelay = null } = {}) {
  const { page, problems } = await openPage(env.browser);
  await page.setViewportSize({ width: 1024, height: 680 });
  const shell = { key, joinDelay, joinError: null, nextSignal: null, signalAtOnce: false, signalError: null };
  // A rejoin joins again under a new participant id.
  let joins = 0;
  const nextPid = () => pidOf[user] + (joins++ === 0 ? '' : '-' + joins);
  if (setup) await page.addInitScript(setup);
  await page.exposeFunction('__relay', async (cmd, args) => {
    try {
      switch (cmd) {
        case 'call_key':
          return { value: shell.key };
        case 'call_join': {
          if (shell.joinError) return { error: shell.joinError };
          const pid = nextPid();
          const sdp = await relay.join('call-1', pid, args.sdp);
          if (shell.joinDelay) await shell.joinDelay;
          return { value: { participant: pid, sdp } };
        }
        case 'call_signal':
          if (shell.signalError) return { error: shell.signalError };
          if (shell.nextSignal) {
            const sdp = shell.nextSignal;
            shell.nextSignal = null;
            return { value: sdp };
          }
          if (shell.signalAtOnce) return { value: null };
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
      // A call still signalling while its page closes must not leave a rejection behind.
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
  return { page, problems, shell };
}

export const logLines = (page) => page.evaluate(() => window.__bridge.named('call_log').map((c) => c.args.line));

/** One figure of the page's received media of one kind, summed over its open connections. */
const received = (page, kind, field) =>
  page.evaluate(
    async ([kind, field]) => {
      let sum = 0;
      for (const pc of window.__pcs.filter((p) => p.signalingState !== 'closed')) (await pc.getStats()).forEach((s) => s.type === 'inbound-rtp' && s.kind === kind && (sum += s[field] ?? 0));
      return sum;
    },
    [kind, field],
  );

/** Sound heard from the other side: the energy of the received audio, summed. */
export const heard = (page) => received(page, 'audio', 'totalAudioEnergy');

/** Video frames decoded from the other side, summed. */
export const framesDecoded = (page) => received(page, 'video', 'framesDecoded');

/** Waits until `done` holds, polling every half second; answers whether it did. */
export async function eventually(done, limitMs = 20000) {
  for (let waited = 0; waited < limitMs; waited += 500) {
    if (await done()) return true;
    await new Promise((r) => setTimeout(r, 500));
  }
  return done();
}

/**
 * Both windows in the call, the second opened once the first has joined,
 * each showing the other; `keys` are what their shells hand out.
 */
export async function openPair(env, turn, relay, { setup = null, keys = [keyOf(7), keyOf(7)] } = {}) {
  const a = await openCall(env, turn, relay, 'u-a', { setup, key: keys[0] });
  // The join follows the microphone and the relay candidates, which a loaded machine can hold up for long.
  await a.page.waitForFunction(() => window.__bridge.named('call_join').length === 1, null, { timeout: 60000 });
  const b = await openCall(env, turn, relay, 'u-b', { setup, key: keys[1] });
  for (const { page } of [a, b]) await page.locator('.cw-head').getByText('1 participant').waitFor({ timeout: 30000 });
  return [a, b];
}
