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
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { Instance, composerFor, outDir, send, sendUntilSent, signIn, startLocalOrg, waitFor } from './lib.mjs';

let org;
const a = new Instance('a');
const b = new Instance('b', { sink: true });
let bUser;
let bLink;
let channel;  // the ids of the channel and the direct conversation A makes
let direct;

before(async () => {
  org = await startLocalOrg();
  const made = await org.control('POST', '/users', { username: 'bea', display_name: 'Bea', setup_method: 'totp' });
  bUser = made.id;
  bLink = (await org.control('POST', '/enrollment/links', { user_id: bUser, expires: 0, status: 'pending' })).link;
});

after(async () => {
  // The server's request log, for what the rows left unchecked.
  if (org) writeFileSync(path.join(outDir, 'requests.json'), JSON.stringify(await org.control('GET', '/requests').catch((e) => String(e)), null, 1));
  for (const instance of [a, b]) {
    if (instance.child && instance.child.exitCode === null) console.log(`--- ${instance.name}'s output\n${instance.log}`);
    await instance.kill();
  }
  await org?.stop();
});

function deviceRecord(instance) {
  const file = path.join(instance.profile, 'device.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
}

// The server's request log: the requests of `instance`'s device (known by
// its client certificate) whose method and path match, in order.
async function requestsOf(instance, method, route) {
  instance.deviceId ??= deviceRecord(instance)?.device_id;
  const device = (await org.control('GET', '/state')).devices.find((d) => d.device_id === instance.deviceId);
  assert.ok(device, `${instance.name}'s device is known to the server`);
  return (await org.control('GET', '/requests')).filter((r) => r.client_cert === device.fingerprint && r.method === method && route.test(r.path));
}

// At least `atLeast` of those requests were made and each was answered with
// success (or an epoch conflict, which the program answers by trying again,
// when `conflicts`); the successful ones.
async function answered(instance, method, route, { atLeast = 1, conflicts = false } = {}) {
  const made = await requestsOf(instance, method, route);
  const ok = made.filter((r) => r.status >= 200 && r.status < 300);
  assert.ok(ok.length >= atLeast, `${instance.name}: ${ok.length} × ${method} ${route} answered (at least ${atLeast})`);
  const failed = made.filter((r) => !ok.includes(r) && !(conflicts && r.status === 409));
  assert.deepEqual(failed.map((r) => `${r.method} ${r.path} ${r.status}`), []);
  return ok;
}

const conversationRoute = (id, rest) => new RegExp(`/conversations/${id}/${rest}$`);

test('A enrolls from the link it was started with', async () => {
  await a.start([org.link]);
  await a.waitText('Enroll this device');
  await a.waitText('@demo');
  a.screenshot('enrollment');
  await a.click('Enroll this device');
  await a.waitText('Welcome back, Demo User', { timeoutMs: 60000 });
  a.screenshot('signin');
  assert.equal(deviceRecord(a)?.status, 'active');
  assert.deepEqual((await org.control('GET', '/requests')).filter((r) => r.path === '/enroll/v1/enroll').map((r) => r.status), [200]);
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
  assert.deepEqual((await org.control('GET', '/requests')).filter((r) => r.path === '/enroll/v1/enroll').map((r) => r.status), [200, 200]);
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
  await answered(a, 'POST', /\/auth\/login\/totp$/);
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
  for (const step of ['begin', 'finish']) await answered(b, 'POST', new RegExp(`/auth/setup/totp/${step}$`));
});

// The texts of the test's messages as the open conversation lists them, in order.
async function messageOrder(instance) {
  const shown = await instance.page('main', `document.querySelector('[role=log]')?.innerText ?? ''`);
  return shown.match(/\b(?:ab|ba)-\d\d\b/g) ?? [];
}


test('A makes a direct conversation with B and a channel with B and the bot; both list them', async () => {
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
  for (const [search, name] of [['bea', 'Bea'], ['robin', 'Robin']]) {
    await a.fill('Search people', search);
    await a.click(name);
  }
  a.screenshot('new-channel');
  await a.click('Create the channel');
  await composerFor(a, 'Message #e2e-team');
  a.screenshot('conversations');
  await b.waitText('e2e-team', { timeoutMs: 60000 });
  await b.waitText('Demo User');
  b.screenshot('conversations');
  // Made by A with the members it asked for.
  const made = (await answered(a, 'POST', /\/conversations$/, { atLeast: 2 })).map((r) => JSON.parse(r.body));
  assert.deepEqual(made.map((x) => [x.kind, x.members.length]), [['direct', 1], ['channel', 2]]);
  // Each group is made by whichever client sees the conversation first
  // (the other's attempt is a conflict, and it joins); both are then in it.
  const groupPosts = async () => (await org.control('GET', '/requests')).filter((r) => r.method === 'POST' && /\/conversations\/[^/]+\/group$/.test(r.path));
  const ids = await waitFor('both groups made', async () => {
    const made = new Set((await groupPosts()).filter((r) => r.status >= 200 && r.status < 300).map((r) => r.path.split('/').at(-2)));
    return made.size >= 2 && [...made];
  }, 60000);
  assert.deepEqual((await groupPosts()).filter((r) => !(r.status >= 200 && r.status < 300) && r.status !== 409), []);
  const devices = [a, b].map((instance) => deviceRecord(instance).device_id);
  for (const id of ids) {
    const held = await org.control('GET', `/messaging/conversations/${id}`);
    if (held.name === 'e2e-team') channel = id;
    if (held.kind === 'direct') direct = id;
    await waitFor(`both in the group of the ${held.kind}`, async () => {
      const now = (await org.control('GET', `/messaging/conversations/${id}`)).group_devices;
      return devices.every((d) => now.includes(d));
    }, 60000);
  }
  assert.ok(channel, 'the channel has its group');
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
  for (const instance of [a, b]) await answered(instance, 'POST', conversationRoute(direct, 'messages'), { atLeast: 20, conflicts: true });
  a.screenshot('messages');
  b.screenshot('messages');
});

test('Robin, the bot, answers in the channel A made, in #welcome and in its direct conversation', async () => {
  for (const [conversation, composer] of [['e2e-team', 'Message #e2e-team'], ['welcome', 'Message #welcome'], ['Robin', 'Message Robin']]) {
    await a.click(conversation);
    await composerFor(a, composer);
    await send(a, `hello robin in ${conversation}`);
    await a.waitText(`You said: “hello robin in ${conversation}”`, { timeoutMs: 60000 });
  }
  a.screenshot('bot');
  // B, the channel's third member, reads both.
  await b.click('e2e-team');
  await composerFor(b, 'Message #e2e-team');
  await b.waitText('You said: “hello robin in e2e-team”', { timeoutMs: 60000 });
  assert.ok(await b.page('main', `page.has('hello robin in e2e-team')`));
  b.screenshot('bot');
  // The bot joined the group A made; every send of A there went through
  // once its epoch was current (a conflict is answered by a new try).
  assert.ok((await org.control('GET', `/messaging/conversations/${channel}`)).group_devices.includes(org.bot.device_id));
  const sends = await requestsOf(a, 'POST', conversationRoute(channel, 'messages'));
  assert.ok(sends.length >= 1 && sends.at(-1).status === 200, sends.map((r) => r.status).join(' '));
  assert.ok(sends.filter((r) => r.status === 409).length <= 3, sends.map((r) => r.status).join(' '));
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
  await a.evaluate('main', `window.vorlithPost(JSON.stringify({ id: 900001, cmd: 'send_message', args: { conversation: ${JSON.stringify(direct)}, body: 'gone-in-a-minute', expiresIn: 60 } }))`);
  for (const instance of [a, b]) {
    await instance.waitText('gone-in-a-minute', { timeoutMs: 30000 });
    assert.match(await rowOf(instance, 'gone-in-a-minute'), /disappears in 1 min/);
  }
  b.screenshot('expiring');
  for (const instance of [a, b]) await instance.waitPage('the expired message gone', 'main', `!page.has('gone-in-a-minute')`, 120000);
  // The reaction, the edit, the deletion and the expiring message: four more
  // sends of A, the last with its lifetime for the server.
  const sends = await answered(a, 'POST', conversationRoute(direct, 'messages'), { atLeast: 24, conflicts: true });
  assert.equal(JSON.parse(sends.at(-1).body).expires_in, 60);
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
  await answered(a, 'POST', conversationRoute(direct, 'attachments'), { atLeast: 4 });
  await answered(a, 'PUT', conversationRoute(direct, 'attachments/[^/]+/chunks/\\d+'), { atLeast: 3 });
  await answered(b, 'GET', conversationRoute(direct, 'attachments/[^/]+'), { atLeast: 3 });
});

// The call window's figures as its statistics panel shows them, and the
// frames its remote videos decoded: what came in and could be decrypted.
const callFigures = (instance) =>
  instance.page('call', `(() => {
    const streams = {};
    for (const section of document.querySelectorAll('.cw-stats-stream')) {
      const rows = {};
      for (const row of section.querySelectorAll('dl > div')) rows[row.querySelector('dt').innerText.trim()] = row.querySelector('dd').innerText.trim();
      streams[section.querySelector('h4').innerText.trim()] = rows;
    }
    const net = {};
    for (const row of document.querySelectorAll('.cw-stats-net dl > div')) net[row.querySelector('dt').innerText.trim()] = row.querySelector('dd').innerText.trim();
    // Counted per element and kept when one goes: a tile that goes and comes
    // back with a slow picture starts a new count.
    const seen = (window.__framesSeen ??= new Map());
    for (const v of document.querySelectorAll('figure.cw-tile:not(.cw-self) video')) seen.set(v, v.getVideoPlaybackQuality?.().totalVideoFrames ?? 0);
    const frames = [...seen.values()].reduce((n, count) => n + count, 0);
    return { streams, net, frames, visibility: document.visibilityState, cantDecrypt: page.has('cannot be decrypted') };
  })()`);

// What comes in from `peer` in the call window through the relay: its voice,
// and with `video` its camera too, with more frames decoded than `since`.
async function incoming(instance, peer, { video = false, since = 0 } = {}) {
  return waitFor(`${video ? 'video' : 'sound'} from ${peer} in ${instance.name}'s call window`, async () => {
    const figures = await callFigures(instance);
    const rate = (what) => Number.parseFloat(Object.entries(figures.streams).find(([title]) => title.startsWith(`${peer} · ${what}`))?.[1]['Bitrate'] ?? '0');
    instance.lastFigures = figures;
    const sound = rate('voice') > 0 && /^relay\b/.test(figures.net['Route'] ?? '');
    return sound && (!video || (rate('camera') > 0 && figures.frames > since)) && figures;
  }, 60000).catch((error) => {
    throw new Error(`${error.message}; last seen ${JSON.stringify(instance.lastFigures)}`);
  });
}

test('A calls B with sound and video through the relay: the ring, the answer, media both ways for a minute, the hang-up', async () => {
  // Both are in their direct conversation since the files (a click on a
  // name could hit a reaction's chip that shows it).
  await composerFor(a, 'Message Bea');
  await composerFor(b, 'Message Demo User');
  const ring = b.listen();
  try {
    await a.click('Start a video call');
    await waitFor('A\'s call window', async () => (await a.windows()).includes('call'), 60000);
    await b.waitText('Demo User is calling you', { window: 'incoming', timeoutMs: 60000 });
    await waitFor('the ring in B\'s sink', () => ring.heard.peak > 1000, 30000).catch((error) => {
      throw new Error(`${error.message}; parec: ${ring.heard.bytes} bytes ${ring.heard.errors}`);
    });
  } finally {
    ring.stop();
  }
  b.screenshot('incoming');
  await b.click('Answer', 'incoming');
  await waitFor('B\'s call window', async () => (await b.windows()).includes('call'), 60000);
  await waitFor('the incoming window closed', async () => !(await b.windows()).includes('incoming'), 30000);
  // B answered with sound only, as the answer does; it turns its camera on.
  // (A click before its call has started does nothing: asked again until
  // the button says the camera is on.)
  await b.waitPage('B\'s camera on', 'call', `page.has('Turn the camera off') || (page.click('Turn the camera on'), new Promise((done) => setTimeout(() => done(false), 5000)))`, 60000);
  for (const instance of [a, b]) await instance.click('Statistics', 'call');
  const peers = [[a, 'Bea'], [b, 'Demo User']];
  for (const [instance, peer] of peers) {
    assert.equal((await incoming(instance, peer)).cantDecrypt, false);
    instance.screenshot('call');
  }
  // The pictures are checked last, so that everything else is seen whatever they do.
  const pictures = await Promise.all(peers.map(([instance, peer]) => incoming(instance, peer, { video: true }).catch((error) => error)));

  // B's main window raised over its call window for a minute: the call goes on.
  await b.window('front', 'main');
  await new Promise((resolve) => setTimeout(resolve, 60000));
  b.screenshot('call-covered');
  for (const [instance, peer] of peers) await incoming(instance, peer);
  const later = await Promise.all(peers.map(([instance, peer], i) =>
    pictures[i] instanceof Error ? pictures[i] : incoming(instance, peer, { video: true, since: pictures[i].frames }).catch((error) => error)));
  console.log(`call: frames decoded ${peers.map(([instance], i) => `${instance.name} ${pictures[i].frames ?? '-'} → ${later[i].frames ?? '-'}`).join(', ')}; B's covered call window ${b.lastFigures?.visibility}`);
  for (const [instance] of peers) console.log(`call: ${instance.name}'s figures ${JSON.stringify({ net: instance.lastFigures?.net, streams: instance.lastFigures?.streams })}`);

  // A hangs up: its window closes and B is left waiting, as in any call,
  // until it hangs up too.
  await a.click('Hang up', 'call');
  await waitFor('A\'s call window closed', async () => !(await a.windows()).includes('call'), 30000);
  await b.waitText('Ringing…', { window: 'call', timeoutMs: 30000 });
  await b.click('Hang up', 'call');
  await waitFor('B\'s call window closed', async () => !(await b.windows()).includes('call'), 30000);
  // The call's line in the conversation, on both sides.
  for (const instance of [a, b]) await instance.waitPage('the call line', 'main', `/Call · (\\d+ min )?\\d+ s/.test(document.querySelector('[role=log]')?.innerText ?? '')`, 60000);
  a.screenshot('call-ended');
  b.screenshot('call-ended');

  for (const instance of [a, b]) {
    const log = readFileSync(path.join(instance.profile, 'call.log'), 'utf8');
    assert.match(log, /offer: [1-9]\d* relay candidate\(s\), 0 host candidate\(s\)/, `${instance.name}'s call log`);
    assert.match(log, /audio out sent=[1-9]\d* \| in \S+ received=[1-9]\d*/, `${instance.name}'s call log`);
    await answered(instance, 'GET', /\/calls\/ice$/);
    await answered(instance, 'POST', conversationRoute(direct, 'call/join'));
  }
  for (const instance of [a, b]) await answered(instance, 'POST', conversationRoute(direct, 'call/[^/]+/leave'));
  assert.equal(a.notifications().length, 0, 'A stayed focused');
  for (const seen of later) if (seen instanceof Error) throw seen;
});

test('A save that meets the file size limit shows an error and leaves the saved files as they were', async () => {
  const saved = path.join(b.dir, 'saved');
  const before = Object.fromEntries(readdirSync(saved).map((name) => [name, readFileSync(path.join(saved, name))]));
  const pid = b.programPid();
  // As a full disk would: the program's writes past 1 MiB fail.
  execFileSync('prlimit', ['--pid', String(pid), '--fsize=1048576:unlimited']);
  try {
    await b.watchFor('could not be saved');
    b.portalAnswer(`chosen ${pathToFileURL(path.join(saved, 'big.bin')).href}`);
    await b.waitPage('the save of big.bin', 'main', `page.click('Save big.bin')`);
    await b.waitSeen('could not be saved', { timeoutMs: 120000 });
    b.screenshot('save-too-large');
  } finally {
    execFileSync('prlimit', ['--pid', String(pid), '--fsize=unlimited:unlimited']);
  }
  assert.equal(b.programPid(), pid, 'the program is still running');
  assert.deepEqual(readdirSync(saved).sort(), Object.keys(before).sort(), 'nothing left beside them');
  for (const [name, bytes] of Object.entries(before)) assert.ok(readFileSync(path.join(saved, name)).equals(bytes), `${name} unchanged`);
  // Without the limit the same save goes through.
  b.portalAnswer(`chosen ${pathToFileURL(path.join(saved, 'big-again.bin')).href}`);
  await b.waitPage('the save of big.bin', 'main', `page.click('Save big.bin')`);
  await waitFor('big-again.bin saved', () => existsSync(path.join(saved, 'big-again.bin')) && readFileSync(path.join(saved, 'big-again.bin')).equals(before['big.bin']), 120000);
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
  // The send waits out the outage (a new handshake once its data goes
  // unanswered), or fails when the path is back if the server had closed
  // the connection it took meanwhile: its text stays, and a second send goes.
  const sends = await sendUntilSent(a, 'ab-after-restart', 180000);
  await b.waitText('ab-after-restart', { timeoutMs: 120000 });
  const banner = await a.page('main', `window.vorE2eSeen.has('No connection to the server.')`);
  console.log(`after the restart, A ${banner ? 'showed' : 'did not need'} the no-connection banner, and sent ${sends} time(s)`);
  // Shown once, though sent twice: the refused send had sent nothing.
  assert.equal((await b.page('main', `document.querySelector('[role=log]')?.innerText ?? ''`)).split('ab-after-restart').length - 1, 1);
  for (const instance of [a, b]) {
    await instance.waitText('Connected', { timeoutMs: 60000 });
    // The list draws only the rows near its end: those it still draws are
    // the same, in the same order, as before.
    const now = await messageOrder(instance);
    assert.ok(now.length >= 10, now.join(' '));
    assert.deepEqual(now, shown[instance.name].slice(-now.length));
  }
  b.screenshot('after-restart');
});

test('A signs out and is back at sign-in', async () => {
  await a.click('Your account');
  await a.click('Sign out');
  await a.waitText('Welcome back, Demo User', { timeoutMs: 60000 });
  a.screenshot('signed-out');
  await answered(a, 'POST', /\/auth\/logout$/);
});

test('B forgets the device: its files are gone and it is no longer enrolled', async () => {
  await b.click('Your account');
  await b.click('Settings');
  await b.click('About');
  // Its key is in the (software) TPM, attested at enrollment.
  await b.waitText('TPM (attested)');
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
