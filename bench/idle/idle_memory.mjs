// Idle memory of the program signed in: the demo user of the local
// organisation enrolls and signs in as a person does, the bot sends
// MESSAGES messages (10 000 by default) into their direct conversation, and
// once the last one is shown in it and the program has been idle for a while
// (IDLE_SECONDS, 30 by default), the memory of its processes is read from
// /proc: the native process's VmRSS, and the PSS of it and of its browser's
// whole tree, each process shown with its kind. Then, as the reference in
// the same run, the browser alone with the same flags on a blank page after
// the same idle time. Other browsers on the machine share pages with both,
// which lowers their PSS (by up to 100 MB each here): how many processes
// they had is given with each figure.
//
//   node bench/idle/idle_memory.mjs OUT.json   (VORLITH_E2E, VORLITH_LOCAL_ORG set)
//
// OUT.json has the benchmark program's JSON form, for scripts/bench-report.
import { spawn } from 'node:child_process';
import { mkdtempSync, readlinkSync, rmSync, writeFileSync, renameSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Instance, startLocalOrg, waitFor } from '../../tests/e2e/lib.mjs';
import { commandLine, describeTree, descendants, othersOf, totalPss, treeMemory } from './process_tree.mjs';

const messages = Number(process.env.MESSAGES ?? 10000);
const idleSeconds = Number(process.env.IDLE_SECONDS ?? 30);
const out = process.argv[2];

// The program's process under the instance and its browser's whole tree.
// The harness's own processes (the session bus's mock services, started
// before the program took that process over) are left out.
function memoryOf(instance) {
  const native = descendants(instance.child.pid).find((p) => p.comm === 'vorlith_e2e' || p.comm === 'vorlith');
  if (!native) throw new Error('the program\'s process is not under its instance');
  const browser = descendants(native.pid).slice(1).find((p) => {
    const args = commandLine(p.pid);
    return args.some((a) => a.startsWith('--user-data-dir=')) && !args.some((a) => a.startsWith('--type='));
  });
  if (!browser) throw new Error('the program\'s browser is not under it');
  const tree = [...treeMemory(native.pid, { alone: true }), ...treeMemory(browser.pid)];
  const harness = treeMemory(native.pid).filter((p) => !tree.some((t) => t.pid === p.pid));
  const others = othersOf(readlinkSync(`/proc/${browser.pid}/exe`), tree.map((p) => p.pid));
  return {
    summary: { native_VmRSS_MB: tree[0].rss, native_PSS_MB: tree[0].pss, tree_PSS_MB: totalPss(tree), processes: tree.length,
      other_browser_processes: others },
    tree,
    harness,
    browserFlags: commandLine(browser.pid),
  };
}

// The reference: the browser with the program's flags on a blank page, with
// a profile and a display of its own, after the same idle time.
async function chromiumAlone([binary, ...flags]) {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'idle-reference-'));
  const display = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1440x900x24'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let browser;
  try {
    const number = await new Promise((resolve, reject) => {
      let text = '';
      display.stdio[3].on('data', (chunk) => { text += chunk; if (text.includes('\n')) resolve(text.trim()); });
      display.once('exit', () => reject(new Error('Xvfb ended before it named its display')));
    });
    const args = flags.map((a) => (a.startsWith('--user-data-dir=') ? `--user-data-dir=${profile}` : a === '--no-startup-window' ? '--app=about:blank' : a));
    // fds 3 and 4: the debugging pipe, as the program's browser has.
    browser = spawn(binary, args, { env: { ...process.env, DISPLAY: `:${number}` }, stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
    await waitFor('the reference\'s page', () => treeMemory(browser.pid).some((p) => p.kind === 'renderer'), 60000);
    await sleep(idleSeconds * 1000);
    const tree = treeMemory(browser.pid);
    const others = othersOf(readlinkSync(`/proc/${browser.pid}/exe`), tree.map((p) => p.pid));
    console.log(describeTree('Chromium alone, same flags, a blank page', tree));
    console.log(`other browser processes on the machine: ${others}`);
    return { tree, others };
  } finally {
    browser?.kill('SIGKILL');
    display.kill('SIGKILL');
    rmSync(profile, { recursive: true, force: true });
  }
}

const brief = (tree) => tree.map(({ kind, pss, private: own }) => ({ kind, pss, private: own }));

const org = await startLocalOrg();
const a = new Instance('idle');
try {
  await a.start([org.link]);
  await a.click('Enroll this device');
  await a.waitText('Welcome back', { timeoutMs: 60000 });
  await a.fill('Password', org.password);
  await a.click('Continue');
  await a.fill('6-digit code', await org.totp());
  await a.click('Sign in');
  await a.waitText('Write me anything', { timeoutMs: 60000 });

  const started = Date.now();
  const conversation = org.conversations.direct;
  for (let i = 1; i <= messages; ++i) {
    await org.control('POST', `/messaging/bots/${org.bot.device_id}/send`, {
      conversation, payload: { type: 'text', body: `idle-${i}` },
    });
  }
  const last = `idle-${messages}`;
  await waitFor(`"${last}" shown`, () => a.page('main', `page.has(${JSON.stringify(last)})`), 600000);
  const seeded = (Date.now() - started) / 1000;
  // Their conversation open, as a person reading them would have it.
  await a.click('Robin');
  await a.waitPage('the last message in the open conversation', 'main',
    `document.querySelector('[role=log]')?.innerText.includes(${JSON.stringify(last)})`, 120000);
  await sleep(idleSeconds * 1000);
  const memory = memoryOf(a);
  a.screenshot('idle');
  console.log(`idle memory at ${messages} messages (seeded in ${seeded.toFixed(0)} s): ${JSON.stringify(memory.summary)}`);
  console.log(describeTree('the program\'s tree', memory.tree));
  console.log(`not counted (the harness's): ${memory.harness.map((p) => `${p.kind} ${p.pss} MB`).join(', ') || 'none'}`);
  console.log(`other browser processes on the machine: ${memory.summary.other_browser_processes}`);
  // Ended first, so that the two trees share no pages.
  await a.kill();
  const { tree: alone, others: aloneOthers } = await chromiumAlone(memory.browserFlags);
  console.log(`load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  if (out) {
    const entry = {
      name: `IdleSignedIn/${messages}`, run_type: 'iteration', ...memory.summary, tree: brief(memory.tree),
      chromium_alone_PSS_MB: totalPss(alone), chromium_alone_processes: alone.length,
      chromium_alone_other_browser_processes: aloneOthers, chromium_alone_tree: brief(alone),
    };
    writeFileSync(`${out}.tmp`, JSON.stringify({ benchmarks: [entry] }, null, 2));
    renameSync(`${out}.tmp`, out);
  }
} finally {
  if (a.child && a.child.exitCode === null && process.exitCode) console.log(a.log);
  await a.kill();
  await org.stop();
}
