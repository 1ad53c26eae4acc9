// The call window's start through the test server's media relay, and the
// voice gate's cost in Chromium's audio worklet, each beside its reference
// in the same run. Printed, never asserted.
//
// Start: from the engine's first line ("capabilities") to "ice connected",
// in each of two real call windows (relay-only through a loopback coturn,
// fake devices). Reference: a bare peer connection in the same browser with
// the same three transceivers and the same ICE server, joined to the same
// relay, from its creation to ICE connected.
//
// Gate: an offline audio context renders a minute of a voice-like signal
// through the built gate worklet, and again through a plain gain node; the
// difference per 128-frame block, beside the 2667 µs the block lasts at
// 48 kHz.
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { distDir, fakeMediaArgs, openPage, startBrowser, startServer } from '../../ui/tests/browser/harness.mjs';
import { startTurnRelay } from '../../ui/tests/browser/turnRelay.mjs';
import { logLines, openPair, startRelay } from '../../ui/tests/browser/relayCall.mjs';

const runs = 5;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const steps = ['key for epoch ', 'microphone ', 'offer: ', 'ice connected'];

/**
 * Per window of one call, milliseconds from the engine's start to its key
 * (a round trip to the stand-in shell in Node), its microphone and voice
 * chain, its offer (gathering done) and ICE connected.
 */
async function callStart(env, turn) {
  const relay = startRelay();
  const pair = await openPair(env, turn, relay);
  const times = [];
  for (const { page } of pair) {
    await page.waitForFunction(() => window.__bridge.named('call_log').some((c) => c.args.line === 'ice connected'), null, { timeout: 30000 });
    const at = await page.evaluate((steps) => {
      const lineAt = (line) => window.__bridge.named('call_log').find((c) => c.args.line.startsWith(line)).at;
      return steps.map((step) => lineAt(step) - lineAt('capabilities '));
    }, steps);
    times.push(at);
  }
  const lines = (await Promise.all(pair.map(({ page }) => logLines(page)))).flat();
  await Promise.all(pair.map(({ page }) => page.close()));
  await relay.close();
  if (lines.some((l) => l.startsWith('frame dropped'))) console.log('  (frames were dropped in this run)');
  return times;
}

/** Milliseconds from a bare peer connection's creation to ICE connected through the same relay. */
async function bareStart(env, turn) {
  const relay = startRelay();
  const { page } = await openPage(env.browser, env.server.url + '/__blank');
  await page.exposeFunction('__join', (sdp) => relay.join('bare', 'p-bare', sdp));
  const ms = await page.evaluate(async (iceServer) => {
    const started = performance.now();
    const media = await navigator.mediaDevices.getUserMedia({ audio: true });
    const pc = new RTCPeerConnection({ iceServers: [iceServer], iceTransportPolicy: 'relay', bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require' });
    pc.addTransceiver(media.getAudioTracks()[0], { direction: 'sendrecv' });
    pc.addTransceiver('video', { direction: 'sendrecv' });
    pc.addTransceiver('video', { direction: 'sendrecv' });
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
    });
    await pc.setRemoteDescription({ type: 'answer', sdp: await window.__join(pc.localDescription.sdp) });
    await new Promise((resolve) => {
      const done = () => ['connected', 'completed'].includes(pc.iceConnectionState) && resolve();
      pc.addEventListener('iceconnectionstatechange', done);
      done();
    });
    const ms = performance.now() - started;
    pc.close();
    media.getTracks().forEach((t) => t.stop());
    return ms;
  }, turn.iceServer);
  await page.close();
  await relay.close();
  return ms;
}

/** Rendering time of a minute of signal through the gate worklet and through a gain node. */
async function gateCost(env) {
  const worklet = '/assets/' + readdirSync(join(distDir, 'assets')).find((f) => /^voiceGate\.worklet-.*\.js$/.test(f));
  const { page } = await openPage(env.browser, env.server.url + '/__blank');
  const result = await page.evaluate(async (moduleUrl) => {
    const seconds = 60;
    const rate = 48000;
    async function render(throughGate) {
      const ctx = new OfflineAudioContext(1, seconds * rate, rate);
      // Speech-like: a tone that comes and goes, so the gate opens and closes.
      const osc = new OscillatorNode(ctx, { frequency: 220 });
      const level = new GainNode(ctx, { gain: 0 });
      for (let t = 0; t < seconds; t += 1) {
        level.gain.setValueAtTime(0.3, t);
        level.gain.setValueAtTime(0.001, t + 0.6);
      }
      let node;
      if (throughGate) {
        await ctx.audioWorklet.addModule(moduleUrl);
        node = new AudioWorkletNode(ctx, 'vor-voice-gate', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1] });
        node.port.postMessage({ enabled: true });
      } else {
        node = new GainNode(ctx, { gain: 1 });
      }
      osc.connect(level).connect(node).connect(ctx.destination);
      osc.start();
      const started = performance.now();
      await ctx.startRendering();
      return performance.now() - started;
    }
    await render(true); // warm-up
    const gate = [];
    const plain = [];
    for (let i = 0; i < 3; i++) {
      gate.push(await render(true));
      plain.push(await render(false));
    }
    const blocks = (seconds * rate) / 128;
    const least = (values) => Math.min(...values);
    return { gateUs: (least(gate) * 1000) / blocks, plainUs: (least(plain) * 1000) / blocks };
  }, worklet);
  await page.close();
  return result;
}

const server = await startServer();
const turnRelay = await startTurnRelay();
const browser = await startBrowser(fakeMediaArgs);
const env = { browser, server };
const turn = { iceServer: turnRelay.iceServer };
try {
  // The browser's first call and first peer connection are not counted: they start its media services.
  await bareStart(env, turn);
  await callStart(env, turn);
  const call = [];
  const bare = [];
  for (let run = 0; run < runs; run++) {
    bare.push(await bareStart(env, turn));
    call.push(...(await callStart(env, turn)));
  }
  const connected = call.map((w) => w[3]);
  const callMs = median(connected);
  const bareMs = median(bare);
  console.log(`call start through the media relay (median of ${call.length} windows in ${runs} calls): ${Math.round(callMs)} ms from start to connected`);
  console.log(`  reference, a bare peer connection through the same relay (median of ${runs}): ${Math.round(bareMs)} ms: the call window takes ×${(callMs / bareMs).toFixed(2)}`);
  const stepAt = (i) => Math.round(median(call.map((w) => w[i])));
  console.log(`  the window's steps from its start (medians): key ${stepAt(0)} ms, microphone ${stepAt(1)} ms, offer ${stepAt(2)} ms, connected ${stepAt(3)} ms`);
  console.log(`  all windows: ${connected.map(Math.round).join(', ')} ms; bare: ${bare.map(Math.round).join(', ')} ms`);

  const { gateUs, plainUs } = await gateCost(env);
  console.log(`voice gate in Chromium's audio worklet: ${gateUs.toFixed(2)} µs per 128-frame block (a gain node instead: ${plainUs.toFixed(2)} µs)`);
  console.log(`  the gate adds ${(gateUs - plainUs).toFixed(2)} µs, ${(((gateUs - plainUs) / 2667) * 100).toFixed(2)} % of the block's 2667 µs at 48 kHz`);
} finally {
  await browser.close();
  await turnRelay.stop();
  await server.close();
}
