// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { FrameCrypto, frameKind, type Bytes, type WorkerReport } from './frameCrypto';
import { pipeFrames } from './framePipe';

const keyOf = (fill: number) => new Uint8Array(32).fill(fill);

function engine(options: ConstructorParameters<typeof FrameCrypto>[0] = {}) {
  const reports: WorkerReport[] = [];
  const e = new FrameCrypto({ report: (r) => reports.push(r), ...options });
  return { e, reports };
}

async function keyed(epoch = 1, fill = 7, options: ConstructorParameters<typeof FrameCrypto>[0] = {}) {
  const made = engine(options);
  await made.e.setKey(epoch, keyOf(fill));
  return made;
}

function streamOf<T>(items: T[]): ReadableStream<T> {
  return new ReadableStream({
    start(controller) {
      for (const item of items) controller.enqueue(item);
      controller.close();
    },
  });
}

const bytes = (n: number, start = 0) => Uint8Array.from({ length: n }, (_, i) => (start + i) & 0xff);

describe('frame format', () => {
  it('keeps 1 clear byte of a 100-byte audio frame and adds 30 bytes', async () => {
    const { e } = await keyed(1);
    const plain = bytes(100);
    const sealed = (await e.encrypt(plain, 'audio'))!;
    expect(sealed.length).toBe(130);
    expect(sealed[0]).toBe(plain[0]);
    expect(sealed[1]).not.toBe(plain[1]);
    expect(sealed[128]).toBe(1);
    expect(sealed[129]).toBe(0x56);
  });

  it('counts frames 0 then 1 in the IV across streams, under a per-worker random prefix', async () => {
    const { e } = await keyed(1);
    const [a, b] = await Promise.all([e.encrypt(bytes(20), 'audio'), e.encrypt(bytes(20), 'delta')]);
    const counterOf = (f: Uint8Array) => new DataView(f.buffer).getUint32(f.length - 6);
    expect(counterOf(a!)).toBe(0);
    expect(counterOf(b!)).toBe(1);
    expect(a!.subarray(a!.length - 14, a!.length - 6)).toEqual(b!.subarray(b!.length - 14, b!.length - 6));
    const other = await keyed(1);
    const c = (await other.e.encrypt(bytes(20), 'audio'))!;
    // 64 random bits per worker: salt and the counter's high word.
    expect(c.subarray(c.length - 14, c.length - 6)).not.toEqual(a!.subarray(a!.length - 14, a!.length - 6));
  });

  it('keeps 10 clear bytes of a key frame and 3 of a delta frame, and round-trips every kind', async () => {
    const { e } = await keyed(3);
    for (const [kind, clear] of [['key', 10], ['delta', 3], ['audio', 1]] as const) {
      const plain = bytes(50, 9);
      const sealed = (await e.encrypt(plain, kind))!;
      expect(sealed.subarray(0, clear)).toEqual(plain.subarray(0, clear));
      expect(sealed.subarray(clear, plain.length)).not.toEqual(plain.subarray(clear));
      expect(await e.decrypt(sealed, kind)).toEqual({ data: plain });
    }
    expect(e.counters).toMatchObject({ sentAudio: 1, sentVideo: 2, sentKey: 1, gotAudio: 1, gotVideo: 2, gotKey: 1, failures: 0 });
  });

  it('tells frame kinds by their type', () => {
    expect([frameKind({}), frameKind({ type: 'key' }), frameKind({ type: 'delta' }), frameKind({ type: 'empty' })]).toEqual(['audio', 'key', 'delta', 'delta']);
  });

  it('sends nothing before a key, and never in clear', async () => {
    const { e } = engine();
    expect(await e.encrypt(bytes(40), 'audio')).toBeNull();
    expect(e.counters.noKey).toBe(1);
  });

  it('round-trips frames shorter than their clear header, which the receiver reads by the same rule', async () => {
    const { e } = await keyed(1);
    for (const n of [0, 1, 2]) {
      const sealed = (await e.encrypt(bytes(n), 'key'))!;
      expect(sealed.length).toBe(n + 30);
      expect(await e.decrypt(sealed, 'key')).toEqual({ data: bytes(n) });
    }
  });
});

