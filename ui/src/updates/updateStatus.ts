// The updater's status as the page reads it, and the pure rules of the
// banner and the settings section.
import { asObject, flag, text, textOrNull } from '../app/records/fields';

export interface UpdateOffer {
  version: string;
  severity: string;
  notes: string;
}

export interface UpdateStatus {
  supported: boolean;
  installed: string;
  policy: string;
  status: string;
  available: UpdateOffer | null;
  error: string | null;
  last_check: number | null;
  auto_at: number | null;
}

function timeOrNull(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/** Any value from the native side as a status, with defaults for what is missing or malformed. */
export function readUpdateStatus(value: unknown): UpdateStatus {
  const o = asObject(value);
  const offer = o.available === null || o.available === undefined ? null : asObject(o.available);
  return {
    supported: flag(o.supported),
    installed: text(o.installed),
    policy: text(o.policy),
    status: text(o.status),
    available: offer ? { version: text(offer.version), severity: text(offer.severity), notes: text(offer.notes) } : null,
    error: textOrNull(o.error),
    last_check: timeOrNull(o.last_check),
    auto_at: timeOrNull(o.auto_at),
  };
}

export const isUrgent = (offer: UpdateOffer) => offer.severity !== 'normal';

/** Hour and minute on today's date, else the weekday's name with them. */
export function formatUpdateTime(ms: number, lang: string, now: Date = new Date()): string {
  const date = new Date(ms);
  const locale = lang === 'fr' ? 'fr-FR' : 'en-US';
  const sameDay = date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate();
  const options: Intl.DateTimeFormatOptions = sameDay ? { hour: '2-digit', minute: '2-digit' } : { weekday: 'long', hour: '2-digit', minute: '2-digit' };
  return new Intl.DateTimeFormat(locale, options).format(date);
}

type Translate = (key: string, params?: Record<string, string | number>) => string;

export interface BannerView {
  urgent: boolean;
  text: string;
  /** The button's label, or null without a button (policy "it"). */
  button: string | null;
  spinning: boolean;
}

/** What the banner shows, or null when it shows nothing. */
export function bannerView(status: UpdateStatus | null, busy: boolean, phone: boolean, t: Translate, lang: string, now?: Date): BannerView | null {
  if (!status || !status.supported || !status.available) return null;
  const offer = status.available;
  const failed = status.status === 'failed';
  const urgent = isUrgent(offer) || failed;
  const installing = status.status === 'installing' || busy;
  let line: string;
  if (installing) {
    line = t(phone ? 'upd.installingPhone' : 'upd.installing', { version: offer.version });
  } else {
    if (failed && status.error !== null) line = t('upd.failed', { version: offer.version, error: status.error });
    else line = t(isUrgent(offer) ? 'upd.availableSecurity' : 'upd.available', { version: offer.version });
    if (status.policy === 'it') line += ' ' + t('upd.it');
    else if (status.auto_at !== null && !failed) line += ' ' + t('upd.auto', { when: formatUpdateTime(status.auto_at, lang, now) });
  }
  const button = status.policy === 'it' ? null : failed ? t('upd.retry') : t(phone ? 'upd.installPhone' : 'upd.install');
  return { urgent, text: line, button, spinning: installing };
}

/** The settings section's status line; empty when there is nothing to say. */
export function sectionStatusLine(status: UpdateStatus | null, checking: boolean, t: Translate): string {
  if (!status || !status.supported) return '';
  if (status.status === 'checking' || checking) return t('upd.checking');
  const failedWith = status.status === 'failed' && status.error !== null;
  if (failedWith && status.available) return t('upd.failed', { version: status.available.version, error: status.error! });
  if (failedWith) return t('upd.checkFailed', { error: status.error! });
  if (status.status === 'up_to_date') return t('upd.upToDate');
  return '';
}

/** The section's hint beside its install button. */
export function offerHint(status: UpdateStatus, t: Translate, lang: string, now?: Date): string {
  if (status.auto_at === null || status.status === 'failed') return '';
  return t('upd.auto', { when: formatUpdateTime(status.auto_at, lang, now) });
}

