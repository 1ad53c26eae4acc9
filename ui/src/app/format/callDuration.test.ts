import { describe, expect, it } from 'vitest';
import { callDurationText } from './callDuration';

describe('call duration', () => {
  it.each([
    [0, '0:00'],
    [-5000, '0:00'],
    [999, '0:00'],
    [247000, '4:07'],
    [3599999, '59:59'],
    [3600000, '1:00:00'],
    [3847000, '1:04:07'],
    [36000000, '10:00:00'],
  ])('%d ms is %s', (elapsed, text) => {
    expect(callDurationText(1_000_000, 1_000_000 + elapsed)).toBe(text);
  });
});
