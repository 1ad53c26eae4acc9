import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import type { Prefs } from '../app/bridge/prefs';
import { audioLogLine, entriesOf, incomingVideoFrames, panelStats, VideoLiveness, type Counters, type PanelMemory } from './callStats';
import { initialView, type CallEngine, type CallStats, type CallView, type MediaWhat, type RemoteParticipant, type ScreenSurface } from './callTypes';
import { countCandidates, negotiatedVideoCodec, waitForGathering } from './iceGathering';
import { cameraConstraints, microphoneConstraints, routeAudioOutput } from './media';
import { parseStreamId } from './streamIds';
import { VoiceChain } from './voiceChain';

export interface CallCapabilities {
  webrtc: boolean;
  microphone: boolean;
  mode: 'script' | 'streams' | null;
  screen: boolean;
  userAgent: string;
}

export function callCapabilities(): CallCapabilities {
  const webrtc = typeof RTCPeerConnection !== 'undefined';
  const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
  const streams = webrtc && typeof RTCRtpSender !== 'undefined' && 'createEncodedStreams' in RTCRtpSender.prototype;
  return {
    webrtc,
    microphone: typeof media?.getUserMedia === 'function',
    mode: typeof RTCRtpScriptTransform !== 'undefined' ? 'script' : streams ? 'streams' : null,
    screen: typeof media?.getDisplayMedia === 'function',
    userAgent: typeof navigator !== 'undefined' ? navigator.userAgent : '',
  };
}

const livenessMs = 500;
const audioLogEvery = 20;
const signalRetryMs = 2000;
const emptyPollMs = 1000;
const rejoinLimitMs = 30_000;
// Chromium can stay "disconnected" for good when the far end falls silent: "failed" may never come.
const stuckDisconnectedMs = 5000;
const decryptWindowMs = 5000;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

interface KeyAnswer {
  epoch: number;
  key: Uint8Array<ArrayBuffer>;
}

/** A `call_key` answer, checked: a non-negative integer epoch and 32 key bytes. */
export function parseCallKey(answer: unknown): KeyAnswer | string {
  const a = answer as { epoch?: unknown; key?: unknown } | null;
  if (!a || typeof a !== 'object') return 'not a key';
  if (typeof a.epoch !== 'number' || !Number.isSafeInteger(a.epoch) || a.epoch < 0) return 'epoch is not a non-negative integer';
  if (typeof a.key !== 'string') return 'no key';
  let raw: string;
  try {
    raw = atob(a.key);
  } catch {
    return 'key is not Base64';
  }
  if (raw.length !== 32) return `key of ${raw.length} bytes`;
  const key = new Uint8Array(32);
  for (let i = 0; i < 32; i++) key[i] = raw.charCodeAt(i);
  return { epoch: a.epoch, key };
}

interface TrackInfo {
  participant: string;
  what: MediaWhat;
  receiver: RTCRtpReceiver;
  track: MediaStreamTrack;
}

type TransformTarget = RTCRtpSender | RTCRtpReceiver;

/** One call: the microphone, one relay-only peer connection, frame encryption, signalling and the remotes. */
export class CallSession implements CallEngine {
  private view: CallView;
  private pc: RTCPeerConnection | null = null;
  private worker: Worker | null = null;
  private mode: 'script' | 'streams' | null = null;
  private ice: RTCIceServer | null = null;
  private microphone: MediaStream | null = null;
  private chain: VoiceChain | null = null;
  private cameraTrack: MediaStreamTrack | null = null;
  private screenTrack: MediaStreamTrack | null = null;
  private senders: { audio: RTCRtpSender; camera: RTCRtpSender; screen: RTCRtpSender } | null = null;
  private participant = '';
  private heldEpoch = -1;
  private stopped = false;
  private generation = 0;
  private readonly transformed = new WeakSet<TransformTarget>();
  private readonly audioElements = new Map<string, HTMLAudioElement>();
  private readonly remotes = new Map<string, RemoteParticipant>();
  private readonly tracks = new Map<string, TrackInfo>();
  private readonly liveness = new VideoLiveness();
  private timer: ReturnType<typeof setInterval> | null = null;
  private samples = 0;
  private readonly audioMemory = new Map<string, Counters>();
  private readonly panelMemory: PanelMemory = { at: 0, counters: new Map() };
  private videoBlocked = false;
  private mediaQueue: Promise<unknown> = Promise.resolve();
  private keyQueue: Promise<void> = Promise.resolve();
  private rejoined = false;
  private lostTimer: ReturnType<typeof setTimeout> | null = null;
  private stuckTimer: ReturnType<typeof setTimeout> | null = null;
  private worked = { failures: 0, decrypted: 0, lastDropAt: 0, lastDecryptAt: 0 };

