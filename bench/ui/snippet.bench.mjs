// The page's share of a message search: the excerpts of 50 hits whose bodies
// are 20,000 characters long, the word deep inside. Printed, never asserted.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import { createRequire } from 'node:module';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');
const ts = createRequire(join(ui, 'package.json'))('typescript');
const source = readFileSync(join(ui, 'src', 'messenger', 'searchSnippet.ts'), 'utf8');
const code = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText;
const { snippetPieces } = await import('data:text/javascript,' + encodeURIComponent(code));

const filler = 'Le quai numéro quatre reçoit la grue après l’inspection; ';
const body = (i) => {
  let text = '';
  while (text.length < 20000) text += filler;
  const at = 15000 + i * 50;
  return text.slice(0, at) + ' Café ' + text.slice(at, 19994);
};
const bodies = Array.from({ length: 50 }, (_, i) => body(i));

const runs = [];
for (let run = 0; run < 40; run++) {
  const start = performance.now();
  for (const text of bodies) snippetPieces(text, 'café quai');
  runs.push(performance.now() - start);
}
runs.sort((a, b) => a - b);
const median = runs[runs.length >> 1];
console.log(`SearchSnippet, 50 hits of 20,000 characters: median ${median.toFixed(2)} ms, best ${runs[0].toFixed(2)} ms (target 5 ms, ratio ${(median / 5).toFixed(2)})`);
