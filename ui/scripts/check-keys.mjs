// Checks the string tables: both languages hold the same keys in the same
// order, no text is empty, each key carries the same known placeholders in
// both, variants have their base key, both follow the shared typography and
// the French texts the French one, and every key the page's code names or
// builds from a value exists.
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

// Host names under the reserved example domains (the demo's server) look like keys.
const reservedHost = /\.(example|test|invalid|localhost)$/;

const placeholderList = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]);
const placeholders = (text) => placeholderList(text).sort().join(',');

// The names a text may carry in braces; anything else is a typo that would show as is.
const placeholderNames = new Set(
  'n time name title duration m s count total min date minutes days version when error device server host detail path max rp issuer account'.split(' '),
);
// The one key that is an English sentence: the native side reports that refusal by its text.
const sentenceKeys = new Set(['err.this device is already enrolled']);
const keyShape = /^[a-z][A-Za-z]*(\.[A-Za-z0-9_-]+)+$/;
// Suffixes that mark a variant of another key; the base key must exist or the variant is never shown.
const variantSuffixes = ['_one', '_linux', '_phone', '_fp', '_mac'];

// Typography both languages share.
export function sharedTypographyFaults(text) {
  const faults = [];
  if (text.includes('...')) faults.push('three dots instead of …');
  if (text.includes('->')) faults.push('-> instead of →');
  if (/\s--?\s/.test(text)) faults.push('hyphen instead of —');
  return faults;
}

