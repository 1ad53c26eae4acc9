// @vitest-environment node
import { beforeAll, describe, expect, it, vi } from 'vitest';

const rate = 48000;
const n = 128;

type Processor = { port: { onmessage: ((e: { data: unknown }) => void) | null }; process: (i: Float32Array[][], o: Float32Array[][]) => boolean };
let Registered: new () => Processor;

beforeAll(async () => {
  vi.stubGlobal('sampleRate', rate);
  vi.stubGlobal(
    'AudioWorkletProcessor',
    class {
      port = { onmessage: null };
    },
  );
  vi.stubGlobal('registerProcessor', (name: string, processor: new () => Processor) => {
    expect(name).toBe('vor-voice-gate');
    Registered = processor;
  });
  await import('./voiceGate.worklet');
});

/** Feeds `seconds` of a square wave of RMS `level` on every channel; answers the output gain of the last sample. */
function feed(gate: Processor, seconds: number, level: number, channels = 1, extra?: (ch: number) => number): number {
  let gain = 0;
  for (let b = 0; b < Math.round((seconds * rate) / n); b++) {
    const input = Array.from({ length: channels }, (_, ch) => Float32Array.from({ length: n }, (_, i) => (i % 2 ? -1 : 1) * (extra ? extra(ch) : level)));
    const output = [new Float32Array(n)];
    expect(gate.process([input], [output])).toBe(true);
    gain = output[0][n - 1] / input[0][n - 1];
  }
  return gain;
}

describe('voice gate', () => {
  it('never opens below the minimum level, falling towards 0.08 with the release time', () => {
    const gate = new Registered();
    const early = feed(gate, 0.5, 0.002);
    const later = feed(gate, 0.3, 0.002);
    expect(early).toBeLessThan(0.6);
    expect(later).toBeLessThan(early);
    expect(feed(gate, 2, 0.002)).toBeCloseTo(0.08, 3);
  });

  it('opens over a 2 s background of 0.01 only above twice it', () => {
    const gate = new Registered();
    feed(gate, 2.5, 0.01);
    expect(feed(gate, 0.1, 0.015)).toBeLessThan(0.1);
    expect(feed(gate, 0.05, 0.021)).toBeGreaterThan(0.99);
  });

  it('holds through a 0.3 s pause and starts closing within a 0.5 s one', () => {
    const gate = new Registered();
    feed(gate, 1, 0.0005);
    feed(gate, 0.2, 0.1);
    expect(feed(gate, 0.3, 0.0005)).toBeGreaterThan(0.999);
    feed(gate, 0.2, 0.1);
    expect(feed(gate, 0.5, 0.0005)).toBeLessThan(0.7);
  });

  it('passes the input unchanged once disabled through its port, and ignores other messages', () => {
    const gate = new Registered();
    feed(gate, 1, 0.001);
    gate.port.onmessage!({ data: { enabled: 'no' } });
    gate.port.onmessage!({ data: null });
    expect(feed(gate, 0.1, 0.001)).toBeLessThan(0.1);
    gate.port.onmessage!({ data: { enabled: false } });
    expect(feed(gate, 0.1, 0.001)).toBeCloseTo(1, 6);
  });

  it('measures the level over every channel and writes channel 0 to the mono output', () => {
    const gate = new Registered();
    feed(gate, 1, 0.0005);
    // Channel 0 alone (0.0035 RMS over two channels is 0.0025, under the minimum) would open it.
    const gain = feed(gate, 0.05, 0, 2, (ch) => (ch === 0 ? 0.0035 : 0));
    expect(gain).toBeLessThan(0.1);
    expect(feed(gate, 0.05, 0, 2, (ch) => (ch === 0 ? 0.004 : 0.004))).toBeGreaterThan(0.99);
  });

  it('ramps the gain linearly across a block and stays alive without input', () => {
    const gate = new Registered();
    feed(gate, 1, 0.0005);
    const input = [Float32Array.from({ length: n }, () => 0.5)];
    const output = [new Float32Array(n)];
    gate.process([input], [output]);
    const steps = Array.from({ length: n - 1 }, (_, i) => output[0][i + 1] - output[0][i]);
    expect(Math.max(...steps) - Math.min(...steps)).toBeLessThan(1e-6);
    expect(output[0][n - 1]).toBeGreaterThan(output[0][0]);
    expect(gate.process([], [output])).toBe(true);
    expect(gate.process([[]], [output])).toBe(true);
    expect(gate.process([input], [])).toBe(true);
  });
});