  constructor(
    private readonly conversation: string,
    private readonly prefs: () => Prefs,
    private readonly onChange: (view: CallView) => void,
  ) {
    this.view = initialView(conversation);
  }

  private publish(change: Partial<CallView>) {
    this.view = { ...this.view, ...change };
    this.onChange(this.view);
  }

  private log(line: string) {
    void NativeApi.callLog(line).catch(() => undefined);
  }

  async start(video: boolean): Promise<void> {
    const caps = callCapabilities();
    this.log('capabilities ' + JSON.stringify(caps));
    if (!caps.webrtc || !caps.microphone) throw new Error('call_unsupported');
    if (!caps.mode) throw new Error('call_no_e2e');
    this.mode = caps.mode;
    const ice = (await NativeApi.callIce()) as { urls?: unknown; username?: unknown; credential?: unknown } | null;
    this.ice = { urls: ice?.urls as string | string[], username: String(ice?.username ?? ''), credential: String(ice?.credential ?? '') };
    this.startWorker();
    await this.refreshKey();
    if (this.heldEpoch < 0) throw new Error('call_key_invalid');
    try {
      this.microphone = await navigator.mediaDevices.getUserMedia({ audio: microphoneConstraints(this.prefs()), video: false });
    } catch (e) {
      this.log('microphone refused: ' + String(e));
      throw new Error('call_mic_denied');
    }
    if (this.stopped) throw new Error('call_ended');
    const micTrack = this.microphone.getAudioTracks()[0];
    let gate = 'unavailable';
    try {
      this.chain = await VoiceChain.create(this.microphone, this.prefs().noise_suppression);
      if (this.chain) gate = this.chain.enabled ? 'on' : 'off';
    } catch (e) {
      this.log('voice processing unavailable: ' + String(e));
    }
    this.log('microphone ' + JSON.stringify(micTrack?.getSettings?.() ?? {}) + '; voice gate ' + gate);
    this.timer = setInterval(() => void this.sample(), livenessMs);
    await this.connect();
    if (video) await this.setCamera(true).catch((e) => this.log('camera: ' + errorCode(e)));
  }

  private startWorker() {
    this.worker = new Worker(new URL('./frameWorker.ts', import.meta.url), { type: 'module', name: 'frameWorker' });
    this.worker.onmessage = (event: MessageEvent) => {
      const m = event.data as { type?: string; why?: string; count?: number; line?: string; failures?: number; gotAudio?: number; gotVideo?: number };
      if (m?.type === 'drop') this.log(`frame dropped: ${m.why} (${m.count})`);
      else if (m?.type === 'log') this.log(String(m.line));
      else if (m?.type === 'stats') this.takeWorkerStats(m);
    };
  }

