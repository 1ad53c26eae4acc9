import { isLanguage } from '../i18n/translate';
import type { Prefs } from '../bridge/prefs';

export const themeIds = ['blackdark', 'midnight', 'light', 'pearl'] as const;
export type ThemeId = (typeof themeIds)[number];

export const themeInfo: Record<ThemeId, { dark: boolean; swatches: [string, string, string] }> = {
  blackdark: { dark: true, swatches: ['#0A0B0D', '#181B20', '#2F7BFF'] },
  midnight: { dark: true, swatches: ['#0D1320', '#1B2537', '#3D86FF'] },
  light: { dark: false, swatches: ['#F5F6F8', '#FFFFFF', '#1F5FD6'] },
  pearl: { dark: false, swatches: ['#F3F1EC', '#FBFAF7', '#1F5FD6'] },
};

/** The theme itself when dark, else the default dark one: for surfaces dark in every theme. */
export function darkThemeOf(theme: ThemeId): ThemeId {
  return themeInfo[theme].dark ? theme : 'blackdark';
}

export function isTheme(value: unknown): value is ThemeId {
  return typeof value === 'string' && (themeIds as readonly string[]).includes(value);
}

export interface DocumentLook {
  theme: ThemeId;
  lang: 'en' | 'fr';
  density: 'compact' | 'comfortable';
}

export function documentLook(prefs: Pick<Prefs, 'theme' | 'language' | 'compact_mode'>): DocumentLook {
  return {
    theme: isTheme(prefs.theme) ? prefs.theme : 'blackdark',
    lang: isLanguage(prefs.language) ? prefs.language : 'en',
    density: prefs.compact_mode === true ? 'compact' : 'comfortable',
  };
}

export function applyTheme(theme: ThemeId, root: HTMLElement = document.documentElement): void {
  root.setAttribute('data-theme', theme);
}

export function applyLook(look: DocumentLook, root: HTMLElement = document.documentElement): void {
  applyTheme(look.theme, root);
  root.setAttribute('lang', look.lang);
  root.setAttribute('data-density', look.density);
}
