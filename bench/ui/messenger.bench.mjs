// The messenger with long conversations, in Chromium on the built page: a
// test shell (the page's bridge, defined before the page loads) answers
// `messages` with 1,000 and 10,000 generated messages. Measures selection to
// the painted end of the list, the p95 frame while scrolling up, and the
// render after one appended message (read far from the list's end, then at
// its end); the same figures for plain DOM rows built in the same page are
// the reference. Each figure is taken twice: as
// wall time, and as the page's main-thread CPU time from a trace (marks in the
// page carry the thread's clock), which a busy machine distorts far less.
// Five runs by default (VOR_BENCH_RUNS), medians printed; VOR_BENCH_ONLY=small
// or big runs one size; VOR_BENCH_PROFILE=1 also prints where the main
// thread's time went, and the slowest scroll frames. Printed, never asserted.
import { createRequire } from 'node:module';
import { loadavg } from 'node:os';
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
  // JSON calls over the byte route (a conversation's messages) get the same
  // answers as the UTF-8 bytes of their JSON text, which the native side
  // writes: a list's bytes are kept, as a blob, and grown by what was
  // appended, so the page's clock counts only its reading. The body of a
  // response made from a blob streams from the browser's blob store, as a
  // network body does; one made from a string or bytes would first encode or
  // copy the whole answer in the page's thread, work of the native side.
  // As the native side does, a long answer carries a digest of its bytes but
  // the last, and goes as its rest when the page offers an earlier answer it
  // begins with (here a tag per answer given, as a list only grows).
  const routePrefix = '/.vorlith/invoke/';
  const realFetch = window.fetch;
  const written = new Map();
  let nextTag = 1;
  const answerOf = (value, known) => {
    const headers = { 'content-type': 'application/json' };
    if (!Array.isArray(value)) return new Response(new Blob([JSON.stringify(value)]), { headers });
    const kept = written.get(value);
    let blob = kept?.blob ?? new Blob([JSON.stringify(value)]);
    if (kept && kept.length !== value.length) blob = new Blob([blob.slice(0, blob.size - 1), value.slice(kept.length).map((m) => ',' + JSON.stringify(m)).join('') + ']']);
    const held = kept?.held ?? new Map();
    const tag = kept?.blob === blob ? kept.tag : String(nextTag++);
    held.set(tag, blob.size - 1);
    written.set(value, { blob, length: value.length, tag, held });
    if (blob.size < 65536) return new Response(blob, { headers });
    headers['x-vorlith-digest'] = tag;
    const [from, offeredTag] = (known ?? '').split(' ');
    if (held.get(offeredTag) === Number(from)) {
      headers['x-vorlith-continues'] = from;
      blob = blob.slice(Number(from));
    }
    return new Response(blob, { headers });
  };
  window.fetch = async (input, init) => {
    const path = new URL(String(input), location.href).pathname;
    if (!path.startsWith(routePrefix)) return realFetch(input, init);
    const cmd = decodeURIComponent(path.slice(routePrefix.length));
    const value = answers[cmd] ? answers[cmd](JSON.parse(String(init?.body ?? '{}'))) : null;
    return answerOf(value, init?.headers?.['x-vorlith-known']);
  };
  window.benchAppend = (id) => {
    const list = lists.big;
    list.push({ ...list[list.length - 1], id, seq: list.length + 1, body: 'one more message' });
    for (const h of handlers['messenger-changed'] ?? []) window.vorlithReceive.event(h, { event: 'messenger-changed', payload: null });
  };
}