  /** Builds the peer connection, offers, and joins; a rejoin runs it again with the same worker and tracks. */
  private async connect(): Promise<void> {
    const generation = ++this.generation;
    const pc = new RTCPeerConnection({
      iceServers: this.ice ? [this.ice] : [],
      iceTransportPolicy: 'relay',
      bundlePolicy: 'max-bundle',
      rtcpMuxPolicy: 'require',
      ...(this.mode === 'streams' ? { encodedInsertableStreams: true } : {}),
    } as RTCConfiguration);
    this.pc = pc;
    const own = new MediaStream();
    const audioTrack = this.chain?.track ?? this.microphone?.getAudioTracks()[0];
    if (audioTrack) audioTrack.enabled = !this.view.muted;
    const audio = audioTrack ? pc.addTrack(audioTrack, own) : pc.addTransceiver('audio', { direction: 'sendrecv', streams: [own] }).sender;
    const camera = pc.addTransceiver(this.cameraTrack ?? 'video', { direction: 'sendrecv', streams: [own] });
    const screen = pc.addTransceiver(this.screenTrack ?? 'video', { direction: 'sendrecv', streams: [new MediaStream()] });
    this.preferVp8(camera);
    this.preferVp8(screen);
    this.senders = { audio, camera: camera.sender, screen: screen.sender };
    for (const t of pc.getTransceivers()) {
      this.transform(t.sender, 'send');
      this.transform(t.receiver, 'receive');
    }
    pc.ontrack = (event) => this.onTrack(event);
    pc.oniceconnectionstatechange = () => this.onIceState(pc);

    await pc.setLocalDescription(await pc.createOffer());
    await waitForGathering(pc);
    const sdp = pc.localDescription?.sdp ?? '';
    const { relays, hosts } = countCandidates(sdp);
    this.log(`offer: ${relays} relay candidate(s), ${hosts} host candidate(s), mode ${this.mode}`);
    if (relays === 0) throw new Error('call_relay_unreachable');
    const joined = (await NativeApi.callJoin(this.conversation, sdp)) as { participant?: unknown; sdp?: unknown } | null;
    const participant = String(joined?.participant ?? '');
    if (this.stopped || generation !== this.generation) {
      // Left while the join was on its way: take the participant straight out again.
      if (participant) void NativeApi.callLeave(this.conversation, participant).catch(() => undefined);
      throw new Error('call_ended');
    }
    this.participant = participant;
    const answer = String(joined?.sdp ?? '');
    await pc.setRemoteDescription({ type: 'answer', sdp: answer });
    this.checkVideoCodec(answer);
    void this.signalLoop(generation);
  }

  private preferVp8(transceiver: RTCRtpTransceiver) {
    try {
      const codecs = RTCRtpReceiver.getCapabilities('video')?.codecs ?? [];
      const vp8 = codecs.filter((c) => c.mimeType === 'video/VP8' || c.mimeType === 'video/rtx');
      if (vp8.some((c) => c.mimeType === 'video/VP8')) transceiver.setCodecPreferences(vp8);
    } catch (e) {
      this.log('codec preferences: ' + String(e));
    }
  }

  /** The clear headers fit VP8 only: another video codec sends no video at all. */
  private checkVideoCodec(sdp: string) {
    const codec = negotiatedVideoCodec(sdp);
    if (codec === null || codec.toUpperCase() === 'VP8') return;
    this.log(`video codec ${codec} not supported: no video is sent`);
    this.videoBlocked = true;
    void this.setCamera(false);
    void this.setScreen(false);
  }

  private transform(target: TransformTarget, side: 'send' | 'receive') {
    if (!this.worker || this.transformed.has(target)) return;
    this.transformed.add(target);
    if (this.mode === 'script') {
      (target as TransformTarget & { transform: unknown }).transform = new RTCRtpScriptTransform(this.worker, { side });
    } else {
      const { readable, writable } = (target as TransformTarget & { createEncodedStreams: () => { readable: ReadableStream; writable: WritableStream } }).createEncodedStreams();
      this.worker.postMessage({ type: 'streams', side, readable, writable }, [readable as unknown as Transferable, writable as unknown as Transferable]);
    }
  }

  private onIceState(pc: RTCPeerConnection) {
    if (pc !== this.pc || this.stopped) return;
    const state = pc.iceConnectionState;
    this.log('ice ' + state);
    if (state === 'connected' || state === 'completed') {
      this.clearConnectionTimers();
      this.rejoined = false;
      this.publish({ status: 'connected' });
    } else if (state === 'disconnected' || state === 'failed') {
      this.publish({ status: 'reconnecting' });
      this.lostTimer ??= setTimeout(() => void this.endWith('call_connection_lost'), rejoinLimitMs);
      if (state === 'failed') this.rejoinOnce(pc);
      else this.stuckTimer ??= setTimeout(() => this.rejoinOnce(pc), stuckDisconnectedMs);
    }
  }

