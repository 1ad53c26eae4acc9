import type { Translate } from '../app/i18n/translate';

export const expiryChoices: readonly (number | null)[] = [null, 3600, 86400, 604800];

const dayMs = 86400000;
const hourMs = 3600000;

/** A lifetime in seconds as the composer offers it. */
export function expiryLabel(t: Translate, seconds: number): string {
  if (seconds >= 86400) {
    const days = Math.floor(seconds / 86400 + 0.5);
    return days === 1 ? t('eph.day') : t('eph.days', { n: days });
  }
  return t('eph.hours', { n: Math.floor(seconds / 3600 + 0.5) });
}

/** What is left before a message disappears, rounded up. */
export function countdownText(t: Translate, expiresAt: number, now: number): string {
  const remaining = Math.max(0, expiresAt - now);
  if (remaining >= dayMs) return t('eph.leftDays', { n: Math.ceil(remaining / dayMs) });
  if (remaining >= hourMs) return t('eph.leftHours', { n: Math.ceil(remaining / hourMs) });
  return t('eph.leftMinutes', { n: Math.max(1, Math.ceil(remaining / 60000)) });
}