export function frenchTypographyFaults(text) {
  const faults = [];
  if (/[^\s\u00a0(][:;?!](?!\/)/.test(text.replace(/\{\w+\}/g, 'x'))) faults.push('no space before : ; ? !');
  if (text.includes('"')) faults.push('straight quotes instead of « »');
  if (/'/.test(text)) faults.push("straight apostrophe instead of ’");
  if (/«(?!\s)|(?<!\s)»/.test(text)) faults.push('no space inside « »');
  if (/(?<!\p{L})(tu|toi|ton|ta|tes|te)(?!\p{L})/iu.test(text)) faults.push('informal register instead of « vous »');
  return faults.concat(sharedTypographyFaults(text));
}

/** Every fault of a pair of tables, without looking at the code. */
export function tableProblems(en, fr) {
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
    if (!keyShape.test(k) && !sentenceKeys.has(k)) problems.push(`${k}: not a dotted key`);
    const base = variantSuffixes.find((suffix) => k.endsWith(suffix));
    if (base && !(k.slice(0, -base.length) in en)) problems.push(`${k}: variant of a key the tables lack`);
    if (typeof en[k] !== 'string') continue;
    for (const name of placeholderList(en[k])) if (!placeholderNames.has(name)) problems.push(`${k}: unknown placeholder {${name}}`);
    if (k.endsWith('_one') && !/\{(n|count)\}/.test(en[k])) problems.push(`${k}: singular form without {n} or {count}`);
    if (k.endsWith('_linux') && /Windows/.test(en[k] + (fr[k] ?? ''))) problems.push(`${k}: Linux text names Windows`);
    if (/[«»]/.test(en[k])) problems.push(`en ${k}: guillemets in English`);
    for (const [lang, text] of [['en', en[k]], ['fr', fr[k] ?? '']]) {
      if ([...text.matchAll(/vorlith(?!:\/\/)/gi)].some((m) => m[0] !== 'Vorlith')) problems.push(`${lang} ${k}: the product is spelt Vorlith`);
    }
    for (const f of sharedTypographyFaults(en[k])) problems.push(`en ${k}: ${f}`);
    if (typeof fr[k] !== 'string') continue;
    if (placeholders(en[k]) !== placeholders(fr[k])) problems.push(`${k}: placeholders differ`);
    for (const f of frenchTypographyFaults(fr[k])) problems.push(`fr ${k}: ${f}`);
  }
  return problems;
}

// Families the page looks up by appending a value: every value it can meet needs its text.
const valueFamilies = [
  [['level.badge.', 'level.title.', 'level.desc.', 'account.policy.'], ['yubikey_only', 'fido2_any', 'fido2_or_windows_hello', 'password_totp']],
  [['setupsrv.next.'], ['fido2_any', 'fido2_or_windows_hello', 'password_totp']],
  [['protection.'], ['tpm-attested', 'tpm-attested-ek-unverified', 'tpm', 'software']],
  [['presence.choice.'], ['available', 'busy', 'dnd', 'away', 'invisible']],
  [['presence.state.'], ['available', 'busy', 'dnd', 'away', 'in_call', 'offline']],
  [['call.statsOut.', 'call.statsIn.'], ['voice', 'camera', 'screen']],
  [['call.statsLimit.'], ['cpu', 'bandwidth', 'other']],
  [['signin.blocked.'], ['no_security_key', 'no_password', 'no_totp']],
  [['level.badge.', 'level.title.', 'level.desc.'], ['yubikey_only', 'fido2_any', 'fido2_or_windows_hello', 'password_totp']],
  [['setupsrv.next.'], ['fido2_any', 'fido2_or_windows_hello', 'password_totp']],
  [['enroll.'], ['tunnel', 'key', 'attestation', 'certificate', 'done']],
  [['account.kind.'], ['yubikey', 'windows_hello', 'android_biometric', 'fido2']],
  [['kd.'], ['insert', 'working', 'touch', 'fingerprint', 'fingerprint_retry']],
  [['settings.'], ['profile', 'av', 'appearance', 'notifications', 'privacy', 'system', 'updates', 'about'].flatMap((s) => [s, s + '.desc'])],
];

export async function checkTables() {
  const en = await loadTable('app/i18n/en.ts', 'en');
  const fr = await loadTable('app/i18n/fr.ts', 'fr');
  const problems = tableProblems(en, fr);
  const enKeys = Object.keys(en);

  const areas = new Set(enKeys.map((k) => k.split('.')[0]));
  const used = new Map();
  const note = (key, where) => used.has(key) || used.set(key, where);
  for (const file of sourceFiles(src)) {
    if (file.includes(join('app', 'i18n', 'en.ts')) || file.includes(join('app', 'i18n', 'fr.ts'))) continue;
    const text = readFileSync(file, 'utf8');
    const where = relative(root, file);
    for (const m of text.matchAll(/(['"`])([a-z][A-Za-z]*\.[A-Za-z0-9_.]+)\1/g)) {
      if (areas.has(m[2].split('.')[0]) && !reservedHost.test(m[2])) note(m[2], where);
    }
    for (const m of text.matchAll(/phoneVariant\((['"])([^'"]+)\1\)/g)) note(m[2] + '_phone', where);
    for (const m of text.matchAll(/fingerprintVariant\((['"])([^'"]+)\1\)/g)) note(m[2] + '_fp', where);
  }
  // Keys the code builds from a value: every value of the family must have its text.
  const themeSource = readFileSync(join(src, 'app/root/theme.ts'), 'utf8');
  const themeIds = [...themeSource.match(/themeIds = \[([^\]]+)\]/)[1].matchAll(/'(\w+)'/g)].map((m) => m[1]);
  for (const id of themeIds) note('theme.' + id, 'theme.ts');
  for (const [prefixes, values] of valueFamilies) for (const p of prefixes) for (const v of values) note(p + v, 'the ' + p + ' family');
  for (const [key, file] of used) if (!(key in en)) problems.push(`${file} uses ${key}, which the tables lack`);
  return { problems, keys: enKeys.length, used: used.size };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const { problems, keys, used } = await checkTables();
  for (const p of problems) console.error('string tables: ' + p);
  console.log(`string tables: ${keys} keys in each language, ${used} named by the code or built from a value, ${problems.length} problems`);
  process.exit(problems.length ? 1 : 0);
}