describe('keys', () => {
  it('puts epoch 256 in slot 0, replacing epoch 0', async () => {
    const { e } = await keyed(0, 1);
    const old = (await e.encrypt(bytes(40), 'audio'))!;
    await e.setKey(256, keyOf(2));
    expect(e.heldEpochs()).toEqual([256]);
    const fresh = (await e.encrypt(bytes(40), 'audio'))!;
    expect(fresh[fresh.length - 2]).toBe(0);
    expect(await e.decrypt(old, 'audio')).toEqual({ drop: 'authentication failed' });
  });

  it('keeps the newest four keys and sends with the newest', async () => {
    const { e } = engine();
    for (const epoch of [1, 2, 3, 4, 5]) await e.setKey(epoch, keyOf(epoch));
    expect(e.heldEpochs()).toEqual([2, 3, 4, 5]);
    expect(e.sendingEpoch).toBe(5);
  });

  it('takes keys in order even when an earlier import is slower, and never moves the send epoch back', async () => {
    const subtle = crypto.subtle;
    let first = true;
    const slow: SubtleCrypto = Object.create(subtle, {
      importKey: {
        value: async (...args: Parameters<SubtleCrypto['importKey']>) => {
          if (first) {
            first = false;
            await new Promise((r) => setTimeout(r, 30));
          }
          return (subtle.importKey as (...a: unknown[]) => Promise<CryptoKey>)(...args);
        },
      },
    });
    const { e } = engine({ subtle: slow });
    await Promise.all([e.setKey(4, keyOf(4)), e.setKey(5, keyOf(5))]);
    expect(e.sendingEpoch).toBe(5);
    await e.setKey(3, keyOf(3));
    expect(e.sendingEpoch).toBe(5);
    expect(e.heldEpochs()).toEqual([4, 5, 3]);
  });

  it('zeroes the key buffer once imported, and refuses bad keys keeping the held one', async () => {
    const { e, reports } = await keyed(2);
    const raw = keyOf(9);
    await e.setKey(3, raw);
    expect(raw.every((b) => b === 0)).toBe(true);
    for (const [epoch, key] of [[4, new Uint8Array(16).fill(1)], [-1, keyOf(1)], [1.5, keyOf(1)], [Number.NaN, keyOf(1)]] as const) {
      await e.setKey(epoch, key);
      expect(key.every((b) => b === 0)).toBe(true);
    }
    expect(e.sendingEpoch).toBe(3);
    expect(reports.filter((r) => r.type === 'log')).toHaveLength(4);
    expect(JSON.stringify(reports)).not.toContain('9,9');
  });

  it('lets an older key decrypt for 30 s after a newer key arrives', async () => {
    let now = 1000;
    const sender = await keyed(1, 1);
    const { e } = await keyed(1, 1, { now: () => now });
    const frame = async () => (await sender.e.encrypt(bytes(40), 'audio'))!;
    await e.setKey(2, keyOf(2));
    now += 29_000;
    expect(await e.decrypt(await frame(), 'audio')).toHaveProperty('data');
    now += 1_000;
    expect(await e.decrypt(await frame(), 'audio')).toEqual({ drop: 'no key for epoch 1' });
    expect(e.heldEpochs()).toEqual([2]);
  });
});