// In the page: time from an action to the frame after the awaited element exists.
// The element is seen as it is inserted (a check at each frame would add the
// frame that saw it to anything that arrives between frames).
// The marks (console.timeStamp) let the trace give the main thread's CPU time between them.
function untilPainted(elementId) {
  return new Promise((resolve) => {
    const start = performance.now();
    console.timeStamp('bench-start');
    const afterNextFrame = () =>
      requestAnimationFrame(() =>
        setTimeout(() => {
          console.timeStamp('bench-end');
          resolve(performance.now() - start);
        }, 0),
      );
    if (document.getElementById(elementId)) return afterNextFrame();
    const watch = new MutationObserver(() => {
      if (!document.getElementById(elementId)) return;
      watch.disconnect();
      afterNextFrame();
    });
    watch.observe(document.body, { childList: true, subtree: true });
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
            console.timeStamp('bench-frame');
            const now = performance.now();
            frames.push(now - last);
            last = now;
            step(n + 1);
          });
        };
        requestAnimationFrame(() => {
          console.timeStamp('bench-frame');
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

/** One plain row appended at the end of the plain rows, read at their end: the floor of the append figure. */
async function plainAppendOne(page) {
  return page.evaluate((untilPaintedSource) => {
    const box = document.getElementById('plain');
    box.scrollTop = box.scrollHeight;
    const started = new Function('return ' + untilPaintedSource)()('plain-appended');
    const row = document.createElement('div');
    row.id = 'plain-appended';
    row.className = 'cl-msg';
    row.innerText = 'Teodor Vask 09:41 AM — one more message';
    box.append(row);
    row.scrollIntoView({ block: 'end' });
    return started;
  }, untilPainted.toString());
}

/** The list scrolled to its end, and a moment for what that draws and what idle work follows. */
async function settle(page, selector = '.cl-messages') {
  await page.evaluate((sel) => {
    const list = document.querySelector(sel);
    if (list) list.scrollTop = list.scrollHeight;
  }, selector);
  await page.waitForTimeout(1000);
}

const categories = ['devtools.timeline'];
const profiling = process.env.VOR_BENCH_PROFILE === '1';
if (profiling) categories.push('disabled-by-default-devtools.timeline', 'v8.execute', 'blink', 'v8');

/** Runs one measurement under a trace; gives its result and the trace's events. */
async function traced(browser, page, measure) {
  await browser.startTracing(page, { categories });
  const result = await measure();
  const trace = JSON.parse((await browser.stopTracing()).toString());
  return { result, events: trace.traceEvents ?? trace };
}

const marks = (events) => events.filter((e) => e.name === 'TimeStamp' && e.args?.data?.message?.startsWith('bench-')).sort((a, b) => a.ts - b.ts);

/** Main-thread CPU time between the start and end marks, in ms. */
function cpuBetween(events) {
  const m = marks(events);
  const start = m.find((e) => e.args.data.message === 'bench-start');
  const end = m.find((e) => e.args.data.message === 'bench-end');
  return (end.tts - start.tts) / 1000;
}

/** Main-thread CPU time of each frame between consecutive frame marks, in ms. */
const cpuPerFrame = (events) =>
  marks(events)
    .filter((e) => e.args.data.message === 'bench-frame')
    .map((e, i, all) => (i === 0 ? null : (e.tts - all[i - 1].tts) / 1000))
    .slice(1);

/** The main thread's time between two marks (the first and last by default) by event, self time only, largest first. */
function breakdown(events, from = marks(events)[0].ts, to = marks(events).at(-1).ts) {
  const thread = marks(events)[0].tid;
  const spans = events.filter((e) => e.tid === thread && e.ph === 'X' && e.tdur !== undefined && e.ts >= from && e.ts <= to).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map();
  const stack = [];
  for (const e of spans) {
    while (stack.length > 0 && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
    const parent = stack[stack.length - 1];
    if (parent) self.set(parent.name, (self.get(parent.name) ?? 0) - e.tdur);
    self.set(e.name, (self.get(e.name) ?? 0) + e.tdur);
    stack.push(e);
  }
  return [...self]
    .filter(([, us]) => us >= 500)
    .sort((a, b) => b[1] - a[1])
    .map(([name, us]) => `${name} ${(us / 1000).toFixed(1)}`)
    .join(', ');
}

const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * q))];
const median = (values) => quantile(values, 0.5);

async function oneRun(browser, server, id, count) {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  await page.addInitScript(testShell);
  await page.goto(server.url + '/');
  await page.locator('.cl-conv', { hasText: 'Start' }).waitFor();
  const r = {};
  const open = await traced(browser, page, () =>
    page.evaluate(
      ([conv, last, wait]) => {
        const measured = new Function('return ' + wait)()(`msg-${conv}-${last}`);
        [...document.querySelectorAll('.cl-conv')].find((b) => b.textContent.includes(conv === 'big' ? 'Big' : 'Small')).click();
        return measured;
      },
      [id, count - 1, untilPainted.toString()],
    ),
  );
  r.open = open.result;
  r.openCpu = cpuBetween(open.events);
  const scroll = await traced(browser, page, () => scrollP95(page, '.cl-messages'));
  r.p95 = scroll.result;
  r.frameCpu = cpuPerFrame(scroll.events);
  if (id === 'big') {
    // First while the list is read far from its end (the new message brings it there), then read at its end.
    const appendOne = (messageId) =>
      traced(browser, page, () =>
        page.evaluate(
          ([appended, wait]) => {
            const measured = new Function('return ' + wait)()('msg-' + appended);
            window.benchAppend(appended);
            return measured;
          },
          [messageId, untilPainted.toString()],
        ),
      );
    const away = await appendOne('big-appended');
    r.append = away.result;
    r.appendCpu = cpuBetween(away.events);
    await settle(page);
    const atEnd = await appendOne('big-appended-2');
    r.appendEnd = atEnd.result;
    r.appendEndCpu = cpuBetween(atEnd.events);
    if (profiling) console.log(`  append: ${breakdown(away.events)}\n  append at the end: ${breakdown(atEnd.events)}`);
  }
  const plain = await traced(browser, page, () => plainRows(page, count));
  r.plainBuild = plain.result;
  r.plainBuildCpu = cpuBetween(plain.events);
  const plainScroll = await traced(browser, page, () => scrollP95(page, '#plain'));
  r.plainP95 = plainScroll.result;
  r.plainFrameCpu = cpuPerFrame(plainScroll.events);
  if (id === 'big') {
    await settle(page);
    const plainAppend = await traced(browser, page, () => plainAppendOne(page));
    r.plainAppend = plainAppend.result;
    r.plainAppendCpu = cpuBetween(plainAppend.events);
  }
  if (profiling) {
    console.log(`  open: ${breakdown(open.events)}`);
    console.log(`  scroll: ${breakdown(scroll.events)}`);
    console.log(`  plain scroll: ${breakdown(plainScroll.events)}`);
    const frames = marks(scroll.events).filter((e) => e.args.data.message === 'bench-frame');
    const slowest = frames.slice(1).map((e, i) => ({ from: frames[i], to: e })).sort((a, b) => b.to.tts - b.from.tts - (a.to.tts - a.from.tts));
    for (const { from, to } of slowest.slice(0, 5)) console.log(`  slow frame ${((to.tts - from.tts) / 1000).toFixed(1)} ms: ${breakdown(scroll.events, from.ts, to.ts).split(', ').slice(0, 10).join(', ')}`);
  }
  await page.close();
  return r;
}