  private clearConnectionTimers() {
    for (const timer of [this.lostTimer, this.stuckTimer]) if (timer) clearTimeout(timer);
    this.lostTimer = this.stuckTimer = null;
  }

  private rejoinOnce(pc: RTCPeerConnection) {
    this.stuckTimer = null;
    const state = pc.iceConnectionState;
    if (pc !== this.pc || this.stopped || this.rejoined || (state !== 'disconnected' && state !== 'failed')) return;
    this.rejoined = true;
    void this.rejoin();
  }

  /** ICE gave up: a fresh peer connection under a new participant, with the same worker and keys. */
  private async rejoin() {
    const old = this.participant;
    this.log('rejoining');
    this.pc?.close();
    this.clearRemotes();
    this.participant = '';
    if (old) await NativeApi.callLeave(this.conversation, old).catch(() => undefined);
    try {
      await this.connect();
    } catch (e) {
      if (!this.stopped) this.log('rejoin: ' + errorCode(e));
    }
  }

  private async endWith(code: string) {
    if (this.stopped) return;
    this.log('call lost: ' + code);
    this.view = { ...this.view, failure: code };
    await this.leave();
  }

  async refreshKey(): Promise<void> {
    const run = this.keyQueue.then(async () => {
      const parsed = parseCallKey(await NativeApi.callKey(this.conversation));
      if (typeof parsed === 'string') {
        this.log('key refused: ' + parsed);
        return;
      }
      if (parsed.epoch === this.heldEpoch || !this.worker) {
        parsed.key.fill(0);
        return;
      }
      this.heldEpoch = parsed.epoch;
      // Transferred: the page keeps no copy of the key.
      this.worker.postMessage({ type: 'key', epoch: parsed.epoch, key: parsed.key.buffer }, [parsed.key.buffer]);
      this.log('key for epoch ' + parsed.epoch);
    });
    this.keyQueue = run.catch(() => undefined);
    return run;
  }

  private async signalLoop(generation: number) {
    const current = () => !this.stopped && generation === this.generation;
    while (current()) {
      const asked = Date.now();
      try {
        const offer = await NativeApi.callSignal(this.conversation, this.participant);
        if (!current()) return;
        if (typeof offer !== 'string' || offer === '') {
          // A native side that answers at once must not turn the wait into a busy loop.
          const waited = Date.now() - asked;
          if (waited < emptyPollMs) await sleep(emptyPollMs - waited);
          continue;
        }
        const pc = this.pc!;
        await pc.setRemoteDescription({ type: 'offer', sdp: offer });
        await pc.setLocalDescription(await pc.createAnswer());
        await waitForGathering(pc);
        if (!current()) return;
        await NativeApi.callAnswer(this.conversation, this.participant, pc.localDescription?.sdp ?? '');
      } catch (e) {
        if (!current()) return;
        const text = errorCode(e);
        this.log('signal: ' + text);
        if (text.includes('not_in_call') || text.includes('no_call')) {
          this.publish({ status: 'ended' });
          await this.leave();
          return;
        }
        await sleep(signalRetryMs);
      }
    }
  }

  private onTrack(event: RTCTrackEvent) {
    this.transform(event.receiver, 'receive');
    const stream = event.streams[0];
    if (!stream) return;
    const { participant, screen } = parseStreamId(stream.id);
    const track = event.track;
    const what: MediaWhat = track.kind === 'audio' ? 'voice' : screen ? 'screen' : 'camera';
    if (!this.remotes.has(participant)) this.remotes.set(participant, { id: participant, camera: null, screen: null });
    this.tracks.set(track.id, { participant, what, receiver: event.receiver, track });
    if (track.kind === 'audio') this.playAudio(participant, track, event.receiver);
    else {
      track.onmute = () => this.showVideo(track.id);
      track.onunmute = () => this.showVideo(track.id);
      this.showVideo(track.id);
    }
    track.onended = () => this.trackEnded(track.id);
    this.publishRemotes();
  }