describe('received frames', () => {
  it('drops bad frames with their exact reason', async () => {
    const sender = await keyed(1);
    const { e } = await keyed(1);
    const good = (await sender.e.encrypt(bytes(60), 'delta'))!;
    const flipped = (at: number) => {
      const f = good.slice();
      f[at] ^= 1;
      return f;
    };
    const withMarker = (n: number) => {
      const f = bytes(n);
      f[n - 1] = 0x56;
      return f;
    };
    const unknownSlot = good.slice();
    unknownSlot[unknownSlot.length - 2] = 9;
    const cases: [string, Bytes, string][] = [
      ['1 byte', withMarker(1), 'not encrypted (1 bytes)'],
      ['14 bytes', withMarker(14), 'not encrypted (14 bytes)'],
      ['15 bytes', withMarker(15), 'not encrypted (15 bytes)'],
      ['29 bytes', withMarker(29), 'not encrypted (29 bytes)'],
      ['30 bytes under an unknown slot', withMarker(30), 'no key for epoch 28'],
      ['a wrong marker', flipped(good.length - 1), 'not encrypted (90 bytes)'],
      ['an unknown slot', unknownSlot, 'no key for epoch 9'],
      ['a flipped header byte', flipped(1), 'authentication failed'],
      ['a flipped ciphertext byte', flipped(10), 'authentication failed'],
      ['a flipped tag byte', flipped(good.length - 15), 'authentication failed'],
      ['a flipped IV byte', flipped(good.length - 8), 'authentication failed'],
    ];
    for (const [name, frame, why] of cases) expect(await e.decrypt(frame, 'delta'), name).toEqual({ drop: why });
    const noise30 = withMarker(30);
    noise30[28] = 1;
    expect(await e.decrypt(noise30, 'delta')).toEqual({ drop: 'authentication failed' });
    expect(await e.decrypt(new Uint8Array(0), 'delta')).toEqual({ data: new Uint8Array(0) });
    expect(e.counters.gotVideo).toBe(0);
    expect(await e.decrypt(good, 'delta')).toHaveProperty('data');
  });

  it('drops repeats and frames older than the 1024-frame window as replayed', async () => {
    const sender = await keyed(1);
    const { e } = await keyed(1);
    const frames: Bytes[] = [];
    for (let i = 0; i < 1100; i++) frames.push((await sender.e.encrypt(bytes(20), 'audio'))!);
    expect(await e.decrypt(frames[5], 'audio')).toHaveProperty('data');
    expect(await e.decrypt(frames[5], 'audio')).toEqual({ drop: 'replayed' });
    expect(await e.decrypt(frames[3], 'audio')).toHaveProperty('data');
    expect(await e.decrypt(frames[1050], 'audio')).toHaveProperty('data');
    expect(await e.decrypt(frames[20], 'audio')).toEqual({ drop: 'replayed' });
    expect(await e.decrypt(frames[40], 'audio')).toHaveProperty('data');
    expect(await e.decrypt(frames[40], 'audio')).toEqual({ drop: 'replayed' });
    // Another sender's counters are a window of their own.
    const second = await keyed(1);
    expect(await e.decrypt((await second.e.encrypt(bytes(20), 'audio'))!, 'audio')).toHaveProperty('data');
  });

  it('reports drops at counts 1, 2, 3 and every 500', async () => {
    const { e, reports } = await keyed(1);
    const junk = bytes(5);
    for (let i = 0; i < 1000; i++) await e.decrypt(junk, 'audio');
    expect(reports.map((r) => r.type === 'drop' && r.count)).toEqual([1, 2, 3, 500, 1000]);
    expect(reports[0]).toEqual({ type: 'drop', why: 'not encrypted (5 bytes)', count: 1 });
    expect(e.counters.failures).toBe(1000);
  });
});

describe('sending limits', () => {
  it('stops sending with one log line before the counter wraps', async () => {
    const { e, reports } = await keyed(1, 7, { firstCounter: 2 ** 32 - 2 });
    expect(await e.encrypt(bytes(10), 'audio')).not.toBeNull();
    expect(await e.encrypt(bytes(10), 'audio')).not.toBeNull();
    expect(await e.encrypt(bytes(10), 'audio')).toBeNull();
    expect(await e.encrypt(bytes(10), 'audio')).toBeNull();
    expect(reports).toEqual([{ type: 'log', line: 'frame counter exhausted: sending stopped' }]);
  });
});

describe('pipes', () => {
  it('encrypts and decrypts through streams, leaving dropped frames out, and swallows a broken pipe', async () => {
    const { e } = await keyed(1);
    const frames = [{ data: bytes(40).buffer as ArrayBuffer }, { data: bytes(30).buffer as ArrayBuffer, type: 'key' }];
    const sent: { data: ArrayBuffer; type?: string }[] = [];
    await pipeFrames(e, 'send', streamOf(frames), new WritableStream({ write: (f) => void sent.push(f) }));
    expect(sent.map((f) => f.data.byteLength)).toEqual([70, 60]);
    const got: { data: ArrayBuffer }[] = [];
    const incoming = [...sent, { data: bytes(12).buffer as ArrayBuffer }];
    await pipeFrames(e, 'receive', streamOf(incoming), new WritableStream({ write: (f) => void got.push(f) }));
    expect(got.map((f) => new Uint8Array(f.data))).toEqual([bytes(40), bytes(30)]);
    const broken = new WritableStream({ write: () => Promise.reject(new Error('gone')) });
    await expect(pipeFrames(e, 'send', streamOf([{ data: bytes(5).buffer as ArrayBuffer }]), broken)).resolves.toBeUndefined();
  });
});
