// Kill -9 through the real program: a seeded schedule kills B and A during
// message bursts, a file download and the sync rounds of the other's burst.
// After each kill store_dump reads the victim's store as the kill left it,
// and the program starts again and signs in. At the end:
//   - every message a store held at a kill is still there, unchanged;
//   - B holds every message the server keeps for its conversation, none
//     "undecryptable";
//   - no store or journal was moved aside as damaged;
//   - every send of A that the program had answered before a kill is stored.
//
// VORLITH_E2E_KILLS="B,A" gives the number of kills (5,3 by default: the CI
// pass; `make e2e-long` runs 20,10 with three seeds). VORLITH_KILL_SEED
// repeats a schedule; the seed in use is printed first.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { pathToFileURL } from 'node:url';
import { after, before, test } from 'node:test';
import { Instance, composerFor, outDir, send, signIn, startLocalOrg, waitFor } from './lib.mjs';

const [bKills, aKills] = (process.env.VORLITH_E2E_KILLS ?? '5,3').split(',').map(Number);
const seed = Number(process.env.VORLITH_KILL_SEED ?? Math.floor(Math.random() * 2 ** 31));
console.log(`kill schedule: seed ${seed} (VORLITH_KILL_SEED=${seed} repeats it), ${bKills} kills of B, ${aKills} of A`);

// mulberry32: small, and the same sequence for the same seed everywhere.
function seeded(value) {
  let state = value >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}
const random = seeded(seed);
const pick = (list) => list[Math.floor(random() * list.length)];

let org;
const a = new Instance('ka');
const b = new Instance('kb');
const password = { ka: null, kb: 'Bea-kill-pass-1' };
let bUser;
const bigFile = path.join(outDir, 'kill-big.bin');

before(async () => {
  org = await startLocalOrg();
  password.ka = org.password;
  bUser = (await org.control('POST', '/users', { username: 'bea', display_name: 'Bea', password: password.kb, totp: true })).id;
  const bLink = (await org.control('POST', '/enrollment/links', { user_id: bUser, expires: 0 })).link;
  await enroll(a, org.link);
  await enroll(b, bLink);
  await Promise.all([a, b].map((instance) => signInAgain(instance)));
  await a.click('New conversation');
  await a.click('Direct message');
  await a.fill('Search people', 'bea');
  await a.click('Bea');
  await a.click('Start the conversation');
  await composerFor(a, 'Message Bea');
  await b.click('Demo User', 'main');
  await composerFor(b, 'Message Demo User');
  // The file B downloads while killed.
  writeFileSync(bigFile, randomBytes(4 * 1024 * 1024 + 1));
  a.portalAnswer(`chosen ${pathToFileURL(bigFile).href}`);
  await a.click('Attach files');
  await a.waitText('kill-big.bin');
  await a.click('Send');
  await b.waitPage('the file offered', 'main', `[...document.querySelectorAll('button')].some((e) => e.getAttribute('aria-label') === 'Save kill-big.bin')`, 120000);
});

after(async () => {
  for (const instance of [a, b]) {
    if (instance.child && instance.child.exitCode === null) console.log(`--- ${instance.name}'s output\n${instance.log}`);
    await instance.kill();
  }
  await org?.stop();
});

async function enroll(instance, link) {
  await instance.start([link]);
  await instance.click('Enroll this device');
  await instance.waitText('Welcome back', { timeoutMs: 180000 });
}

const userOf = (instance) => (instance === a ? org.user_id : bUser);

async function signInAgain(instance) {
  await instance.waitText('Welcome back', { timeoutMs: 60000 });
  await signIn(instance, password[instance.name], () => org.totp(userOf(instance)));
  await instance.waitText('Connected', { timeoutMs: 60000 });
}

// The store as the program left it: {conversation id: {message id: message}}.
function dump(instance) {
  const text = execFileSync(process.env.VORLITH_STORE_DUMP, [path.join(instance.dir, 'data', 'com.vorlith.app')], { encoding: 'utf8' });
  const store = JSON.parse(text);
  const byConversation = {};
  for (const [id, conversation] of Object.entries(store.conversations ?? {}))
    byConversation[id] = Object.fromEntries(conversation.messages.map((m) => [m.id, m]));
  return byConversation;
}

const lasting = ({ id, seq, sender_user, body, kind, sent_at }) => ({ id, seq, sender_user, body, kind, sent_at });

