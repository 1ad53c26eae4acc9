// The messenger with long conversations, in Chromium on the built page: a
// test shell (the page's bridge, defined before the page loads) answers
// `messages` with 1,000 and 10,000 generated messages. Measures selection to
// the painted end of the list, the p95 frame while scrolling up, and the
// render after one appended message; the same figures for plain DOM rows
// built in the same page are the reference. Printed, never asserted.
import { createRequire } from 'node:module';
import { chromiumPath, startServer } from '../../ui/tests/browser/harness.mjs';

const { chromium } = createRequire(new URL('../../ui/package.json', import.meta.url))('playwright-core');

function testShell() {
  const people = [
    { user_id: 'me', display_name: 'Inès Marlow', read_seq: 0 },
    { user_id: 'u2', display_name: 'Teodor Vask', read_seq: 0 },
  ];
  const words = 'berth crane shift tug cargo quay inspection schedule hydraulic report the a of to and is on at'.split(' ');
  const generate = (conversation, count) =>
    Array.from({ length: count }, (_, i) => {
      const length = 4 + ((i * 7) % 30);
      const body = Array.from({ length }, (_, k) => words[(i + k * 3) % words.length]).join(' ');
      return { id: `${conversation}-${i}`, seq: i + 1, sender_user: i % 3 === 0 ? 'me' : 'u2', sender_name: i % 3 === 0 ? 'Inès Marlow' : 'Teodor Vask', body, sent_at: Date.UTC(2026, 10, 1) + i * 240000, mine: i % 3 === 0, kind: 'text', verified: true };
    });
  const lists = { start: [], small: generate('small', 1000), big: generate('big', 10000) };
  const conversation = (id, title) => ({ id, kind: 'direct', title, topic: '', members: people, last_message: null, unread: 0, ready: true });
  const handlers = {};
  let nextEvent = 1;
  const answers = {
    app_info: () => ({ version: '1', platform: 'linux', enrolled: true, status: 'active', server_name: 'Bench', user: 'ines', device_name: 'pc', connected: true, signed_in: true }),
    get_prefs: () => ({}),
    auth_state: () => ({ password_must_change: false }),
    conversations: () => [conversation('start', 'Start'), conversation('small', 'Small'), conversation('big', 'Big')],
    messages: (args) => lists[args.conversation] ?? [],
    profile: () => ({ user_id: 'me', display_name: 'Inès Marlow' }),
    file_policy: () => ({ max_upload_mb: 512, allow_downloads: true }),
    org_policies: () => ({ allow_external_clipboard: true }),
    presence: () => ({ users: {}, mine: '', in_call: false }),
    mark_read: () => false,
  };
  window.vorlithPost = (text) => {
    const { id, cmd, args } = JSON.parse(text);
    let value = null;
    if (cmd === 'plugin:event|listen') {
      (handlers[args.event] ??= []).push(args.handler);
      value = nextEvent++;
    } else if (answers[cmd]) {
      value = answers[cmd](args ?? {});
    }
    setTimeout(() => window.vorlithReceive.reply(id, true, value), 0);
  };
  window.benchAppend = () => {
    const list = lists.big;
    list.push({ ...list[list.length - 1], id: 'big-appended', seq: list.length + 1, body: 'one more message' });
    for (const h of handlers['messenger-changed'] ?? []) window.vorlithReceive.event(h, { event: 'messenger-changed', payload: null });
  };
}

// In the page: time from an action to the frame after the awaited element exists.
function untilPainted(elementId) {
  return new Promise((resolve) => {
    const start = performance.now();
    const check = () => {
      if (document.getElementById(elementId)) requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
      else requestAnimationFrame(check);
    };
    check();
  });
}

async function scrollP95(page, selector) {
  return page.evaluate(
    (sel) =>
      new Promise((resolve) => {
        const list = document.querySelector(sel);
        list.scrollTop = list.scrollHeight;
        const frames = [];
        let last = performance.now();
        const step = (n) => {
          if (n === 120) {
            frames.sort((a, b) => a - b);
            resolve(frames[Math.floor(frames.length * 0.95)]);
            return;
          }
          list.scrollTop -= 400;
          requestAnimationFrame(() => {
            const now = performance.now();
            frames.push(now - last);
            last = now;
            step(n + 1);
          });
        };
        requestAnimationFrame(() => {
          last = performance.now();
          step(0);
        });
      }),
    selector,
  );
}

async function plainRows(page, count) {
  return page.evaluate(
    ([n, untilPaintedSource]) => {
      const untilPaintedHere = new Function('return ' + untilPaintedSource)();
      const box = document.createElement('div');
      box.id = 'plain';
      box.style.cssText = 'position:fixed;inset:0;overflow-y:auto;background:var(--bg);z-index:100';
      document.body.append(box);
      const started = untilPaintedHere('plain-' + (n - 1));
      const fragment = document.createDocumentFragment();
      for (let i = 0; i < n; i++) {
        const row = document.createElement('div');
        row.id = 'plain-' + i;
        row.className = 'cl-msg';
        row.innerText = 'Teodor Vask 09:41 AM — berth crane shift tug cargo quay inspection schedule ' + i;
        fragment.append(row);
      }
      box.append(fragment);
      return started;
    },
    [count, untilPainted.toString()],
  );
}

const server = await startServer();
const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
try {
  for (const [id, count] of [
    ['small', 1000],
    ['big', 10000],
  ]) {
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    await page.addInitScript(testShell);
    await page.goto(server.url + '/');
    await page.locator('.cl-conv', { hasText: 'Start' }).waitFor();
    const open = await page.evaluate(
      ([conv, last, wait]) => {
        const measured = new Function('return ' + wait)()(`msg-${conv}-${last}`);
        [...document.querySelectorAll('.cl-conv')].find((b) => b.textContent.includes(conv === 'big' ? 'Big' : 'Small')).click();
        return measured;
      },
      [id, count - 1, untilPainted.toString()],
    );
    const p95 = await scrollP95(page, '.cl-messages');
    let append = null;
    if (id === 'big') {
      append = await page.evaluate((wait) => {
        const measured = new Function('return ' + wait)()('msg-big-appended');
        window.benchAppend();
        return measured;
      }, untilPainted.toString());
    }
    const plainBuild = await plainRows(page, count);
    const plainP95 = await scrollP95(page, '#plain');
    console.log(
      `messenger, ${count} messages: open ${open.toFixed(0)} ms (plain rows ${plainBuild.toFixed(0)} ms, ratio ${(open / plainBuild).toFixed(2)}), ` +
        `scroll p95 ${p95.toFixed(1)} ms (plain ${plainP95.toFixed(1)} ms, ratio ${(p95 / plainP95).toFixed(2)})` +
        (append === null ? '' : `, append ${append.toFixed(0)} ms`),
    );
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}
