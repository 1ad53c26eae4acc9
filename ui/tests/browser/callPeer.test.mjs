// The real call window (its CallSession, frame worker and voice gate) in a
// call with a second page standing in for the relay and the other
// participant: relay-only through a loopback coturn, the built frame worker
// on both ends, the signalling carried by a stand-in shell.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fakeMediaArgs, frameWorkerAsset, openPage, shot, useBrowser } from './harness.mjs';
import { installBridge, signedInStatus } from './testBridge.mjs';
import { useTurnRelay } from './turnRelay.mjs';

const env = useBrowser({ args: fakeMediaArgs });
const turn = useTurnRelay();

const keyOf = (fill) => Buffer.alloc(32, fill).toString('base64');
const conversation = {
  id: 'c9',
  kind: 'direct',
  title: 'Dock 4',
  members: [
    { user_id: 'u-me', display_name: 'Inès Marlow' },
    { user_id: 'u-other', display_name: 'Teodor Vask' },
  ],
  call: { participants: [{ id: 'p-2', user: 'u-other' }] },
};

/** The other side: a plain peer connection in its own page with the built worker. */
async function openPeer(epochKeys) {
  const { page } = await openPage(env.browser, env.server.url + '/__blank');
  await page.evaluate(
    async ({ workerUrl, iceServer, epochKeys }) => {
      const worker = new Worker(workerUrl, { type: 'module' });
      for (const [epoch, key] of epochKeys) {
        const bytes = Uint8Array.from(atob(key), (c) => c.charCodeAt(0)).buffer;
        worker.postMessage({ type: 'key', epoch, key: bytes }, [bytes]);
      }
      const pc = new RTCPeerConnection({ iceServers: [iceServer], iceTransportPolicy: 'relay', bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require' });
      const media = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 320, height: 180 } });
      const screen = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 360 } });
      const transformed = new Set();
      const transformAll = () => {
        for (const t of pc.getTransceivers()) {
          if (transformed.has(t)) continue;
          transformed.add(t);
          t.sender.transform = new RTCRtpScriptTransform(worker, { side: 'send' });
          t.receiver.transform = new RTCRtpScriptTransform(worker, { side: 'receive' });
        }
      };
      const gathered = () =>
        new Promise((resolve) => {
          if (pc.iceGatheringState === 'complete') return resolve();
          pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
        });
      // The relay names the streams after the participant: "p-2" and "p-2.screen".
      const named = (sdp) => sdp.split(media.id).join('p-2').split(screen.id).join('p-2.screen');
      window.peer = {
        pc,
        worker,
        async answerJoin(offer) {
          await pc.setRemoteDescription({ type: 'offer', sdp: offer });
          const [audio, camera, share] = pc.getTransceivers();
          audio.direction = camera.direction = share.direction = 'sendrecv';
          // Chromium encrypts a sender's frames only when its transform came before its track.
          transformAll();
          await audio.sender.replaceTrack(media.getAudioTracks()[0]);
          audio.sender.setStreams(media);
          camera.sender.setStreams(media);
          share.sender.setStreams(screen);
          await pc.setLocalDescription(await pc.createAnswer());
          await gathered();
          return named(pc.localDescription.sdp);
        },
        async offer() {
          await pc.setLocalDescription(await pc.createOffer());
          await gathered();
          return named(pc.localDescription.sdp);
        },
        answer: (sdp) => pc.setRemoteDescription({ type: 'answer', sdp }),
        camera: (on) => pc.getTransceivers()[1].sender.replaceTrack(on ? media.getVideoTracks()[0] : null),
        screen: (on) => pc.getTransceivers()[2].sender.replaceTrack(on ? screen.getVideoTracks()[0] : null),
        // Voice and camera end; one transceiver stays, as a bundle needs one.
        stopSending() {
          for (const t of pc.getTransceivers().slice(0, 2)) t.stop();
        },
        key(epoch, key) {
          const bytes = Uint8Array.from(atob(key), (c) => c.charCodeAt(0)).buffer;
          worker.postMessage({ type: 'key', epoch, key: bytes }, [bytes]);
        },
        async received() {
          let audio = 0;
          (await pc.getStats()).forEach((s) => s.type === 'inbound-rtp' && s.kind === 'audio' && (audio = s.packetsReceived));
          const stats = await new Promise((resolve) => {
            worker.onmessage = (e) => e.data.type === 'stats' && resolve(e.data);
            worker.postMessage({ type: 'stats' });
          });
          return { audio, decrypted: stats.gotAudio, failures: stats.failures };
        },
      };
    },
    { workerUrl: frameWorkerAsset(), iceServer: turn.iceServer, epochKeys },
  );
  return page;
}

