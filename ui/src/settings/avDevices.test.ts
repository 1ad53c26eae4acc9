import { describe, expect, it } from 'vitest';
import { deviceChoices, groupDevices, meterLevel } from './avDevices';

const device = (kind: MediaDeviceKind, deviceId: string, label = '') => ({ kind, deviceId, label, groupId: '' }) as MediaDeviceInfo;

describe('device lists', () => {
  it('leaves out empty ids and the default alias, and numbers unnamed devices in the filtered list', () => {
    const list = [device('audioinput', 'default', 'Default'), device('audioinput', ''), device('audioinput', 'a1'), device('audioinput', 'a2', 'Desk mic'), device('audioinput', 'a3')];
    expect(deviceChoices(list, 'Microphone')).toEqual([
      { value: 'a1', label: 'Microphone 1' },
      { value: 'a2', label: 'Desk mic' },
      { value: 'a3', label: 'Microphone 3' },
    ]);
  });

  it('groups by kind and is named once any device has a label', () => {
    const grouped = groupDevices([device('audioinput', 'a'), device('audiooutput', 'o'), device('videoinput', 'v')]);
    expect([grouped.microphones.length, grouped.outputs.length, grouped.cameras.length, grouped.named]).toEqual([1, 1, 1, false]);
    expect(groupDevices([device('videoinput', 'v', 'Cam')]).named).toBe(true);
  });
});

describe('meter level', () => {
  it('is four times the RMS, at most 1', () => {
    expect(meterLevel(new Float32Array(1024).fill(0.1))).toBeCloseTo(0.4);
    expect(meterLevel(new Float32Array(1024).fill(-0.5))).toBe(1);
    expect(meterLevel(new Float32Array(1024))).toBe(0);
  });
});