const ms = (v) => (v < 100 ? v.toFixed(1) : v.toFixed(0)) + ' ms';
const ratio = (a, b) => (a / b).toFixed(2);

function report(count, runs) {
  const m = (key) => median(runs.map((r) => r[key]));
  const mq = (key, q) => median(runs.map((r) => quantile(r[key], q)));
  const lines = [
    `messenger, ${count} messages, median of ${runs.length} (load ${loadavg()[0].toFixed(0)}):`,
    `  wall: open ${ms(m('open'))} (plain rows ${ms(m('plainBuild'))}, ratio ${ratio(m('open'), m('plainBuild'))}), ` +
      `scroll p95 ${ms(m('p95'))} (plain ${ms(m('plainP95'))}, ratio ${ratio(m('p95'), m('plainP95'))})` +
      (count === 10000 ? `, append ${ms(m('append'))}, at the end ${ms(m('appendEnd'))} (plain row ${ms(m('plainAppend'))}, ratio ${ratio(m('appendEnd'), m('plainAppend'))})` : ''),
    `  main-thread CPU: open ${ms(m('openCpu'))} (plain rows ${ms(m('plainBuildCpu'))}, ratio ${ratio(m('openCpu'), m('plainBuildCpu'))}), ` +
      `scroll frame median ${ms(mq('frameCpu', 0.5))} p95 ${ms(mq('frameCpu', 0.95))} (plain ${ms(mq('plainFrameCpu', 0.5))} / ${ms(mq('plainFrameCpu', 0.95))}, p95 ratio ${ratio(mq('frameCpu', 0.95), mq('plainFrameCpu', 0.95))})` +
      (count === 10000 ? `, append ${ms(m('appendCpu'))}, at the end ${ms(m('appendEndCpu'))} (plain row ${ms(m('plainAppendCpu'))}, ratio ${ratio(m('appendEndCpu'), m('plainAppendCpu'))})` : ''),
  ];
  console.log(lines.join('\n'));
}

const runCount = Number(process.env.VOR_BENCH_RUNS ?? 5);
const sizes = [
  ['small', 1000],
  ['big', 10000],
].filter(([id]) => process.env.VOR_BENCH_ONLY === undefined || process.env.VOR_BENCH_ONLY === id);
const server = await startServer();
const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
try {
  for (const [id, count] of sizes) {
    const runs = [];
    for (let run = 0; run < runCount; run++) {
      const r = await oneRun(browser, server, id, count);
      runs.push(r);
      console.log(
        `  run ${run + 1}: open ${ms(r.open)} / ${ms(r.openCpu)} CPU, p95 ${ms(r.p95)} / frame CPU p95 ${ms(quantile(r.frameCpu, 0.95))}` +
          (r.append === undefined ? '' : `, append ${ms(r.append)} / ${ms(r.appendCpu)} CPU, at the end ${ms(r.appendEnd)} / ${ms(r.appendEndCpu)} CPU (plain ${ms(r.plainAppendCpu)} CPU)`) +
          `; plain ${ms(r.plainBuild)} / ${ms(r.plainBuildCpu)} CPU, p95 ${ms(r.plainP95)}; load ${loadavg()[0].toFixed(0)}`,
      );
    }
    report(count, runs);
  }
} finally {
  await browser.close();
  await server.close();
}
