export type PagePlatform = 'android' | 'ios' | null;

export function detectPagePlatform(search: string, userAgent: string): PagePlatform {
  const param = new URLSearchParams(search).get('platform') ?? '';
  if (param.includes('android') || userAgent.includes('Android')) return 'android';
  if (param.includes('ios') || userAgent.includes('iPhone') || userAgent.includes('iPad')) return 'ios';
  return null;
}

/** Fixed when the page's script loads. */
export const pagePlatform: PagePlatform =
  typeof window === 'undefined' ? null : detectPagePlatform(window.location.search, window.navigator.userAgent);
export const isPhone = pagePlatform !== null;

/** Fingerprint wording on Android, the key unchanged elsewhere. */
export function fingerprintVariant(key: string, platform: PagePlatform = pagePlatform): string {
  return platform === 'android' ? key + '_fp' : key;
}

/** The "_phone" variant of a key on phones. */
export function phoneVariant(key: string, phone: boolean = isPhone): string {
  return phone ? key + '_phone' : key;
}
