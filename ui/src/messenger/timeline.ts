import type { ChatMessage } from './records';

export const groupingWindowMs = 300000;

/** Same calendar day in the computer's time zone. */
export function sameDay(a: number, b: number): boolean {
  const x = new Date(a);
  const y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}

export interface TimelineEntry {
  message: ChatMessage;
  newDay: boolean;
  grouped: boolean;
}

/** The entries from index from up to end; the message before them still decides the first one's grouping. */
export function timeline(messages: readonly ChatMessage[], from = 0, end = messages.length): TimelineEntry[] {
  return messages.slice(from, end).map((message, k) => {
    const i = from + k;
    const p = i > 0 ? messages[i - 1] : null;
    const newDay = !p || !sameDay(p.sent_at, message.sent_at);
    const grouped =
      !newDay && p!.sender_user === message.sender_user && message.sent_at - p!.sent_at < groupingWindowMs && p!.kind === message.kind;
    return { message, newDay, grouped };
  });
}

const locale = (lang: string) => (lang === 'fr' ? 'fr-FR' : 'en-US');

// A formatter costs far more to make than to use, and a long list uses one per row.
const formatters = new Map<string, Intl.DateTimeFormat>();
function formatter(lang: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = lang + JSON.stringify(options);
  let f = formatters.get(key);
  if (!f) formatters.set(key, (f = new Intl.DateTimeFormat(locale(lang), options)));
  return f;
}

const timeOptions: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit' };
const dayOptions: Intl.DateTimeFormatOptions = { weekday: 'long', day: 'numeric', month: 'long' };

/** hh:mm in the language's own clock: 12-hour in English, 24-hour in French. */
export function messageTime(lang: string, ms: number): string {
  return formatter(lang, timeOptions).format(new Date(ms));
}

/** The day separator's text: weekday, day and month, without the year. */
export function dayLabel(lang: string, ms: number): string {
  return formatter(lang, dayOptions).format(new Date(ms));
}

/**
 * Makes the list's formatters ahead of use: the page's first date format
 * loads the locale's data, a few hundred milliseconds in Chromium that
 * would otherwise delay the first conversation opened.
 */
export function prepareTimeFormats(lang: string) {
  formatter(lang, timeOptions);
  formatter(lang, dayOptions);
}
