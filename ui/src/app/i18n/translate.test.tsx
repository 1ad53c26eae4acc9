import { describe, expect, it } from 'vitest';
import { render, screen } from '@testing-library/react';
import { fillPlaceholders, formatDate, isLanguage, makeTranslate } from './translate';
import { I18nProvider, useI18n } from './I18nProvider';
import { dicts } from './tables';

const en = { 'a.read': 'Read by {count} of {total}', 'a.twice': '{n} and {n}', 'a.only': 'English only', 'a.win': 'Windows', 'a.win_linux': 'Linux' };
const fr = { 'a.read': 'Lu par {count} sur {total}', 'a.twice': '{n} et {n}', 'a.win': 'Windows', 'a.win_linux': 'Linux (fr)' };

describe('translation', () => {
  const t = makeTranslate(fr, en, null);
  it.each([
    ['active language', 'a.read', undefined, 'Lu par {count} sur {total}'],
    ['placeholders filled', 'a.read', { count: 2, total: 5 }, 'Lu par 2 sur 5'],
    ['a parameter used twice', 'a.twice', { n: 3 }, '3 et 3'],
    ['a parameter the text does not name', 'a.twice', { m: 1 }, '{n} et {n}'],
    ['English when French lacks the key', 'a.only', undefined, 'English only'],
    ['the key when neither has it', 'a.none', { n: 1 }, 'a.none'],
  ])('%s', (_name, key, params, expected) => {
    expect(t(key, params)).toBe(expected);
  });

  it('replaces in the order the params list them', () => {
    expect(fillPlaceholders('{a}', { a: '{b}', b: 'B' })).toBe('B');
    expect(fillPlaceholders('{b}', { a: 'A', b: '{a}' })).toBe('{a}');
  });

  it('picks the Linux variant only on Linux', () => {
    expect(makeTranslate(fr, en, 'linux')('a.win')).toBe('Linux (fr)');
    expect(makeTranslate(fr, en, 'windows')('a.win')).toBe('Windows');
  });

  const tables = {
    en: { 'k.left': '{n} attempts left', 'k.left_one': '{n} attempt left', 'k.read': '{count} unread' },
    fr: { 'k.left': 'Encore {n} essais', 'k.left_one': 'Encore {n} essai', 'k.read': '{count} non lus' },
  };
  it.each([
    ['en', 0, '0 attempts left'],
    ['en', 1, '1 attempt left'],
    ['en', 2, '2 attempts left'],
    ['fr', 0, 'Encore 0 essai'],
    ['fr', 1, 'Encore 1 essai'],
    ['fr', 2, 'Encore 2 essais'],
  ])('plural form in %s for %j', (lang, n, expected) => {
    expect(makeTranslate(tables[lang as 'en' | 'fr'], tables.en, null, lang)('k.left', { n })).toBe(expected);
  });

  it('uses the count parameter too, and the plain text without a singular form', () => {
    expect(makeTranslate(tables.en, tables.en, null, 'en')('k.read', { count: 1 })).toBe('1 unread');
    expect(makeTranslate(tables.en, tables.en, null, 'en')('k.left', { n: 1, m: 2 })).toBe('1 attempt left');
  });

  it.each([
    ['en', true],
    ['fr', true],
    ['', false],
    ['de', false],
    ['EN', false],
    [null, false],
  ])('isLanguage(%j)', (value, expected) => {
    expect(isLanguage(value)).toBe(expected);
  });
});

describe('formatDate', () => {
  it.each([
    ['en', null, true, '—'],
    ['en', '', true, '—'],
    ['en', 'not a date', true, '—'],
    ['en', '1999-06-01T12:00:00Z', true, '—'],
    ['en', '2026-06-01T12:05:00Z', true, '1 Jun 2026, 12:05'],
    ['en', '2026-06-01T12:05:00Z', false, '1 Jun 2026'],
    ['fr', '2026-06-01T12:05:00Z', true, '1 juin 2026, 12:05'],
    ['fr', new Date('2026-11-01T08:00:00Z'), false, '1 nov. 2026'],
  ])('%s %j withTime %j', (lang, value, withTime, expected) => {
    expect(formatDate(lang, value as string | Date | null, withTime)).toBe(expected);
  });
});

describe('I18nProvider', () => {
  function Probe() {
    const { lang, t } = useI18n();
    return <p>{lang + ':' + t('a.read', { count: 1, total: 2 })}</p>;
  }
  it('provides the active language and its texts', () => {
    render(
      <I18nProvider lang="fr" dicts={{ en, fr }}>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByText('fr:Lu par 1 sur 2')).toBeInTheDocument();
  });
  it('refuses to work outside a provider', () => {
    expect(() => render(<Probe />)).toThrow('useI18n outside I18nProvider');
  });
});

describe('the shipped tables', () => {
  const translate = (lang: 'en' | 'fr', platform: string | null) => makeTranslate(dicts[lang], dicts.en, platform, lang);
  it.each([
    ['fr', null, 'welcome.title', undefined, 'Connectez ce poste à votre organisation'],
    ['en', null, 'welcome.linkHint', undefined, 'Starts with vorlith://enroll/ — valid once, for a limited time.'],
    ['fr', null, 'welcome.linkHint', undefined, 'Commence par vorlith://enroll/ — valable une fois, pour une durée limitée.'],
    ['en', null, 'key.subtitle', undefined, 'Insert your YubiKey, enter its PIN in the Windows dialog, then touch it.'],
    ['en', 'linux', 'key.subtitle', undefined, 'Insert your YubiKey, enter its PIN when Vorlith asks for it, then touch it.'],
    ['fr', 'linux', 'setup.touch', undefined, 'Saisissez le code PIN de la clé quand Vorlith vous le demande, puis touchez-la.'],
    ['fr', null, 'chat.members', { n: 1 }, '1 membre'],
    ['en', null, 'chat.members', { n: 0 }, '0 members'],
    ['fr', null, 'call.incomingChannel', { name: 'Mira', title: 'ops' }, 'Mira a lancé un appel dans #ops'],
  ] as const)('%s on %s: %s', (lang, platform, key, params, expected) => {
    expect(translate(lang, platform)(key, params)).toBe(expected);
  });
});
