import { describe, expect, it } from 'vitest';
import { checkTables, frenchTypographyFaults, sharedTypographyFaults, tableProblems } from './check-keys.mjs';

describe('string table check', () => {
  it.each([
    ['Annulé.', []],
    ['Détail : {detail}', []],
    ['Détail: {detail}', ['no space before : ; ? !']],
    ['vorlith://enroll/', []],
    ['Cliquez sur "OK"', ['straight quotes instead of « »']],
    ['«OK»', ['no space inside « »']],
    ['« OK »', []],
    ["l'enrôlement", ["straight apostrophe instead of ’"]],
    ['Connexion...', ['three dots instead of …']],
    ['Vous êtes connecté.', []],
    ['Tu es connecté.', ['informal register instead of « vous »']],
    ['Choisis ton code PIN.', ['informal register instead of « vous »']],
  ])('French typography of %j', (text, faults) => {
    expect(frenchTypographyFaults(text)).toEqual(faults);
  });

  it.each([
    ['Settings → Security', []],
    ['Settings -> Security', ['-> instead of →']],
    ['Your server only - never a third party.', ['hyphen instead of —']],
    ['lower-case letters, e-mail', []],
    ['Checking...', ['three dots instead of …']],
  ])('shared typography of %j', (text, faults) => {
    expect(sharedTypographyFaults(text)).toEqual(faults);
  });

  const en = { 'a.left': '{n} left', 'a.left_one': '{n} left', 'a.win': 'Windows', 'a.win_linux': 'Linux' };
  const fr = { 'a.left': '{n} restants', 'a.left_one': '{n} restant', 'a.win': 'Windows', 'a.win_linux': 'Linux' };
  it.each([
    ['sound tables', {}, {}, []],
    ['a key only in English', { 'a.more': 'More' }, {}, ['fr lacks a.more']],
    ['a key only in French', {}, { 'a.more': 'Plus' }, ['en lacks a.more']],
    ['an empty French text', {}, { 'a.win': ' ' }, ['fr a.win is empty']],
    ['placeholders that differ', {}, { 'a.left': '{count} restants' }, ['a.left: placeholders differ']],
    ['a misspelt placeholder', { 'a.win': '{nmae}' }, { 'a.win': '{nmae}' }, ['a.win: unknown placeholder {nmae}']],
    ['a variant without its base', { 'a.lost_linux': 'Linux' }, { 'a.lost_linux': 'Linux' }, ['a.lost_linux: variant of a key the tables lack']],
    ['a singular form without a count', { 'a.win_one': 'One' }, { 'a.win_one': 'Un' }, ['a.win_one: singular form without {n} or {count}']],
    ['a Linux text naming Windows', { 'a.win_linux': 'Windows Hello' }, {}, ['a.win_linux: Linux text names Windows']],
    ['a key that is not dotted', { Settings: 'Settings' }, { Settings: 'Paramètres' }, ['Settings: not a dotted key']],
    ['guillemets in English', { 'a.win': '« Windows »' }, {}, ['en a.win: guillemets in English']],
    ['the product misspelt', {}, { 'a.win': 'Ouvrez VORLITH' }, ['fr a.win: the product is spelt Vorlith']],
    ['the link scheme in lower case', { 'a.win': 'Starts with vorlith://enroll/' }, {}, []],
  ])('%s', (_name, enChange, frChange, problems) => {
    expect(tableProblems({ ...en, ...enChange }, { ...fr, ...frChange })).toEqual(problems);
  });

  it('wants both tables in one order', () => {
    const { 'a.left': left, ...rest } = fr;
    expect(tableProblems(en, { ...rest, 'a.left': left })).toEqual(['keys are not in the same order']);
  });

  it('finds the shipped tables sound', async () => {
    const { problems, keys } = await checkTables();
    expect(problems).toEqual([]);
    expect(keys).toBeGreaterThan(600);
  });
});