  private playAudio(participant: string, track: MediaStreamTrack, receiver: RTCRtpReceiver) {
    try {
      const r = receiver as unknown as Record<string, unknown>;
      if ('jitterBufferTarget' in r) r.jitterBufferTarget = 100;
      else r.playoutDelayHint = 0.1;
    } catch (e) {
      this.log('jitter buffer: ' + String(e));
    }
    if (this.audioElements.has(participant)) return;
    const element = new Audio();
    element.autoplay = true;
    element.srcObject = new MediaStream([track]);
    void routeAudioOutput(element, this.prefs());
    this.audioElements.set(participant, element);
    element.play().catch((e) => this.log('audio play: ' + String(e)));
  }

  private showVideo(trackId: string) {
    const info = this.tracks.get(trackId);
    const entry = info && this.remotes.get(info.participant);
    if (!info || !entry || info.what === 'voice') return;
    const live = !info.track.muted && this.liveness.isLive(trackId);
    const slot = info.what === 'screen' ? 'screen' : 'camera';
    if (live === (entry[slot] !== null)) return;
    entry[slot] = live ? new MediaStream([info.track]) : null;
    this.publishRemotes();
  }

  private trackEnded(trackId: string) {
    const info = this.tracks.get(trackId);
    if (!info) return;
    this.tracks.delete(trackId);
    this.liveness.forget(trackId);
    const entry = this.remotes.get(info.participant);
    if (info.what === 'voice') {
      const element = this.audioElements.get(info.participant);
      if (element) element.srcObject = null;
      this.audioElements.delete(info.participant);
    } else if (entry) entry[info.what === 'screen' ? 'screen' : 'camera'] = null;
    if (entry && !this.audioElements.has(entry.id) && !entry.camera && !entry.screen) this.remotes.delete(entry.id);
    this.publishRemotes();
  }

  private publishRemotes() {
    this.publish({ remotes: [...this.remotes.values()].map((r) => ({ ...r })), others: this.audioElements.size });
  }

  private clearRemotes() {
    for (const element of this.audioElements.values()) element.srcObject = null;
    this.audioElements.clear();
    this.remotes.clear();
    for (const id of this.tracks.keys()) this.liveness.forget(id);
    this.tracks.clear();
    this.publishRemotes();
  }

  /** Every 500 ms: remote video liveness, the decrypt warning, and every 20th time the audio line. */
  private async sample() {
    const pc = this.pc;
    if (this.stopped || !pc) return;
    this.worker?.postMessage({ type: 'stats' });
    let entries;
    try {
      entries = entriesOf(await pc.getStats());
    } catch {
      return;
    }
    if (this.stopped) return;
    for (const track of this.liveness.sample(incomingVideoFrames(entries), Date.now())) this.showVideo(track);
    if (++this.samples % audioLogEvery === 0) {
      const line = audioLogLine(entries, this.audioMemory, document.visibilityState);
      if (line) this.log(line);
    }
  }

  private takeWorkerStats(m: { failures?: number; gotAudio?: number; gotVideo?: number }) {
    const now = Date.now();
    const failures = Number(m.failures) || 0;
    const decrypted = (Number(m.gotAudio) || 0) + (Number(m.gotVideo) || 0);
    if (failures > this.worked.failures) this.worked.lastDropAt = now;
    if (decrypted > this.worked.decrypted) this.worked.lastDecryptAt = now;
    this.worked.failures = failures;
    this.worked.decrypted = decrypted;
    const cantDecrypt = now - this.worked.lastDropAt < decryptWindowMs && now - this.worked.lastDecryptAt >= decryptWindowMs;
    if (cantDecrypt !== this.view.cantDecrypt && !this.stopped) this.publish({ cantDecrypt });
  }

  setMuted(on: boolean) {
    for (const track of this.microphone?.getAudioTracks() ?? []) track.enabled = !on;
    if (this.chain) this.chain.track.enabled = !on;
    this.publish({ muted: on });
  }

