// A conversation of thousands of messages, read as a person reads it in
// Chromium: only the rows near the view are drawn, yet the reading position
// never jumps, a search hit far up is shown, a new message brings the end
// back, and the focus stays where it was.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, shotThemes, useBrowser } from './harness.mjs';
import { installBridge, signedInStatus } from './testBridge.mjs';

const env = useBrowser({ args: ['--disable-smooth-scrolling'] });
const total = 3000;
const farUp = 120;
const people = [
  { user_id: 'me', display_name: 'Inès Marlow', read_seq: total },
  { user_id: 'u2', display_name: 'Teodor Vask', read_seq: total - 5 },
];
const words = 'berth crane shift tug cargo quay inspection schedule hydraulic report the a of to and is on at'.split(' ');

// Bodies of one to several lines and a day line every 200 messages, so rows differ in height from any estimate.
function message(i) {
  const length = 3 + ((i * 13) % 70);
  const mine = i % 3 === 0;
  return {
    id: 'm-' + i,
    seq: i + 1,
    sender_user: mine ? 'me' : 'u2',
    sender_name: mine ? 'Inès Marlow' : 'Teodor Vask',
    body: (i === farUp ? 'anchor-phrase ' : '') + Array.from({ length }, (_, k) => words[(i + k * 5) % words.length]).join(' '),
    sent_at: Date.UTC(2026, 9, 1, 8) + Math.floor(i / 200) * 86400000 + (i % 200) * 360000,
    mine,
    kind: 'text',
    verified: true,
    reactions: i === farUp + 1 ? [{ emoji: '👍', users: ['u2'] }] : [],
  };
}

async function longConversation({ size, language } = {}) {
  const messages = Array.from({ length: total }, (_, i) => message(i));
  const opened = await openPage(env.browser);
  const { page } = opened;
  if (size) await page.setViewportSize(size);
  await page.exposeBinding('__relay', (_, cmd) => ({ value: cmd === 'messages' ? messages : [] }));
  const conversation = { id: 'long', kind: 'direct', title: 'Teodor Vask', topic: '', members: people, last_message: null, unread: 0, ready: true };
  await installBridge(
    page,
    {
      app_info: { value: signedInStatus },
      get_prefs: { value: language ? { language } : {} },
      auth_state: { value: { password_must_change: false } },
      conversations: { value: [conversation] },
      profile: { value: { user_id: 'me', display_name: 'Inès Marlow' } },
      file_policy: { value: { max_upload_mb: 512, allow_downloads: true } },
      org_policies: { value: { allow_external_clipboard: true } },
      presence: { value: { users: {}, mine: '', in_call: false } },
      search_messages: { value: [{ conversation: 'long', conversation_title: 'Teodor Vask', kind: 'direct', message: message(farUp) }] },
    },
    ['messages'],
  );
  await page.goto(env.server.url + '/');
  await page.locator('.cl-conv', { hasText: 'Teodor Vask' }).click();
  await page.locator('#msg-m-' + (total - 1)).waitFor();
  return { ...opened, messages };
}

/** The rows drawn, and the list's geometry. */
const drawn = (page) =>
  page.evaluate(() => {
    const list = document.querySelector('.cl-messages');
    return { rows: list.querySelectorAll('.cl-msg').length, scrollTop: list.scrollTop, scrollHeight: list.scrollHeight, clientHeight: list.clientHeight };
  });

/** The first row wholly in view, and its top on screen. */
const firstInView = (page) =>
  page.evaluate(() => {
    const list = document.querySelector('.cl-messages').getBoundingClientRect();
    for (const row of document.querySelectorAll('.cl-msg')) {
      const box = row.getBoundingClientRect();
      if (box.top >= list.top) return { id: row.id, top: box.top };
    }
    return null;
  });

const frames = (page, n = 3) => page.evaluate((count) => new Promise((done) => { const step = (k) => (k === 0 ? done() : requestAnimationFrame(() => step(k - 1))); step(count); }), n);

