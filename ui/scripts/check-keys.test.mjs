import { describe, expect, it } from 'vitest';
import { checkTables, frenchTypographyFaults } from './check-keys.mjs';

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
  ])('French typography of %j', (text, faults) => {
    expect(frenchTypographyFaults(text)).toEqual(faults);
  });

  it('finds the shipped tables sound', async () => {
    const { problems, keys } = await checkTables();
    expect(problems).toEqual([]);
    expect(keys).toBeGreaterThan(100);
  });
});
