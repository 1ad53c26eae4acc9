// The memory of a process tree, read from /proc: every process with its
// kind (the browser's --type=, a utility's sub-type), its PSS, private
// memory and RSS, and for one process its biggest mappings.
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';

function read(pid, file) {
  try {
    return readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return '';  // the process ended meanwhile
  }
}

// "Key:   123 kB" lines -> { Key: 123 } (kB).
function fields(text) {
  const found = {};
  for (const line of text.split('\n')) {
    const match = /^(\w+):\s+(\d+)/.exec(line);
    if (match) found[match[1]] = Number(match[2]);
  }
  return found;
}

// Every process by its parent.
function children() {
  const byParent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = read(name, 'stat');
    if (!stat) continue;
    const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!byParent.has(parent)) byParent.set(parent, []);
    byParent.get(parent).push({ pid: Number(name), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
  }
  return byParent;
}

// `pid` first, then every process under it; with `alone`, `pid` only.
export function descendants(pid, { alone = false } = {}) {
  const all = [{ pid, comm: read(pid, 'comm').trim() }];
  if (alone) return all;
  const byParent = children();
  for (let i = 0; i < all.length; ++i) all.push(...(byParent.get(all[i].pid) ?? []));
  return all;
}

// A browser's helper rewrites its command line as one string, so its
// arguments are split at spaces too (none of the ones read here has any).
function helperArguments(pid) {
  return read(pid, 'cmdline').split(/[\0 ]/).filter(Boolean);
}

// A process's arguments. The browser, too, may have set its title to them
// joined by spaces; each of its arguments after the binary starts with
// "--" and none has " --" inside, so they are split there.
export function commandLine(pid) {
  const args = read(pid, 'cmdline').split('\0').filter(Boolean);
  return args.length === 1 ? args[0].trim().split(/ (?=--)/) : args;
}

export function kindOf(pid, comm) {
  const args = helperArguments(pid);
  const value = (name) => args.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3);
  const type = value('type');
  if (!type) return comm;
  const sub = value('utility-sub-type');
  return [type, sub?.replace(/\.mojom\.\w+$/, ''), args.includes('--top-chrome-webui') ? 'webui' : ''].filter(Boolean).join(':');
}

// How many processes of `binary` run outside `except` (pids): other
// browsers on the machine share its pages, which lowers every tree's PSS.
export function othersOf(binary, except) {
  const skip = new Set(except);
  let count = 0;
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || skip.has(Number(name))) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) === binary) ++count;
    } catch {}
  }
  return count;
}

const mb = (kib) => Math.round(kib / 102.4) / 10;

// Each process of the tree under `pid` with its memory in MB.
export function treeMemory(pid, options) {
  return descendants(pid, options).map(({ pid: p, comm }) => {
    const rollup = fields(read(p, 'smaps_rollup'));
    return {
      pid: p,
      kind: kindOf(p, comm),
      pss: mb(rollup.Pss ?? 0),
      private: mb((rollup.Private_Clean ?? 0) + (rollup.Private_Dirty ?? 0)),
      rss: mb(rollup.Rss ?? 0),
      pss_anon: mb(rollup.Pss_Anon ?? 0),
      pss_file: mb(rollup.Pss_File ?? 0),
      pss_shmem: mb(rollup.Pss_Shmem ?? 0),
    };
  });
}

export const totalPss = (processes) => Math.round(processes.reduce((sum, p) => sum + p.pss, 0) * 10) / 10;

// The `count` biggest mappings of a process by PSS, those of one name
// (a file, an allocator's named region, "[anon]") added up.
export function biggestMappings(pid, count = 12) {
  const byName = new Map();
  let name = '';
  for (const line of read(pid, 'smaps').split('\n')) {
    const header = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (header) {
      name = header[1].trim() || '[anon]';
      // A shared memory file's name ends in its number; one row for all.
      name = name.replace(/^(\/memfd:[^ (]*|\/dev\/shm\/)\S*.*/, '$1*');
      continue;
    }
    const pss = /^Pss:\s+(\d+)/.exec(line);
    if (pss) byName.set(name, (byName.get(name) ?? 0) + Number(pss[1]));
  }
  return [...byName].sort((a, b) => b[1] - a[1]).slice(0, count).map(([n, kib]) => ({ name: n, pss: mb(kib) }));
}

// The tree as lines of text: one per process, biggest first, then the
// biggest mappings of its biggest renderer.
export function describeTree(title, processes) {
  const lines = [`${title}: ${totalPss(processes)} MB PSS in ${processes.length} processes`];
  lines.push('  kind                          pid      PSS  private     RSS  (PSS anon/file/shmem)');
  for (const p of [...processes].sort((a, b) => b.pss - a.pss)) {
    lines.push(`  ${p.kind.padEnd(28)} ${String(p.pid).padStart(7)} ${p.pss.toFixed(1).padStart(8)} ${p.private.toFixed(1).padStart(8)} ${p.rss.toFixed(1).padStart(7)}  (${p.pss_anon}/${p.pss_file}/${p.pss_shmem})`);
  }
  const renderer = processes.filter((p) => p.kind === 'renderer').sort((a, b) => b.pss - a.pss)[0];
  if (renderer) {
    lines.push(`  biggest mappings of renderer ${renderer.pid} (MB PSS):`);
    for (const m of biggestMappings(renderer.pid)) lines.push(`    ${m.pss.toFixed(1).padStart(7)}  ${m.name}`);
  }
  return lines.join('\n');
}
