import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RecordingContext } from '../../test/recordingAudioContext';
import { playMessagePing } from './ping';

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('AudioContext', RecordingContext);
});
afterEach(() => {
  RecordingContext.startDelayMs = 0;
  vi.runAllTimers();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('message ping', () => {
  it('plays two notes 0.12 s apart and closes its audio context once they have ended', () => {
    playMessagePing();
    const audio = RecordingContext.last;
    expect(audio.starts.map((s) => [s.hz, s.at])).toEqual([
      [880, 0],
      [1318.5, 0.12],
    ]);
    vi.advanceTimersByTime(510);
    expect(audio.closed).toBe(false);
    vi.advanceTimersByTime(20);
    expect(audio.closed).toBe(true);
  });

  it('keeps the context of a ping that is still sounding for the next, and opens a new one after it closed', () => {
    playMessagePing();
    const first = RecordingContext.last;
    vi.advanceTimersByTime(400);
    playMessagePing();
    expect(RecordingContext.last).toBe(first);
    expect(first.starts).toHaveLength(4);
    vi.advanceTimersByTime(500);
    expect(first.closed).toBe(false);
    vi.advanceTimersByTime(300);
    expect(first.closed).toBe(true);
    playMessagePing();
    expect(RecordingContext.last).not.toBe(first);
    expect(RecordingContext.last.starts).toHaveLength(2);
  });

  it('closes by the audio clock: a device that starts late still plays both notes whole', () => {
    RecordingContext.startDelayMs = 300;
    playMessagePing();
    const audio = RecordingContext.last;
    vi.advanceTimersByTime(810);
    expect(audio.closed).toBe(false);
    vi.advanceTimersByTime(20);
    expect(audio.closed).toBe(true);
  });

  it('does nothing without an audio interface', () => {
    vi.stubGlobal('AudioContext', function () {
      throw new Error('no audio');
    });
    expect(() => playMessagePing()).not.toThrow();
  });
});