describe('a long conversation', () => {
  it('opens at its end with only the rows near the view drawn, and scrolls up without the rows in view moving', async () => {
    const { page, problems } = await longConversation();
    const start = await drawn(page);
    assert.ok(start.rows < 100, `${start.rows} rows drawn of ${total}`);
    assert.ok(start.scrollHeight > total * 40, 'the scroll range stands for every message');
    assert.ok(start.scrollHeight - start.scrollTop - start.clientHeight < 40, 'at the end');
    await shotThemes(page, 'chat-long-end');

    await page.locator('.cl-messages').hover();
    // Each step moves what is read by exactly the wheel's distance, while older rows replace the spacer above.
    for (let step = 0; step < 15; step++) {
      const before = await firstInView(page);
      await page.mouse.wheel(0, -600);
      await frames(page);
      const after = await page.evaluate((id) => document.getElementById(id)?.getBoundingClientRect().top ?? null, before.id);
      assert.ok(after !== null && Math.abs(after - before.top - 600) <= 2, `step ${step}: ${before.id} moved from ${before.top} to ${after}`);
    }
    assert.ok((await drawn(page)).rows < 200, 'rows far below were taken away');

    await page.evaluate(() => (document.querySelector('.cl-messages').scrollTop = 0));
    await page.locator('#msg-m-0').waitFor();
    await page.locator('.cl-conv-start').waitFor();
    await shotThemes(page, 'chat-long-top');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('shows a search hit far up, centred and flashed, and a new message brings the end back, keeping the focus far up', async () => {
    const { page, messages } = await longConversation();
    await page.getByRole('searchbox', { name: 'Search' }).fill('anchor-phrase');
    await page.locator('.cl-hit').click();
    const hit = page.locator('#msg-m-' + farUp);
    await page.locator('#msg-m-' + farUp + '.flash').waitFor();
    const [row, list] = await Promise.all([hit.boundingBox(), page.locator('.cl-messages').boundingBox()]);
    assert.ok(Math.abs(row.y + row.height / 2 - (list.y + list.height / 2)) < 60, 'centred');
    await frames(page, 5);
    assert.ok(await hit.isVisible(), 'still in view once the rows around it are drawn');

    // The focus stays on a control far up while the list goes to its end.
    const reaction = page.locator('#msg-m-' + (farUp + 1) + ' .cl-reaction');
    await reaction.focus();

    messages.push({ ...message(total), id: 'm-new', body: 'one more message' });
    await page.evaluate(() => window.__bridge.emit('messenger-changed', null));
    await page.locator('#msg-m-new').waitFor();
    await frames(page);
    const end = await drawn(page);
    assert.ok(end.scrollHeight - end.scrollTop - end.clientHeight < 40, 'back at the end');
    assert.ok(await page.evaluate(() => document.activeElement?.classList.contains('cl-reaction') && document.activeElement.isConnected), 'focus kept');
    await page.close();
  });

  it('shows the tools of a row that ends a block and the emoji menu over the next block, in both languages', async () => {
    for (const language of ['en', 'fr']) {
      const { page } = await longConversation({ language });
      // The last row of a drawn block and the first row of the next, their edge brought to the middle of the view.
      const ids = await page.evaluate(() => {
        const list = document.querySelector('.cl-messages');
        const block = [...list.querySelectorAll('.cl-msg-block')].find((b) => b.nextElementSibling?.classList.contains('cl-msg-block'));
        const view = list.getBoundingClientRect();
        list.scrollTop += block.getBoundingClientRect().bottom - (view.top + view.height / 2);
        return [[...block.querySelectorAll('.cl-msg')].at(-1).id, block.nextElementSibling.querySelector('.cl-msg').id];
      });
      await frames(page);
      const onTop = (selector) =>
        page.evaluate((sel) => {
          const element = document.querySelector(sel);
          const box = element.getBoundingClientRect();
          return element.contains(document.elementFromPoint(box.left + box.width / 2, box.top + 3));
        }, selector);
      const [last, next] = ids.map((id) => page.locator('#' + id));
      await next.hover();
      assert.ok(await onTop(`#${ids[1]} .cl-msg-actions`), 'the tools of a block\'s first row over the row above');
      await last.hover();
      await last.locator('.cl-msg-actions > button').first().click();
      await last.locator('.cl-emoji-pick').waitFor();
      assert.ok(await onTop(`#${ids[0]} .cl-emoji-pick button`), 'the emoji menu over the next block');
      await shotThemes(page, `chat-long-emoji-menu-${language}`);
      await page.close();
    }
  });

  it('opens at its end in the narrow layout, and draws the middle of the list at both widths in French', async () => {
    const { page } = await longConversation({ size: { width: 760, height: 800 }, language: 'fr' });
    await page.waitForFunction(() => document.documentElement.lang === 'fr');
    for (const width of [760, 1200]) {
      await page.setViewportSize({ width, height: 800 });
      await page.evaluate(() => {
        const list = document.querySelector('.cl-messages');
        list.scrollTop = list.scrollHeight / 2;
      });
      await frames(page, 5);
      assert.ok(await firstInView(page), `rows drawn in the middle at ${width} px`);
      await shotThemes(page, `chat-long-middle-${width}-fr`);
    }
    await page.close();
  });
});