/** The call window behind a stand-in shell whose call commands reach the peer page. */
async function openCall(peer, { key = { epoch: 1, key: keyOf(7) }, joinDelay = null } = {}) {
  const { page, problems } = await openPage(env.browser);
  await page.setViewportSize({ width: 1024, height: 680 });
  const state = { key, offers: [], waiting: null };
  state.pushOffer = (sdp) => {
    state.offers.push(sdp);
    state.waiting?.();
  };
  // A call still signalling while its pages close must not leave a rejection behind.
  await page.exposeFunction('__relay', (cmd, args) => relay(cmd, args).catch((e) => ({ error: String(e) })));
  async function relay(cmd, args) {
    switch (cmd) {
      case 'call_key':
        return { value: state.key };
      case 'call_join': {
        if (joinDelay) await joinDelay;
        if (!peer) return { value: { participant: 'p-late', sdp: '' } };
        return { value: { participant: 'p-1', sdp: await peer.evaluate((sdp) => window.peer.answerJoin(sdp), args.sdp) } };
      }
      case 'call_signal': {
        if (state.signalError) return { error: state.signalError };
        // A native side that answers at once: the page must not turn that into a busy loop.
        if (state.signalAtOnce) return { value: null };
        if (state.offers.length === 0) await new Promise((resolve) => ((state.waiting = resolve), setTimeout(resolve, 1500)));
        return { value: state.offers.shift() ?? null };
      }
      case 'call_answer':
        await peer.evaluate((sdp) => window.peer.answer(sdp), args.sdp);
        return { value: null };
      default:
        return { value: null };
    }
  }
  await installBridge(
    page,
    {
      app_info: { value: signedInStatus },
      get_prefs: { value: {} },
      conversations: { value: [conversation] },
      me: { value: { id: 'u-me' } },
      call_ice: { value: turn.iceServer },
    },
    ['call_key', 'call_join', 'call_signal', 'call_answer'],
  );
  await page.goto(env.server.url + '/#call&c=c9&t=Dock%204&k=direct');
  return { page, problems, state };
}

const logLines = (page) => page.evaluate(() => window.__bridge.named('call_log').map((c) => c.args.line));


