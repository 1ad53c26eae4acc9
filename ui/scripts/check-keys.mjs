// Checks the string tables: both languages hold the same keys in the same
// order, no text is empty, each key carries the same placeholders in both,
// the French texts follow the French typography, and every key the page's
// code names exists.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const src = join(root, 'src');

async function loadTable(file, name) {
  const code = ts.transpileModule(readFileSync(join(src, file), 'utf8'), {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  }).outputText;
  const mod = await import('data:text/javascript,' + encodeURIComponent(code));
  return mod[name];
}

function sourceFiles(dir) {
  return readdirSync(dir).flatMap((entry) => {
    const path = join(dir, entry);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.(ts|tsx)$/.test(entry) && !/\.test\.tsx?$/.test(entry) ? [path] : [];
  });
}

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(',');

export function frenchTypographyFaults(text) {
  const faults = [];
  if (/[^\s\u00a0(][:;?!](?!\/)/.test(text.replace(/\{\w+\}/g, 'x'))) faults.push('no space before : ; ? !');
  if (text.includes('"')) faults.push('straight quotes instead of « »');
  if (/'/.test(text)) faults.push("straight apostrophe instead of ’");
  if (/«(?!\s)|(?<!\s)»/.test(text)) faults.push('no space inside « »');
  if (text.includes('...')) faults.push('three dots instead of …');
  return faults;
}

export async function checkTables() {
  const en = await loadTable('app/i18n/en.ts', 'en');
  const fr = await loadTable('app/i18n/fr.ts', 'fr');
  const problems = [];
  const enKeys = Object.keys(en);
  const frKeys = Object.keys(fr);
  for (const k of enKeys) if (!(k in fr)) problems.push(`fr lacks ${k}`);
  for (const k of frKeys) if (!(k in en)) problems.push(`en lacks ${k}`);
  if (problems.length === 0 && enKeys.join('\n') !== frKeys.join('\n')) problems.push('keys are not in the same order');
  for (const [lang, table] of [['en', en], ['fr', fr]]) {
    for (const [k, v] of Object.entries(table)) if (typeof v !== 'string' || v.trim() === '') problems.push(`${lang} ${k} is empty`);
  }
  for (const k of enKeys) {
    if (k in fr && placeholders(en[k]) !== placeholders(fr[k])) problems.push(`${k}: placeholders differ`);
    if (k in fr) for (const f of frenchTypographyFaults(fr[k])) problems.push(`fr ${k}: ${f}`);
  }

  const areas = new Set(enKeys.map((k) => k.split('.')[0]));
  const used = new Map();
  const note = (key, file) => used.has(key) || used.set(key, relative(root, file));
  for (const file of sourceFiles(src)) {
    if (file.includes(join('app', 'i18n', 'en.ts')) || file.includes(join('app', 'i18n', 'fr.ts'))) continue;
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/(['"`])([a-z][A-Za-z]*\.[A-Za-z0-9_.]+)\1/g)) if (areas.has(m[2].split('.')[0])) note(m[2], file);
    for (const m of text.matchAll(/phoneVariant\((['"])([^'"]+)\1\)/g)) note(m[2] + '_phone', file);
    for (const m of text.matchAll(/fingerprintVariant\((['"])([^'"]+)\1\)/g)) note(m[2] + '_fp', file);
  }
  // Keys the code builds from a value: every value of the family must have its text.
  const themeSource = readFileSync(join(src, 'app/root/theme.ts'), 'utf8');
  const themeIds = [...themeSource.match(/themeIds = \[([^\]]+)\]/)[1].matchAll(/'(\w+)'/g)].map((m) => m[1]);
  for (const id of themeIds) note('theme.' + id, 'theme.ts');
  for (const status of ['insert', 'working', 'touch', 'fingerprint', 'fingerprint_retry']) note('kd.' + status, 'SecurityKeyDialog.tsx');
  for (const [key, file] of used) if (!(key in en)) problems.push(`${file} uses ${key}, which the tables lack`);
  return { problems, keys: enKeys.length, used: used.size };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const { problems, keys, used } = await checkTables();
  for (const p of problems) console.error('string tables: ' + p);
  console.log(`string tables: ${keys} keys in each language, ${used} used by the code, ${problems.length} problems`);
  process.exit(problems.length ? 1 : 0);
}
