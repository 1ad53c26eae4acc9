// The page's share of a message search: the excerpts of 50 hits whose bodies
// are 20,000 characters long, the word deep inside. Printed, never asserted.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import { createRequire } from 'node:module';
import { loadavg } from 'node:os';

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

// Wall time, and the process's CPU time (this thread's work plus the collector's and compiler's), which a busy
// machine distorts far less. The query's word first appears deep in each body; a second query adds a word found
// near the start.
function measure(query) {
  const runs = [];
  const cpu = [];
  for (let run = 0; run < 40; run++) {
    const start = performance.now();
    const startCpu = process.cpuUsage();
    for (const text of bodies) snippetPieces(text, query);
    const used = process.cpuUsage(startCpu);
    runs.push(performance.now() - start);
    cpu.push((used.user + used.system) / 1000);
  }
  runs.sort((a, b) => a - b);
  cpu.sort((a, b) => a - b);
  const median = runs[runs.length >> 1];
  const medianCpu = cpu[cpu.length >> 1];
  console.log(
    `SearchSnippet, 50 hits of 20,000 characters, "${query}": median ${median.toFixed(2)} ms, best ${runs[0].toFixed(2)} ms, CPU median ${medianCpu.toFixed(2)} ms ` +
      `(target 5 ms, ratio ${(median / 5).toFixed(2)}, on CPU ${(medianCpu / 5).toFixed(2)}; load ${loadavg()[0].toFixed(0)})`,
  );
}
measure('café');
measure('café quai');
