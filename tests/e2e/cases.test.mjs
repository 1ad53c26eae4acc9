// The whole system as two people use it: A (the local organisation's demo
// user, enrolled from the link on the command line) and B (a new user whose
// pending link is pasted), each a real program on its own X server and
// session bus, against the test server behind wireguard-go. Every row is
// checked in the windows, in the server's request log and in the
// notification daemon's log; the screenshots of each state are in the
// output folder (`outDir`).
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, test } from 'node:test';
import { Instance, composerFor, outDir, send, signIn, startLocalOrg, waitFor } from './lib.mjs';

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
  // Bad links pasted first: a clear word under the field, nothing enrolled.
  const expired = (await org.control('POST', '/enrollment/links', { user_id: bUser, expires: Math.floor(Date.now() / 1000) - 60 })).link;
  const middle = Math.floor(bLink.length / 2);
  const tampered = bLink.slice(0, middle) + '*' + bLink.slice(middle + 1);
  for (const [link, said] of [[tampered, 'This is not a valid Vorlith enrollment link.'], [expired, 'This enrollment link has expired.']]) {
    await b.fill('Enrollment link', link);
    await b.click('Continue');
    await b.waitText(said);
    assert.equal(deviceRecord(b), null);
  }
  b.screenshot('bad-link');
  await b.fill('Enrollment link', bLink);
  await b.click('Continue');
  await b.waitText('@bea');
  await b.click('Enroll this device');
  await b.waitText('Your administrator must approve this device', { timeoutMs: 60000 });
  b.screenshot('pending');
  const device = deviceRecord(b);
  assert.equal(device?.status, 'pending');
  await org.control('POST', `/devices/${device.device_id}`, { status: 'active' });
  // The pending screen also looks by itself: it may be gone before the click.
  await b.waitPage('the sign-in screen', 'main', '(page.click("Check now"), !page.has("Your administrator must approve"))', 60000);
  b.screenshot('first-signin');
});

