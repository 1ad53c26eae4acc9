import type { Prefs } from '../app/bridge/prefs';

type MediaPrefs = Pick<Prefs, 'audio_input' | 'video_input' | 'echo_cancellation' | 'noise_suppression' | 'auto_gain' | 'video_quality'>;

function supportsVoiceIsolation(): boolean {
  try {
    const supported = navigator.mediaDevices?.getSupportedConstraints?.() as Record<string, boolean> | undefined;
    return supported?.voiceIsolation === true;
  } catch {
    return false;
  }
}

/** What the microphone is opened with, in calls and in the settings' test. */
export function microphoneConstraints(prefs: MediaPrefs): MediaTrackConstraints {
  const constraints: MediaTrackConstraints & { voiceIsolation?: boolean } = {
    echoCancellation: prefs.echo_cancellation,
    noiseSuppression: prefs.noise_suppression,
    autoGainControl: prefs.auto_gain,
  };
  if (prefs.audio_input) constraints.deviceId = { ideal: prefs.audio_input };
  if (supportsVoiceIsolation()) constraints.voiceIsolation = prefs.noise_suppression;
  return constraints;
}

/** What the camera is opened with, in calls and in the settings' preview. */
export function cameraConstraints(prefs: MediaPrefs): MediaTrackConstraints {
  const sd = prefs.video_quality === 'sd';
  const constraints: MediaTrackConstraints = {
    width: { ideal: sd ? 640 : 1280 },
    height: { ideal: sd ? 360 : 720 },
    frameRate: { ideal: 30, max: 30 },
  };
  if (prefs.video_input) constraints.deviceId = { ideal: prefs.video_input };
  return constraints;
}

type RoutedElement = HTMLMediaElement & { setSinkId?: (id: string) => Promise<void> };

/** Whether media elements can pick their output device here. */
export function canRouteOutput(): boolean {
  return typeof (HTMLMediaElement.prototype as RoutedElement).setSinkId === 'function';
}

/**
 * Volume and output device of a remote or test sound; a refused device switch
 * keeps the default. Resolves once the element plays on the chosen device, so
 * a short sound can wait for it and not start on the default.
 */
export async function routeAudioOutput(element: HTMLMediaElement, prefs: Pick<Prefs, 'output_volume' | 'audio_output'>): Promise<void> {
  const volume = Number(prefs.output_volume);
  element.volume = Number.isFinite(volume) ? Math.min(1, Math.max(0, volume / 100)) : 1;
  const routed = element as RoutedElement;
  if (typeof routed.setSinkId !== 'function' || !prefs.audio_output) return;
  try {
    await routed.setSinkId(prefs.audio_output);
  } catch {
    // An unknown device leaves the sound on the default output.
  }
}
