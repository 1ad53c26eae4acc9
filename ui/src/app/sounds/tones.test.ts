import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RecordingContext } from '../../test/recordingAudioContext';
import { playToneLoop, ringbackPattern, ringPattern } from './tones';

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('AudioContext', RecordingContext);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const fundamentals = (hz: number[]) => RecordingContext.last.starts.filter((s) => hz.includes(s.hz));

describe('tone loop', () => {
  it('starts the ring 0.05 s ahead, repeats every 3 s scheduling at most 1 s ahead, and a stop at 1.5 s plays one pass', () => {
    const stop = playToneLoop(ringPattern);
    expect(fundamentals([659.25]).map((s) => s.at)).toEqual([0.05]);
    // Each note has its fundamental and its overtone at four times the frequency.
    expect(RecordingContext.last.starts).toHaveLength(12);
    expect(RecordingContext.last.starts.some((s) => s.hz === 659.25 * 4)).toBe(true);
    vi.advanceTimersByTime(1500);
    stop();
    expect(fundamentals([659.25])).toHaveLength(1);
    expect(RecordingContext.last.closed).toBe(true);
    vi.advanceTimersByTime(5000);
    expect(fundamentals([659.25])).toHaveLength(1);
  });

  it('keeps passes every 3 s while it runs, never more than 1 s ahead', () => {
    const stop = playToneLoop(ringPattern);
    vi.advanceTimersByTime(6500);
    const passes = fundamentals([659.25]).map((s) => s.at);
    expect(passes).toEqual([0.05, 3.05, 6.05]);
    stop();
  });

  it('plays the ring-back as two notes 0.32 s apart every 3.5 s', () => {
    const stop = playToneLoop(ringbackPattern, 0.12);
    vi.advanceTimersByTime(3000);
    expect(fundamentals([523.25, 783.99]).map((s) => [s.hz, +s.at.toFixed(2)])).toEqual([
      [523.25, 0.05],
      [783.99, 0.37],
      [523.25, 3.55],
      [783.99, 3.87],
    ]);
    stop();
  });

  it('answers a stop that does nothing without an audio context', () => {
    vi.stubGlobal('AudioContext', function () {
      throw new Error('no audio');
    });
    expect(() => playToneLoop(ringPattern)()).not.toThrow();
  });
});
