// Idle memory of the program signed in: the demo user of the local
// organisation enrolls and signs in as a person does, the bot sends
// MESSAGES messages (10 000 by default) into their direct conversation, and
// once the last one is shown in it and the program has been idle for a while
// (IDLE_SECONDS, 30 by default), the
// memory of its processes is read from /proc: the native process's VmRSS,
// and the PSS of it and every process under it (the browser's).
//
//   node bench/idle/idle_memory.mjs OUT.json   (VORLITH_E2E, VORLITH_LOCAL_ORG set)
//
// OUT.json has the benchmark program's JSON form, for scripts/bench-report.
import { readdirSync, readFileSync, writeFileSync, renameSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { Instance, startLocalOrg, waitFor } from '../../tests/e2e/lib.mjs';

const messages = Number(process.env.MESSAGES ?? 10000);
const idleSeconds = Number(process.env.IDLE_SECONDS ?? 30);
const out = process.argv[2];

function statusField(pid, file, key) {
  try {
    const line = readFileSync(`/proc/${pid}/${file}`, 'utf8').split('\n').find((l) => l.startsWith(key));
    return line ? Number(line.slice(key.length).trim().split(/\s+/)[0]) : 0;
  } catch {
    return 0;  // the process ended meanwhile
  }
}

// Every process by its parent.
function children() {
  const byParent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      if (!byParent.has(parent)) byParent.set(parent, []);
      byParent.get(parent).push({ pid: Number(name), comm });
    } catch {}
  }
  return byParent;
}

function treeOf(byParent, pid) {
  const all = [pid];
  for (let i = 0; i < all.length; ++i) for (const child of byParent.get(all[i]) ?? []) all.push(child.pid);
  return all;
}

// The program's memory: its process under the instance, and what it started.
function memoryOf(instance) {
  const byParent = children();
  const native = treeOf(byParent, instance.child.pid)
    .flatMap((pid) => byParent.get(pid) ?? [])
    .find((p) => p.comm === 'vorlith_e2e' || p.comm === 'vorlith');
  if (!native) throw new Error('the program\'s process is not under its instance');
  const tree = treeOf(byParent, native.pid);
  const kib = (pid, file, key) => statusField(pid, file, key);
  return {
    native_VmRSS_MB: kib(native.pid, 'status', 'VmRSS:') / 1024,
    native_PSS_MB: kib(native.pid, 'smaps_rollup', 'Pss:') / 1024,
    tree_PSS_MB: tree.reduce((sum, pid) => sum + kib(pid, 'smaps_rollup', 'Pss:'), 0) / 1024,
    processes: tree.length,
  };
}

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
  console.log(`idle memory at ${messages} messages (seeded in ${seeded.toFixed(0)} s): ${JSON.stringify(memory)}`);
  if (out) {
    const result = { benchmarks: [{ name: `IdleSignedIn/${messages}`, run_type: 'iteration', ...memory }] };
    writeFileSync(`${out}.tmp`, JSON.stringify(result, null, 2));
    renameSync(`${out}.tmp`, out);
  }
} finally {
  if (a.child && a.child.exitCode === null && process.exitCode) console.log(a.log);
  await a.kill();
  await org.stop();
}
