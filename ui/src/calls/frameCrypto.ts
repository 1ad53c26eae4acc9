// End-to-end encryption of call media, one encoded frame at a time. The
// worker entry (frameWorker.ts) only wires streams and messages to this.
//
// An encrypted frame of a plaintext of n bytes, h of them kept in clear:
//
//   | clear header (h) | AES-256-GCM ciphertext + tag (n-h+16) | IV (12) | slot (1) | 0x56 |
//
// The IV is 8 random bytes drawn once per worker followed by a 32-bit frame
// counter. One key serves every member and every call of a group epoch, so
// the random part must be wide enough that two workers never meet.

export const frameMarker = 0x56;
const tagLength = 16;
const ivLength = 12;
const trailerLength = ivLength + 2;
export const frameOverhead = tagLength + trailerLength;
const randomIvBytes = 8;
const counterLimit = 2 ** 32;
export const replayWindow = 1024;
export const oldKeyLifetimeMs = 30_000;
const maxKeys = 4;

export type FrameKind = 'audio' | 'key' | 'delta';
export type Bytes = Uint8Array<ArrayBuffer>;

const clearLength: Record<FrameKind, number> = { audio: 1, key: 10, delta: 3 };

/** Encoded audio frames have no `type`; video frames say whether they are key frames. */
export function frameKind(frame: { type?: unknown }): FrameKind {
  if (!('type' in frame) || frame.type === undefined) return 'audio';
  return frame.type === 'key' ? 'key' : 'delta';
}

export interface FrameCounters {
  sentAudio: number;
  sentVideo: number;
  sentKey: number;
  gotAudio: number;
  gotVideo: number;
  gotKey: number;
  noKey: number;
  failures: number;
}

export type WorkerReport = { type: 'drop'; why: string; count: number } | { type: 'log'; line: string };

export type Decrypted = { data: Bytes } | { drop: string };

interface HeldKey {
  epoch: number;
  key: CryptoKey;
  /** When this key stops decrypting; null while it is the newest. */
  expiresAt: number | null;
}

/** The replay window of one sender under one key: the newest counter seen and a bitmap behind it. */
interface SeenCounters {
  top: number;
  bits: Uint8Array;
}

export interface FrameCryptoOptions {
  subtle?: SubtleCrypto;
  random?: (bytes: Bytes) => Bytes;
  now?: () => number;
  report?: (message: WorkerReport) => void;
  /** Where the frame counter starts (tests of the wrap). */
  firstCounter?: number;
}

export function isDropReported(count: number): boolean {
  return count <= 3 || count % 500 === 0;
}

function hex(bytes: Uint8Array): string {
  let out = '';
  for (const b of bytes) out += b.toString(16).padStart(2, '0');
  return out;
}

export class FrameCrypto {
  readonly counters: FrameCounters = { sentAudio: 0, sentVideo: 0, sentKey: 0, gotAudio: 0, gotVideo: 0, gotKey: 0, noKey: 0, failures: 0 };
  private readonly subtle: SubtleCrypto;
  private readonly now: () => number;
  private readonly report: (message: WorkerReport) => void;
  private readonly ivPrefix: Bytes;
  private counter: number;
  private exhausted = false;
  private readonly keys = new Map<number, HeldKey>();
  private sendSlot = -1;
  private sendEpoch = -1;
  private keyQueue: Promise<void> = Promise.resolve();
  private readonly seen = new Map<string, SeenCounters>();

  constructor(options: FrameCryptoOptions = {}) {
    this.subtle = options.subtle ?? crypto.subtle;
    this.now = options.now ?? Date.now;
    this.report = options.report ?? (() => undefined);
    const random = options.random ?? ((b: Bytes) => crypto.getRandomValues(b));
    this.ivPrefix = random(new Uint8Array(randomIvBytes));
    this.counter = options.firstCounter ?? 0;
  }

  /** The epoch whose key sends, -1 before the first key. */
  get sendingEpoch(): number {
    return this.sendEpoch;
  }

  /** The epochs currently held, in insertion order. */
  heldEpochs(): number[] {
    this.forgetExpired();
    return [...this.keys.values()].map((k) => k.epoch);
  }

  /**
   * Imports a key; keys are taken one at a time in the order they came, so a
   * slow import never lets an older key overtake a newer one. The buffer is
   * zeroed once imported (or refused).
   */
  setKey(epoch: number, raw: Bytes): Promise<void> {
    const next = this.keyQueue.then(() => this.importKey(epoch, raw));
    this.keyQueue = next.catch(() => undefined);
    return next;
  }

  private async importKey(epoch: number, raw: Bytes): Promise<void> {
    let key: CryptoKey;
    try {
      if (!Number.isSafeInteger(epoch) || epoch < 0) throw new Error('epoch is not a non-negative integer');
      if (raw.length !== 32) throw new Error(`key of ${raw.length} bytes`);
      key = await this.subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
    } catch (e) {
      this.report({ type: 'log', line: 'key refused: ' + (e instanceof Error ? e.message : String(e)) });
      return;
    } finally {
      raw.fill(0);
    }
    const slot = epoch % 256;
    const now = this.now();
    const newest = epoch > this.sendEpoch;
    for (const [s, held] of this.keys) {
      if (s === slot) continue;
      if (newest && held.expiresAt === null) held.expiresAt = now + oldKeyLifetimeMs;
    }
    // An epoch older than the sending one still decrypts for a while, but never sends again.
    this.keys.set(slot, { epoch, key, expiresAt: newest ? null : now + oldKeyLifetimeMs });
    for (const k of [...this.seen.keys()]) if (k.startsWith(slot + ':')) this.seen.delete(k);
    if (newest) {
      this.sendSlot = slot;
      this.sendEpoch = epoch;
    }
    for (const s of this.keys.keys()) {
      if (this.keys.size <= maxKeys) break;
      if (s !== slot && s !== this.sendSlot) this.keys.delete(s);
    }
  }