test('A signs in with password and TOTP', async () => {
  await signIn(a, org.password, () => org.totp());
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

test('Robin, the bot, answers in #welcome and in its direct conversation', async () => {
  for (const [conversation, composer] of [['welcome', 'Message #welcome'], ['Robin', 'Message Robin']]) {
    await a.click(conversation);
    await composerFor(a, composer);
    await send(a, `hello robin in ${conversation}`);
    await a.waitText(`You said: “hello robin in ${conversation}”`, { timeoutMs: 60000 });
  }
  a.screenshot('bot');
});

// The row of a message in the open conversation, as the page shows it.
const rowOf = (instance, text) =>
  instance.page('main', `[...document.querySelectorAll('[role=log] [id^="msg-"]')].filter((r) => r.innerText.includes(${JSON.stringify(text)})).map((r) => r.innerText).pop() ?? null`);

test('A reaction, an edit, a deletion and a 60 s lifetime look the same on both sides', async () => {
  await a.click('Bea');
  await composerFor(a, 'Message Bea');
  await b.click('Demo User');
  await composerFor(b, 'Message Demo User');
  await a.waitPage('the react menu', 'main', `page.clickInMessage('ba-20', 'Add a reaction')`);
  await a.click('\u{1F44D}');
  await a.waitPage('the edit box', 'main', `page.clickInMessage('ab-20', 'Edit')`);
  await a.fill('Edit', 'ab-20 changed');
  await a.click('Save');
  await a.waitPage('the delete question', 'main', `page.clickInMessage('ab-19', 'Delete')`);
  await a.click('Delete');
  for (const instance of [a, b]) {
    await instance.waitPage('the reaction', 'main', `[...document.querySelectorAll('.cl-reaction')].some((r) => r.textContent.replace(/\\s+/g, ' ').trim() === '\u{1F44D} 1')`, 60000);
    await instance.waitText('ab-20 changed', { timeoutMs: 60000 });
    await instance.waitText('This message was deleted.', { timeoutMs: 60000 });
    assert.match(await rowOf(instance, 'ab-20 changed'), /\(edited\)/);
    assert.equal(await rowOf(instance, 'ab-19'), null);
  }
  a.screenshot('changed');
  b.screenshot('changed');

  // The composer offers hours and days; the command takes any lifetime, so
  // the minute goes straight through the page's channel to the native side.
  const direct = (await org.control('GET', '/requests'))
    .map((r) => r.method === 'POST' && r.path.match(/\/conversations\/([^/]+)\/messages$/)?.[1])
    .find(Boolean);
  await a.evaluate('main', `window.vorlithPost(JSON.stringify({ id: 900001, cmd: 'send_message', args: { conversation: ${JSON.stringify(direct)}, body: 'gone-in-a-minute', expiresIn: 60 } }))`);
  for (const instance of [a, b]) {
    await instance.waitText('gone-in-a-minute', { timeoutMs: 30000 });
    assert.match(await rowOf(instance, 'gone-in-a-minute'), /disappears in 1 min/);
  }
  b.screenshot('expiring');
  for (const instance of [a, b]) await instance.waitPage('the expired message gone', 'main', `!page.has('gone-in-a-minute')`, 120000);
});

test('Files of 0 B, 1 B, 4 MiB + 1 and a picture go through the portal; B saves them whole', async () => {
  const files = path.join(outDir, 'files');
  const saved = path.join(b.dir, 'saved');
  mkdirSync(files, { recursive: true });
  mkdirSync(saved, { recursive: true });
  const contents = {
    'empty.bin': Buffer.alloc(0),
    'one.bin': Buffer.from([0x5a]),
    'big.bin': randomBytes(4 * 1024 * 1024 + 1),
    'picture.png': readFileSync(a.screenshot('picture')),
  };
  for (const [name, bytes] of Object.entries(contents)) writeFileSync(path.join(files, name), bytes);
  a.portalAnswer(['chosen', ...Object.keys(contents).map((name) => pathToFileURL(path.join(files, name)).href)].join(' '));
  await a.click('Attach files');
  for (const name of Object.keys(contents)) await a.waitText(name);
  await a.click('Send');
  for (const name of Object.keys(contents)) await b.waitPage(`${name} offered`, 'main', `[...document.querySelectorAll('button')].some((e) => e.getAttribute('aria-label') === 'Save ${name}')`, 120000);
  await b.waitPage('the picture shown', 'main', `[...document.querySelectorAll('.cl-file-thumb img')].some((img) => img.complete && img.naturalWidth > 0)`, 60000);
  b.screenshot('files');
  for (const [name, bytes] of Object.entries(contents)) {
    b.portalAnswer(`chosen ${pathToFileURL(path.join(saved, name)).href}`);
    await b.waitPage(`the save of ${name}`, 'main', `page.click('Save ${name}')`);
    await waitFor(`${name} saved`, () => existsSync(path.join(saved, name)) && readFileSync(path.join(saved, name)).length === bytes.length, 120000);
    assert.ok(readFileSync(path.join(saved, name)).equals(bytes), `${name} saved byte for byte`);
  }
  assert.deepEqual(readdirSync(saved).sort(), Object.keys(contents).sort(), 'nothing but the files (no ".part" left)');
  const portal = readFileSync(path.join(b.dir, 'portal.log'), 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  assert.equal(portal.filter((call) => call.method === 'SaveFile').length, 4);
});

test('A second launch by xdg-open hands its link to the running program, which refuses it while enrolled', async () => {
  await a.watchFor('This device is already enrolled.');
  const forwarded = await a.xdgOpen(org.link);
  assert.equal(forwarded.code, 0, forwarded.output);
  // Junk and an oversized link are dropped by the second launch's receiver; the running one stays as it was.
  for (const junk of ['vorlith://enroll/%00%ff<script>', 'vorlith://enroll/' + 'x'.repeat(5000)]) assert.equal((await a.xdgOpen(junk)).code, 0);
  await a.waitSeen('This device is already enrolled.');
  a.screenshot('second-launch');
  assert.ok(await a.page('main', `page.has('Message Bea') || page.has('Bea')`));
  assert.equal(deviceRecord(a)?.status, 'active');
});

test('The server\'s wireguard-go restarts mid-session: both come back online and nothing is lost', async () => {
  await a.click('Bea');
  await composerFor(a, 'Message Bea');
  const shown = { a: await messageOrder(a), b: await messageOrder(b) };
  await a.watchFor('No connection to the server.');
  assert.equal(await org.restartTunnel(), true);
  // The send waits out the outage (a new handshake once data goes
  // unanswered; the banner shows if it lasts), then goes.
  await send(a, 'ab-after-restart', 180000);
  await b.waitText('ab-after-restart', { timeoutMs: 120000 });
  const banner = await a.page('main', `window.vorE2eSeen.has('No connection to the server.')`);
  console.log(`after the restart, A ${banner ? 'showed' : 'did not need'} the no-connection banner`);
  for (const instance of [a, b]) {
    await instance.waitText('Connected', { timeoutMs: 60000 });
    assert.deepEqual((await messageOrder(instance)).slice(0, shown[instance.name].length), shown[instance.name]);
  }
  b.screenshot('after-restart');
});

test('A signs out and is back at sign-in', async () => {
  await a.click('Your account');
  await a.click('Sign out');
  await a.waitText('Welcome back, Demo User', { timeoutMs: 60000 });
  a.screenshot('signed-out');
  assert.ok((await requestsTo('/auth/logout')).length >= 1);
});

test('B forgets the device: its files are gone and it is no longer enrolled', async () => {
  await b.click('Your account');
  await b.click('Settings');
  await b.click('About');
  b.screenshot('about');
  // The question is the browser's own confirm(): answered yes as a person would.
  await b.evaluate('main', 'window.confirm = () => true');
  await b.click("Remove this device's enrollment");
  await b.waitText('Connect this device to your organisation', { timeoutMs: 60000 });
  b.screenshot('forgotten');
  assert.equal(deviceRecord(b), null);
  const left = existsSync(b.profile) ? readdirSync(b.profile) : [];
  assert.deepEqual(left.filter((name) => name.endsWith('.secret') || name === 'device.json'), []);
});
