export interface Prefs {
  theme: string;
  language: string;
  notifications: boolean;
  notification_preview: boolean;
  sounds: boolean;
  start_at_login: boolean;
  minimize_to_tray: boolean;
  compact_mode: boolean;
  audio_input: string;
  audio_output: string;
  video_input: string;
  echo_cancellation: boolean;
  noise_suppression: boolean;
  auto_gain: boolean;
  output_volume: number;
  video_quality: string;
  mirror_self: boolean;
  screen_content: string;
  [other: string]: unknown;
}

export const prefDefaults: Readonly<Prefs> = Object.freeze({
  theme: '',
  language: '',
  notifications: true,
  notification_preview: false,
  sounds: true,
  start_at_login: false,
  minimize_to_tray: true,
  compact_mode: false,
  audio_input: '',
  audio_output: '',
  video_input: '',
  echo_cancellation: true,
  noise_suppression: true,
  auto_gain: true,
  output_volume: 100,
  video_quality: 'hd',
  mirror_self: true,
  screen_content: 'detail',
});

export const prefsStorageKey = 'vorlith.prefs';

/** Defaults overlaid with every key of the answer; anything but an object gives the defaults. */
export function mergePrefs(answer: unknown): Prefs {
  if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) return { ...prefDefaults };
  return { ...prefDefaults, ...(answer as Record<string, unknown>) };
}

export function readStoredPrefs(storage: Pick<Storage, 'getItem'> | undefined): Prefs {
  try {
    const text = storage?.getItem(prefsStorageKey) ?? '{}';
    return mergePrefs(JSON.parse(text));
  } catch {
    return { ...prefDefaults };
  }
}

export function writeStoredPrefs(storage: Pick<Storage, 'setItem'> | undefined, prefs: Prefs): void {
  try {
    storage?.setItem(prefsStorageKey, JSON.stringify(prefs));
  } catch {
    // A full or blocked storage only loses the demo's preferences.
  }
}
