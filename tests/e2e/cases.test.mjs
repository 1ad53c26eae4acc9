// The whole system as two people use it: A (the local organisation's demo
// user, enrolled from the link on the command line) and B (a new user whose
// pending link is pasted), each a real program on its own X server and
// session bus, against the test server behind wireguard-go. Every row is
// checked in the windows, in the server's request log and in the
// notification daemon's log; the screenshots of each state are in the
// output folder (`outDir`).
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Instance, startLocalOrg, waitFor } from './lib.mjs';

let org;
const a = new Instance('a');
const b = new Instance('b', { sink: true });
let bUser;
let bLink;

before(async () => {
  org = await startLocalOrg();
  const made = await org.control('POST', '/users', { username: 'bea', display_name: 'Bea', setup_method: 'totp' });
  bUser = made.id;
  bLink = (await org.control('POST', '/enrollment/links', { user_id: bUser, expires: 0, status: 'pending' })).link;
});

after(async () => {
  for (const instance of [a, b]) {
    if (instance.child && instance.child.exitCode === null) console.log(`--- ${instance.name}'s output\n${instance.log}`);
    await instance.kill();
  }
  await org?.stop();
});

const requestsTo = async (route) => (await org.control('GET', '/requests')).filter((r) => r.path.endsWith(route));

function deviceRecord(instance) {
  const file = path.join(instance.profile, 'device.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
}

test('A enrolls from the link it was started with', async () => {
  await a.start([org.link]);
  await a.waitText('Enroll this device');
  await a.waitText('@demo');
  a.screenshot('enrollment');
  await a.click('Enroll this device');
  await a.waitText('Welcome back, Demo User', { timeoutMs: 60000 });
  a.screenshot('signin');
  assert.equal(deviceRecord(a)?.status, 'active');
});

test('B pastes its link, waits as pending, and reaches sign-in once approved', async () => {
  await b.start();
  await b.waitText('Connect this device to your organisation');
  await b.fill('Enrollment link', bLink);
  await b.click('Continue');
  await b.waitText('@bea');
  await b.click('Enroll this device');
  await b.waitText('Your administrator must approve this device', { timeoutMs: 60000 });
  b.screenshot('pending');
  const device = deviceRecord(b);
  assert.equal(device?.status, 'pending');
  await org.control('POST', `/devices/${device.device_id}`, { status: 'active' });
  await b.click('Check now');
  await b.waitPage('the sign-in screen', 'main', '!page.has("Your administrator must approve")', 60000);
  b.screenshot('first-signin');
});

test('A signs in with password and TOTP', async () => {
  await a.fill('Password', org.password);
  await a.click('Continue');
  await a.fill('6-digit code', await org.totp());
  await a.click('Sign in');
  await a.waitText('Write me anything', { timeoutMs: 60000 });
  await a.waitText('welcome');
  a.screenshot('messenger');
  assert.ok((await requestsTo('/auth/login/totp')).length >= 1);
});

test('B\'s first sign-in sets up a password and TOTP', async () => {
  await b.fill('New password', 'Bea-e2e-pass-1');
  await b.fill('Confirm the password', 'Bea-e2e-pass-1');
  b.screenshot('password');
  await b.click('Continue');
  await b.waitText('Link your authenticator app');
  const key = (await b.text()).match(/(?:[A-Z2-7]{4} ){3,}[A-Z2-7]{1,4}/);
  assert.ok(key, 'the key is shown for typing by hand');
  const code = (await org.control('POST', '/totp', { user_id: bUser, secret: key[0].replaceAll(' ', '') })).code;
  await b.fill('6-digit code', code);
  b.screenshot('totp-setup');
  await b.click('Activate and sign in');
  await b.waitText('Connected', { timeoutMs: 60000 });
  b.screenshot('messenger');
});

// The texts of the test's messages as the open conversation lists them, in order.
async function messageOrder(instance) {
  const shown = await instance.page('main', `document.querySelector('[role=log]')?.innerText ?? ''`);
  return shown.match(/\b(?:ab|ba)-\d\d\b/g) ?? [];
}

// The open conversation, by its composer's placeholder.
const composerFor = (instance, placeholder) =>
  instance.waitPage(`the composer "${placeholder}"`, 'main', `document.querySelector('textarea')?.placeholder === ${JSON.stringify(placeholder)}`);

async function send(instance, text) {
  await instance.page('main', `page.fill(document.querySelector('textarea')?.placeholder ?? '', ${JSON.stringify(text)})`);
  await instance.click('Send');
  await instance.waitPage(`"${text}" sent`, 'main', `document.querySelector('textarea').value === ''`);
}

test('A makes a direct conversation and a channel with B; both list them', async () => {
  await a.click('New conversation');
  await a.click('Direct message');
  await a.fill('Search people', 'bea');
  await a.click('Bea');
  a.screenshot('new-direct');
  await a.click('Start the conversation');
  await composerFor(a, 'Message Bea');
  await a.click('New conversation');
  await a.click('Channel');
  await a.fill('Channel name', 'e2e-team');
  await a.fill('Search people', 'bea');
  await a.click('Bea');
  a.screenshot('new-channel');
  await a.click('Create the channel');
  await composerFor(a, 'Message #e2e-team');
  a.screenshot('conversations');
  await b.waitText('e2e-team', { timeoutMs: 60000 });
  await b.waitText('Demo User');
  b.screenshot('conversations');
});

test('20 messages each way arrive in order; B is notified only while unfocused', async () => {
  await a.click('Bea');
  await b.click('Demo User');
  const expected = [];
  await b.window('minimize');
  for (let i = 1; i <= 10; i++) {
    await send(a, `ab-${String(i).padStart(2, '0')}`);
    expected.push(`ab-${String(i).padStart(2, '0')}`);
  }
  await waitFor('B notified', () => b.notifications().length > 0, 60000);
  for (let i = 1; i <= 10; i++) {
    await send(b, `ba-${String(i).padStart(2, '0')}`);
    expected.push(`ba-${String(i).padStart(2, '0')}`);
  }
  await waitFor('the first 20 in A', async () => (await messageOrder(a)).length === 20, 60000).catch((error) => {
    a.screenshot('failed-first-20');
    throw error;
  });
  await b.window('front');
  await b.waitPage('the focus', 'main', 'document.hasFocus()');
  const whileFocused = b.notifications().length;
  for (let i = 11; i <= 20; i++) {
    await send(a, `ab-${i}`);
    expected.push(`ab-${i}`);
    await send(b, `ba-${i}`);
    expected.push(`ba-${i}`);
  }
  for (const instance of [a, b]) await waitFor(`all 40 in ${instance.name}`, async () => (await messageOrder(instance)).length === 40, 60000);
  assert.deepEqual(await messageOrder(a), expected);
  assert.deepEqual(await messageOrder(b), expected);
  assert.equal(b.notifications().length, whileFocused, 'no Notify while B is focused');
  assert.equal(a.notifications().length, 0, 'A stayed focused');
  a.screenshot('messages');
  b.screenshot('messages');
});

test('A signs out and is back at sign-in', async () => {
  await a.click('Your account');
  await a.click('Sign out');
  await a.waitText('Welcome back, Demo User', { timeoutMs: 60000 });
  a.screenshot('signed-out');
  assert.ok((await requestsTo('/auth/logout')).length >= 1);
});
