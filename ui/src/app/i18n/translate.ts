export type Dict = Readonly<Record<string, string>>;
export type Params = Readonly<Record<string, string | number>>;
export type Translate = (key: string, params?: Params) => string;

export const languages = ['en', 'fr'] as const;
export type Language = (typeof languages)[number];
export const languageNames: Record<Language, string> = { en: 'English', fr: 'Français' };

export function isLanguage(value: unknown): value is Language {
  return typeof value === 'string' && (languages as readonly string[]).includes(value);
}

/** Replaces each {name}, in the order the params list them; literal, unknown names stay. */
export function fillPlaceholders(text: string, params?: Params): string {
  if (!params) return text;
  let out = text;
  for (const [name, value] of Object.entries(params)) out = out.split('{' + name + '}').join(String(value));
  return out;
}

/** The count a text's grammatical number follows: its `n`, else its `count`. */
function countOf(params?: Params): number | null {
  const value = params?.n ?? params?.count;
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/**
 * Text of a key in the active table, else English, else the key itself. On
 * Linux a key with a "_linux" variant (texts that name another system's
 * services) uses that variant. A count that the language calls singular
 * (1 in English; 0 and 1 in French) picks the key's "_one" text when there is one.
 */
export function makeTranslate(active: Dict, english: Dict, platform: string | null, lang = 'en'): Translate {
  const has = (key: string) => Object.hasOwn(active, key) || Object.hasOwn(english, key);
  const lookup = (key: string) => (Object.hasOwn(active, key) ? active[key] : Object.hasOwn(english, key) ? english[key] : key);
  const plurals = new Intl.PluralRules(lang === 'fr' ? 'fr-FR' : 'en-GB');
  return (key, params) => {
    let chosen = platform === 'linux' && has(key + '_linux') ? key + '_linux' : key;
    const count = countOf(params);
    if (count !== null && plurals.select(count) === 'one' && has(chosen + '_one')) chosen += '_one';
    return fillPlaceholders(lookup(chosen), params);
  };
}

export function formatDate(lang: string, value: string | Date | null | undefined, withTime = true): string {
  if (value === null || value === undefined || value === '') return '—';
  const date = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(date.getTime()) || date.getFullYear() < 2000) return '—';
  const locale = lang === 'fr' ? 'fr-FR' : 'en-GB';
  return new Intl.DateTimeFormat(locale, withTime ? { dateStyle: 'medium', timeStyle: 'short' } : { dateStyle: 'medium' }).format(date);
}