const damaged = (instance) =>
  existsSync(instance.profile) ? readdirSync(instance.profile).filter((name) => name.includes('.damaged-')) : [];

let sent = 0;
// A burst of texts from `sender`; gives those the program answered. A kill
// of the sender ends the burst.
async function burst(sender, count) {
  const answered = [];
  for (let i = 0; i < count; i++) {
    const text = `k-${sender.name}-${++sent}`;
    try {
      await send(sender, text);
    } catch {
      break;
    }
    answered.push(text);
  }
  return answered;
}

async function download() {
  const saved = path.join(b.dir, 'saved');
  mkdirSync(saved, { recursive: true });
  b.portalAnswer(`chosen ${pathToFileURL(path.join(saved, `dl-${sent}.bin`)).href}`);
  await b.page('main', `page.click('Save kill-big.bin')`).catch(() => {});
  await sleep(5000);
}

test('the kill schedule loses nothing', async () => {
  const victims = [...Array(bKills).fill(b), ...Array(aKills).fill(a)].sort(() => random() - 0.5);
  const held = { ka: new Map(), kb: new Map() };
  const answeredByA = [];
  for (const [round, victim] of victims.entries()) {
    const other = victim === a ? b : a;
    const activity = pick(victim === b ? ['burst', 'sync', 'download'] : ['burst', 'sync']);
    const delay = 200 + Math.floor(random() * 2500);
    console.log(`round ${round + 1}: kill ${victim.name} ${delay} ms into ${activity}`);
    const work =
      activity === 'burst' ? burst(victim, 8) : activity === 'sync' ? burst(other, 8) : download().then(() => []);
    await sleep(delay);
    await victim.kill();
    const answered = await work;
    if (victim === a && activity === 'burst') answeredByA.push(...answered);
    if (other === a && activity === 'sync') answeredByA.push(...answered);
    const now = dump(victim);
    for (const [id, message] of held[victim.name]) {
      const conversation = Object.values(now).find((messages) => messages[id]);
      assert.ok(conversation, `seed ${seed}, round ${round + 1}: ${victim.name} lost ${id} ("${message.body}")`);
      assert.deepEqual(lasting(conversation[id]), message, `seed ${seed}, round ${round + 1}: ${id} changed`);
    }
    for (const messages of Object.values(now)) for (const m of Object.values(messages)) held[victim.name].set(m.id, lasting(m));
    await victim.start();
    await signInAgain(victim);
    if (victim === a) {
      await a.click('Bea');
      await composerFor(a, 'Message Bea');
    } else {
      await b.click('Demo User');
      await composerFor(b, 'Message Demo User');
    }
  }
  // The end: let both catch up, then stop them and read their stores.
  answeredByA.push(...(await burst(a, 1)));
  await b.waitText(`k-ka-${sent}`, { timeoutMs: 60000 });
  await a.kill();
  await b.kill();
  const [finalA, finalB] = [dump(a), dump(b)];
  const direct = Object.keys(finalB).find((id) => Object.values(finalB[id]).some((m) => m.body.startsWith('k-')));
  const server = await org.control('GET', `/messaging/conversations/${direct}`);
  for (const [instance, store] of [[a, finalA], [b, finalB]]) {
    for (const [id, message] of held[instance.name]) {
      const conversation = Object.values(store).find((messages) => messages[id]);
      assert.ok(conversation, `seed ${seed}: ${instance.name} lost ${id} in the end`);
      assert.deepEqual(lasting(conversation[id]), message);
    }
    assert.deepEqual(damaged(instance), [], `seed ${seed}: nothing of ${instance.name} moved aside`);
  }
  const inB = Object.values(finalB[server.id] ?? {});
  assert.deepEqual(inB.filter((m) => m.kind === 'undecryptable').map((m) => m.seq), [], `seed ${seed}: none undecryptable`);
  const seqsInB = new Set(inB.map((m) => m.seq));
  const missing = server.messages.filter((m) => m.kind === 'message' && !seqsInB.has(m.seq)).map((m) => m.seq);
  assert.deepEqual(missing, [], `seed ${seed}: B holds every message the server keeps`);
  const inA = new Set(Object.values(finalA[server.id] ?? {}).map((m) => m.body));
  assert.deepEqual(answeredByA.filter((text) => !inA.has(text)), [], `seed ${seed}: every answered send of A is stored`);
});
