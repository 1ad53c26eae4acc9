import { beforeAll, describe, expect, it } from 'vitest';
import { ESLint } from 'eslint';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const eslint = new ESLint({ cwd: join(dirname(fileURLToPath(import.meta.url)), '..') });

async function rulesHit(code) {
  const [result] = await eslint.lintText(code, { filePath: 'src/probe.tsx' });
  return result.messages.map((m) => m.ruleId);
}

describe('lint rules', () => {
  // Loading the parser and plugins takes long on a busy machine; do it once first.
  beforeAll(() => eslint.lintText('', { filePath: 'src/probe.tsx' }), 120000);

  it.each([
    ['the markup property in JSX', 'export const A = (p: { t: string }) => <div dangerouslySetInnerHTML={{ __html: p.t }} />;', 'react/no-danger'],
    ['the markup property spread in', 'export const A = (p: { t: string }) => <div {...{ dangerouslySetInnerHTML: { __html: p.t } }} />;', 'no-restricted-syntax'],
    ['innerHTML', 'export function f(e: HTMLElement, t: string) { e.innerHTML = t; }', 'no-restricted-syntax'],
    ['insertAdjacentHTML', "export function f(e: HTMLElement, t: string) { e.insertAdjacentHTML('beforeend', t); }", 'no-restricted-syntax'],
    ['eval', 'export function f(t: string) { return eval(t); }', 'no-eval'],
  ])('refuse %s', async (_name, code, rule) => {
    expect(await rulesHit(code)).toContain(rule);
  });

  it('lets text through', async () => {
    expect(await rulesHit('export const A = (p: { t: string }) => <div>{p.t}</div>;')).toEqual([]);
  });
});