describe('the call window in a call', () => {
  it('connects, hears the other side, shows and drops its camera, shows its screen share, keeps the sound over a new epoch, and removes its tile when it leaves', async () => {
    const peer = await openPeer([[1, keyOf(7)]]);
    const opened = Date.now();
    const { page, problems, state } = await openCall(peer);
    await page.locator('.cw-head').getByText('1 participant').waitFor({ timeout: 20000 });
    // The figure of the call's start, printed for the record: the engine's first line to ICE connected.
    const startMs = await page.evaluate(() => {
      const at = (prefix) => window.__bridge.named('call_log').find((c) => c.args.line.startsWith(prefix))?.at;
      return at('ice connected') - at('capabilities ');
    });
    console.log(`call start to connected: ${startMs} ms (page opened ${Date.now() - opened} ms before)`);
    const lines = await logLines(page);
    assert.ok(lines.some((l) => /^offer: [1-9]\d* relay candidate\(s\), 0 host candidate\(s\), mode script$/.test(l)), lines.join('\n'));
    assert.ok(lines.includes('key for epoch 1'));
    assert.ok(lines.some((l) => l.startsWith('microphone ') && l.endsWith('; voice gate on')), lines.join('\n'));
    assert.ok(!lines.some((l) => l.includes(keyOf(7))), 'the key reached the log');
    // Both ends decrypt the other's sound.
    await peer.waitForFunction(async () => (await window.peer.received()).decrypted > 20);
    assert.equal((await peer.evaluate(() => window.peer.received())).failures, 0);

    await peer.evaluate(() => window.peer.camera(true));
    await page.locator('.cw-tile figcaption', { hasText: 'Teodor Vask' }).waitFor({ timeout: 10000 });
    await shot(page, 'call-peer-camera');
    await peer.evaluate(() => window.peer.camera(false));
    await page.locator('.cw-tile').waitFor({ state: 'detached', timeout: 10000 });

    await peer.evaluate(() => window.peer.screen(true));
    await page.locator('.cw-tile.stage.screen figcaption', { hasText: 'Screen of Teodor Vask' }).waitFor({ timeout: 10000 });
    await peer.evaluate(() => window.peer.screen(false));

    // A new epoch: this side learns it at the next sync, the other side a moment later; once both
    // hold it the sound goes on without a drop.
    state.key = { epoch: 2, key: keyOf(9) };
    await page.evaluate(() => window.__bridge.emit('messenger-changed', null));
    await page.waitForFunction(() => window.__bridge.named('call_log').some((c) => c.args.line === 'key for epoch 2'));
    await peer.evaluate((key) => window.peer.key(2, key), keyOf(9));
    await page.waitForTimeout(500);
    const before = await peer.evaluate(() => window.peer.received());
    await page.waitForTimeout(1500);
    const afterSwitch = await peer.evaluate(() => window.peer.received());
    assert.ok(afterSwitch.decrypted - before.decrypted > 30, JSON.stringify({ before, afterSwitch }));
    assert.equal(afterSwitch.failures, before.failures);

    // The other side leaves: its tracks end through a renegotiation offer.
    await peer.evaluate(() => window.peer.stopSending());
    state.pushOffer(await peer.evaluate(() => window.peer.offer()));
    await page.locator('.cw-head').getByText('Ringing…').waitFor({ timeout: 10000 });
    assert.deepEqual(problems, []);
    await page.close();
    await peer.close();
  });

  it('warns when the other side cannot be decrypted, polls an eager relay once a second, and closes 1.5 s after the relay ends the call', async () => {
    const peer = await openPeer([[1, keyOf(3)]]);
    const { page, state } = await openCall(peer);
    await page.getByText('cannot be decrypted').waitFor({ timeout: 15000 });
    const lines = await logLines(page);
    assert.ok(lines.includes('frame dropped: authentication failed (1)'), lines.join('\n'));
    await shot(page, 'call-peer-cant-decrypt');

    state.signalAtOnce = true;
    await page.waitForTimeout(1500);
    const polls = () => page.evaluate(() => window.__bridge.named('call_signal').length);
    const first = await polls();
    await page.waitForTimeout(3000);
    const made = (await polls()) - first;
    assert.ok(made >= 2 && made <= 4, `${made} polls in 3 s`);

    state.signalError = 'no_call';
    await page.waitForFunction(() => window.__bridge.named('call_close').length === 1, null, { timeout: 10000 });
    const ended = await page.evaluate(() => {
      const leave = window.__bridge.calls.findIndex((c) => c.cmd === 'call_leave');
      const close = window.__bridge.calls.findIndex((c) => c.cmd === 'call_close');
      return { leaves: window.__bridge.named('call_leave').length, leaveBeforeClose: leave >= 0 && leave < close };
    });
    assert.deepEqual(ended, { leaves: 1, leaveBeforeClose: true });
    assert.ok((await logLines(page)).includes('signal: no_call'));
    await page.close();
    await peer.close();
  });

  it('takes a participant straight out again when the join answers after the hang-up', async () => {
    let release;
    const joinDelay = new Promise((resolve) => (release = resolve));
    const { page } = await openCall(null, { joinDelay });
    await page.waitForFunction(() => window.__bridge.named('call_join').length === 1, null, { timeout: 15000 });
    await page.getByRole('button', { name: 'Hang up' }).click();
    await page.waitForFunction(() => window.__bridge.named('call_close').length === 1);
    assert.equal(await page.evaluate(() => window.__bridge.named('call_leave').length), 0);
    release();
    await page.waitForFunction(() => window.__bridge.named('call_leave').length === 1);
    assert.deepEqual(await page.evaluate(() => window.__bridge.named('call_leave')[0].args), { conversation: 'c9', participant: 'p-late' });
    await page.close();
  });
});
