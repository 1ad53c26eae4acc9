export interface DeviceLists {
  microphones: MediaDeviceInfo[];
  outputs: MediaDeviceInfo[];
  cameras: MediaDeviceInfo[];
  /** The web view gives labels only once the page may use a device. */
  named: boolean;
}

export const noDevices: DeviceLists = { microphones: [], outputs: [], cameras: [], named: false };

export function groupDevices(devices: readonly MediaDeviceInfo[]): DeviceLists {
  return {
    microphones: devices.filter((d) => d.kind === 'audioinput'),
    outputs: devices.filter((d) => d.kind === 'audiooutput'),
    cameras: devices.filter((d) => d.kind === 'videoinput'),
    named: devices.some((d) => Boolean(d.label)),
  };
}

export async function readDevices(): Promise<DeviceLists> {
  try {
    return groupDevices(await navigator.mediaDevices.enumerateDevices());
  } catch {
    return noDevices;
  }
}

/**
 * A select's choices after the system default: real devices only (the
 * "default" alias would list one device twice), an unnamed one as the
 * card's noun and its place in the list.
 */
export function deviceChoices(devices: readonly MediaDeviceInfo[], noun: string): { value: string; label: string }[] {
  return devices
    .filter((d) => d.deviceId !== '' && d.deviceId !== 'default')
    .map((d, i) => ({ value: d.deviceId, label: d.label || `${noun} ${i + 1}` }));
}

/** The meter's level for a block of samples: four times the RMS, at most 1. */
export function meterLevel(samples: Float32Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (const s of samples) sum += s * s;
  return Math.min(1, 4 * Math.sqrt(sum / samples.length));
}