  /** Camera and screen actions run one at a time, so two quick clicks never capture twice. */
  private serial<T>(action: () => Promise<T>): Promise<T> {
    const run = this.mediaQueue.then(action);
    this.mediaQueue = run.catch(() => undefined);
    return run;
  }

  /** Takes a video track off its sender and stops it: a replaced track never lingers. */
  private async unsend(sender: RTCRtpSender | undefined, track: MediaStreamTrack | null) {
    await sender?.replaceTrack(null).catch(() => undefined);
    track?.stop();
  }

  setCamera(on: boolean): Promise<void> {
    return this.serial(async () => {
      if (on === this.view.camera || this.stopped) return;
      if (!on) {
        await this.unsend(this.senders?.camera, this.cameraTrack);
        this.cameraTrack = null;
        this.publish({ camera: false, self: null });
        return;
      }
      if (this.videoBlocked) throw new Error('call_codec_unsupported');
      let stream: MediaStream;
      try {
        stream = await navigator.mediaDevices.getUserMedia({ video: cameraConstraints(this.prefs()), audio: false });
      } catch (e) {
        this.log('camera refused: ' + String(e));
        throw new Error('call_camera_denied');
      }
      const track = stream.getVideoTracks()[0];
      if (this.stopped) {
        track?.stop();
        return;
      }
      this.cameraTrack = track;
      await this.senders?.camera.replaceTrack(track);
      this.publish({ camera: true, self: stream });
    });
  }

  setScreen(on: boolean, surface: ScreenSurface = 'monitor'): Promise<void> {
    return this.serial(async () => {
      if (on === this.view.screen || this.stopped) return;
      if (!on) {
        await this.unsend(this.senders?.screen, this.screenTrack);
        this.screenTrack = null;
        this.publish({ screen: false });
        return;
      }
      if (this.videoBlocked) throw new Error('call_codec_unsupported');
      const motion = this.prefs().screen_content === 'motion';
      let stream: MediaStream;
      try {
        stream = await navigator.mediaDevices.getDisplayMedia({ video: { displaySurface: surface, frameRate: { ideal: motion ? 30 : 15 } }, audio: false });
      } catch (e) {
        const text = String(e);
        this.log('screen sharing refused: ' + text);
        if (text.includes('NotAllowed') || text.includes('Abort')) return;
        throw new Error('call_screen_failed');
      }
      const track = stream.getVideoTracks()[0];
      if (this.stopped || !track) {
        track?.stop();
        return;
      }
      track.contentHint = motion ? 'motion' : 'detail';
      track.onended = () => {
        if (this.screenTrack === track) void this.setScreen(false);
      };
      this.screenTrack = track;
      await this.senders?.screen.replaceTrack(track);
      this.publish({ screen: true });
      this.log('screen sharing on (' + ((track.getSettings() as { displaySurface?: string }).displaySurface ?? '?') + ')');
    });
  }

  applyPrefs() {
    const prefs = this.prefs();
    for (const element of this.audioElements.values()) void routeAudioOutput(element, prefs);
    this.chain?.setEnabled(prefs.noise_suppression);
  }

  async stats(): Promise<CallStats> {
    if (!this.pc) return { streams: [] };
    const entries = entriesOf(await this.pc.getStats());
    return panelStats(entries, this.panelMemory, Date.now(), {
      incoming: (id) => this.tracks.get(id),
      screenTrackId: this.screenTrack?.id ?? null,
    });
  }

  async leave(): Promise<void> {
    if (this.stopped) return;
    this.stopped = true;
    if (this.participant) await NativeApi.callLeave(this.conversation, this.participant).catch(() => undefined);
    if (this.timer) clearInterval(this.timer);
    this.clearConnectionTimers();
    this.pc?.close();
    this.chain?.close();
    for (const track of [...(this.microphone?.getTracks() ?? []), this.cameraTrack, this.screenTrack]) track?.stop();
    this.worker?.terminate();
    for (const element of this.audioElements.values()) element.srcObject = null;
    this.audioElements.clear();
    this.remotes.clear();
    this.tracks.clear();
    this.log('left');
    this.publish({ status: 'ended', self: null, remotes: [], others: 0 });
  }
}