  private forgetExpired() {
    const now = this.now();
    for (const [slot, held] of this.keys) if (held.expiresAt !== null && held.expiresAt <= now) this.keys.delete(slot);
  }

  /** The encrypted form of a frame, or null when it must not be sent. */
  async encrypt(data: Bytes, kind: FrameKind): Promise<Bytes | null> {
    const held = this.keys.get(this.sendSlot);
    if (!held || held.epoch !== this.sendEpoch) {
      this.counters.noKey++;
      return null;
    }
    if (this.counter >= counterLimit) {
      if (!this.exhausted) {
        this.exhausted = true;
        this.report({ type: 'log', line: 'frame counter exhausted: sending stopped' });
      }
      return null;
    }
    if (kind === 'audio') this.counters.sentAudio++;
    else this.counters.sentVideo++;
    if (kind === 'key') this.counters.sentKey++;
    const h = Math.min(clearLength[kind], data.length);
    const iv = new Uint8Array(ivLength);
    iv.set(this.ivPrefix);
    new DataView(iv.buffer).setUint32(randomIvBytes, this.counter);
    // Taken before the await: streams of this worker never share a counter.
    this.counter++;
    const slot = this.sendSlot;
    const sealed = new Uint8Array(
      await this.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: data.subarray(0, h) }, held.key, data.subarray(h)),
    );
    const out = new Uint8Array(h + sealed.length + trailerLength);
    out.set(data.subarray(0, h));
    out.set(sealed, h);
    out.set(iv, h + sealed.length);
    out[out.length - 2] = slot;
    out[out.length - 1] = frameMarker;
    return out;
  }

  /** The plaintext of a received frame, or why it was dropped. */
  async decrypt(data: Bytes, kind: FrameKind): Promise<Decrypted> {
    // An empty frame carries nothing to decrypt and counts as neither decrypted nor dropped.
    if (data.length === 0) return { data };
    const verdict = await this.open(data, kind);
    if ('drop' in verdict) {
      const count = ++this.counters.failures;
      if (isDropReported(count)) this.report({ type: 'drop', why: verdict.drop, count });
      return verdict;
    }
    if (kind === 'audio') this.counters.gotAudio++;
    else this.counters.gotVideo++;
    if (kind === 'key') this.counters.gotKey++;
    return verdict;
  }

  private async open(data: Bytes, kind: FrameKind): Promise<Decrypted> {
    const length = data.length;
    // The sender keeps min(kind, n) bytes in clear, so anything shorter than the overhead was never encrypted.
    if (length < frameOverhead || data[length - 1] !== frameMarker) return { drop: `not encrypted (${length} bytes)` };
    const slot = data[length - 2];
    this.forgetExpired();
    const held = this.keys.get(slot);
    if (!held) return { drop: 'no key for epoch ' + slot };
    const h = Math.min(clearLength[kind], length - frameOverhead);
    const iv = data.slice(length - trailerLength, length - 2);
    const sender = slot + ':' + hex(iv.subarray(0, randomIvBytes));
    const counter = new DataView(iv.buffer).getUint32(randomIvBytes);
    if (this.wasSeen(sender, counter)) return { drop: 'replayed' };
    let plain: ArrayBuffer;
    try {
      plain = await this.subtle.decrypt({ name: 'AES-GCM', iv, additionalData: data.subarray(0, h) }, held.key, data.subarray(h, length - trailerLength));
    } catch {
      return { drop: 'authentication failed' };
    }
    // Marked only once authentic: forged frames must not use up the window.
    if (this.wasSeen(sender, counter)) return { drop: 'replayed' };
    this.markSeen(sender, counter);
    const out = new Uint8Array(h + plain.byteLength);
    out.set(data.subarray(0, h));
    out.set(new Uint8Array(plain), h);
    return { data: out };
  }

  private wasSeen(sender: string, counter: number): boolean {
    const window = this.seen.get(sender);
    if (!window || counter > window.top) return false;
    const behind = window.top - counter;
    if (behind >= replayWindow) return true;
    return (window.bits[counter % replayWindow >> 3] & (1 << (counter & 7))) !== 0;
  }

  private markSeen(sender: string, counter: number) {
    let window = this.seen.get(sender);
    if (!window) {
      window = { top: counter, bits: new Uint8Array(replayWindow / 8) };
      this.seen.set(sender, window);
    } else if (counter > window.top) {
      // Clear the bits of the counters the window moves past.
      const steps = Math.min(counter - window.top, replayWindow);
      for (let i = 1; i <= steps; i++) {
        const c = window.top + i;
        window.bits[c % replayWindow >> 3] &= ~(1 << (c & 7));
      }
      window.top = counter;
    }
    window.bits[counter % replayWindow >> 3] |= 1 << (counter & 7);
  }
}

