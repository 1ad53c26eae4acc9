// Two peer connections in one page, relay-only through a loopback coturn,
// each with the built frame-encryption worker on every sender and receiver:
// what one sends reaches the other only under the same key.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fakeMediaArgs, frameWorkerAsset, openPage, useBrowser } from './harness.mjs';
import { useTurnRelay } from './turnRelay.mjs';

const env = useBrowser({ args: fakeMediaArgs });
const turn = useTurnRelay();

/**
 * Runs a call from A to B until `until` holds of what B received (polled,
 * at most 30 s): "decoded" (video decoded and sound heard), "refused" (three
 * drops reported by B's worker) or "withheld" (A's worker has refused 100
 * frames for want of a key while B's connection is up). Answers what B
 * received and what B's worker dropped.
 */
async function callBetween(keyA, keyB, until) {
  const { page, problems } = await openPage(env.browser, env.server.url + '/__blank');
  const result = await page.evaluate(
    async ({ workerUrl, iceServer, keyA, keyB, until }) => {
      const worker = (key) => {
        const w = new Worker(workerUrl, { type: 'module' });
        w.drops = [];
        w.onmessage = (e) => e.data.type === 'drop' && w.drops.push(e.data);
        if (key) {
          const bytes = new Uint8Array(key).buffer;
          w.postMessage({ type: 'key', epoch: 1, key: bytes }, [bytes]);
        }
        return w;
      };
      const config = { iceServers: [iceServer], iceTransportPolicy: 'relay', bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require' };
      const a = new RTCPeerConnection(config);
      const b = new RTCPeerConnection(config);
      a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
      b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
      const wa = worker(keyA);
      const wb = worker(keyB);
      const media = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 320, height: 180 } });
      for (const track of media.getTracks()) {
        const sender = a.addTrack(track, media);
        sender.transform = new RTCRtpScriptTransform(wa, { side: 'send' });
      }
      const vp8 = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/VP8');
      a.getTransceivers().find((t) => t.sender.track?.kind === 'video').setCodecPreferences(vp8);
      const players = [];
      b.ontrack = (e) => {
        e.receiver.transform = new RTCRtpScriptTransform(wb, { side: 'receive' });
        if (e.track.kind === 'audio') {
          const audio = new Audio();
          audio.srcObject = new MediaStream([e.track]);
          players.push(audio.play().catch(() => undefined));
        }
      };
      await a.setLocalDescription(await a.createOffer());
      await b.setRemoteDescription(a.localDescription);
      await b.setLocalDescription(await b.createAnswer());
      await a.setRemoteDescription(b.localDescription);
      const counters = (w) =>
        new Promise((resolve) => {
          const listener = (e) => e.data.type === 'stats' && (w.removeEventListener('message', listener), resolve(e.data));
          w.addEventListener('message', listener);
          w.postMessage({ type: 'stats' });
        });
      const read = async () => {
        const inbound = [];
        const pair = [];
        (await b.getStats()).forEach((s) => (s.type === 'inbound-rtp' && inbound.push(s), s.type === 'local-candidate' && pair.push(s.candidateType)));
        const video = inbound.find((s) => s.kind === 'video');
        const audio = inbound.find((s) => s.kind === 'audio');
        return {
          ice: b.iceConnectionState,
          candidates: [...new Set(pair)],
          framesDecoded: video?.framesDecoded ?? 0,
          videoPackets: video?.packetsReceived ?? 0,
          audioPackets: audio?.packetsReceived ?? 0,
          audioEnergy: audio?.totalAudioEnergy ?? 0,
          drops: wb.drops,
          worker: await counters(wb),
          sender: await counters(wa),
        };
      };
      const done = {
        decoded: (r) => r.framesDecoded > 0 && r.audioEnergy > 0 && r.worker.gotAudio > 0 && r.worker.gotVideo > 0,
        refused: (r) => r.drops.length >= 3,
        withheld: (r) => r.ice === 'connected' && r.sender.noKey >= 100,
      }[until];
      let answer = await read();
      for (const end = Date.now() + 30000; !done(answer) && Date.now() < end; answer = await read()) await new Promise((r) => setTimeout(r, 250));
      a.close();
      b.close();
      media.getTracks().forEach((t) => t.stop());
      return answer;
    },
    { workerUrl: frameWorkerAsset(), iceServer: turn.iceServer, keyA, keyB, until },
  );
  await page.close();
  return { result, problems };
}

const key = (fill) => Array(32).fill(fill);

describe('frame encryption between two peers through the relay', () => {
  it('decodes video and plays sound under the same key, without a drop', async () => {
    const { result, problems } = await callBetween(key(7), key(7), 'decoded');
    console.log('same key:', JSON.stringify({ ...result, drops: result.drops.length }));
    assert.deepEqual(result.candidates, ['relay']);
    assert.ok(result.framesDecoded > 0, 'no video frame decoded');
    assert.ok(result.audioEnergy > 0, 'no sound energy');
    assert.equal(result.worker.failures, 0);
    assert.ok(result.worker.gotAudio > 0 && result.worker.gotVideo > 0);
    assert.deepEqual(problems, []);
  });

  it('drops everything as failing authentication under another key', async () => {
    const { result } = await callBetween(key(7), key(8), 'refused');
    console.log('other key:', JSON.stringify({ ...result, drops: result.drops.length }));
    assert.equal(result.framesDecoded, 0);
    assert.ok(result.worker.failures > 0);
    assert.equal(result.drops[0].why, 'authentication failed');
    assert.deepEqual(result.drops.slice(0, 3).map((d) => d.count), [1, 2, 3]);
  });

  it('sends nothing at all before the sender has a key', async () => {
    const { result } = await callBetween(null, key(7), 'withheld');
    console.log('no key:', JSON.stringify({ ...result, drops: result.drops.length }));
    assert.ok(result.sender.noKey >= 100, `${result.sender.noKey} frames refused`);
    assert.equal(result.videoPackets + result.audioPackets, 0);
    assert.equal(result.worker.failures, 0);
  });
});
