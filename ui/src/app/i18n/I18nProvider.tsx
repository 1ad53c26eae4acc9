import { createContext, useContext, useMemo, type ReactNode } from 'react';
import { formatDate, makeTranslate, type Dict, type Translate } from './translate';

export interface I18n {
  lang: string;
  t: Translate;
  formatDate: (value: string | Date | null | undefined, withTime?: boolean) => string;
}

const I18nContext = createContext<I18n | null>(null);

export function I18nProvider(props: {
  lang: string;
  dicts: Readonly<Record<string, Dict>>;
  platform?: string | null;
  children: ReactNode;
}) {
  const { lang, dicts, platform = null, children } = props;
  const t = useMemo(() => makeTranslate(dicts[lang] ?? dicts.en, dicts.en, platform, lang), [lang, dicts, platform]);
  const value = useMemo<I18n>(() => ({ lang, t, formatDate: (v, withTime) => formatDate(lang, v, withTime) }), [lang, t]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  const value = useContext(I18nContext);
  if (!value) throw new Error('useI18n outside I18nProvider');
  return value;
}
