// The messenger on the demo backend, used as a person uses it, in Chromium.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, shot, shotThemes, useBrowser } from './harness.mjs';

const env = useBrowser();
const narrow = { width: 760, height: 800 };

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.vorDemoEmit(e, p), [event, payload ?? null]);
const messenger = async (path = '/?demo=chat', options) => {
  const opened = await env.visit(path, options);
  await opened.page.locator('.cl-msg').first().waitFor();
  return opened;
};
const open = (page, name) => page.locator('.cl-conv', { hasText: name }).click();
/** The thumbnail's load scrolls the list to its end: wait for it before pointing at rows. */
const settled = (page) => page.waitForFunction(() => document.querySelector('.cl-file-thumb img')?.complete === true);
const composer = (page) => page.getByRole('textbox', { name: 'Message', exact: true });

/** A page of its own whose clock the test runs. */
async function onClock(path = '/?demo=chat') {
  const opened = await openPage(env.browser);
  await opened.page.clock.install();
  await opened.page.goto(env.server.url + path);
  await opened.page.locator('.cl-side').waitFor();
  return opened;
}

describe('messenger', () => {
  it('shows each conversation with days, groups, call lines, receipts, reactions and files, in both languages', async () => {
    for (const language of ['en', 'fr']) {
      const { page, problems } = await messenger('/?demo=chat', { prefs: { language } });
      assert.equal(await page.locator('.cl-chat.open').count(), 0, 'the first conversation is selected without opening the pane');
      await page.locator('.cl-file-thumb img').waitFor();
      assert.equal(await page.locator('.cl-call-line').count(), 2);
      assert.equal(await page.locator('.cl-call-line.missed').count(), 0, 'an unanswered call of the own is not missed');
      assert.ok((await page.locator('.cl-msg-time').first().textContent()).match(language === 'en' ? /^\d\d:\d\d [AP]M$/ : /^\d\d:\d\d$/));
      await shotThemes(page, `chat-direct-${language}`);
      await open(page, 'harbour-ops');
      await page.getByText(language === 'en' ? 'A call is in progress here' : 'Un appel est en cours ici').waitFor();
      await shotThemes(page, `chat-channel-${language}`);
      await open(page, 'Mira');
      await page.locator('.cl-expiry').waitFor();
      await shotThemes(page, `chat-expiring-${language}`);
      assert.deepEqual(problems, []);
    }
  });

  it('opens an image in the viewer and saves a file with progress', async () => {
    const { page } = await messenger();
    await page.locator('.cl-file-thumb img').waitFor();
    await page.getByRole('button', { name: 'Open crane-load-chart.png' }).click();
    await page.getByRole('dialog').locator('.cl-file-full').waitFor();
    // The viewer covers the window, though it opens from a row of the list, with its title and close button in view.
    const viewport = page.viewportSize();
    assert.deepEqual(await page.locator('.vr-overlay').boundingBox(), { x: 0, y: 0, width: viewport.width, height: viewport.height });
    await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click({ trial: true });
    await shotThemes(page, 'chat-viewer');
    await page.getByRole('dialog').getByRole('button', { name: 'Save' }).click();
    await page.getByText('Saved: /home/ines/Downloads/berth-plan-w50.pdf').waitFor();
  });

  it('groups, marks own messages read and lets a reaction be withdrawn', async () => {
    const { page } = await messenger();
    await settled(page);
    const perfect = page.locator('.cl-msg', { hasText: 'Perfect, thanks.' });
    assert.match(await page.locator('.cl-msg', { hasText: 'I will bring the load charts.' }).getAttribute('class'), /grouped/);
    assert.doesNotMatch(await perfect.getAttribute('class'), /grouped/);
    const thumbs = perfect.locator('.cl-reaction');
    assert.equal(await thumbs.getAttribute('aria-pressed'), 'true');
    await thumbs.click();
    await thumbs.waitFor({ state: 'detached' });
    await perfect.hover();
    await perfect.getByRole('button', { name: 'Add a reaction' }).click();
    await page.getByRole('menuitem', { name: '👍' }).click();
    await perfect.locator('.cl-reaction.mine').waitFor();
  });

  it('edits in place, closes an unchanged edit, and asks before deleting', async () => {
    const { page } = await messenger();
    await settled(page);
    const row = page.locator('.cl-msg', { hasText: 'tug crew briefing' });
    await row.hover();
    await row.getByRole('button', { name: 'Edit' }).click();
    const editor = page.getByRole('textbox', { name: 'Edit' });
    assert.equal(await editor.getAttribute('rows'), '2');
    await editor.press('Enter');
    await editor.waitFor({ state: 'detached' });
    // The bar shows on hover, shown above; on a busy machine the hover can
    // race the redraw, so the click goes to the button itself.
    await row.locator('button[aria-label="Edit"]').dispatchEvent('click');
    await editor.fill('I moved the briefing to 8:15.');
    await editor.press('Enter');
    await page.getByText('I moved the briefing to 8:15.').waitFor();
    const mine = page.locator('.cl-msg.mine').first();
    await mine.hover();
    await mine.locator('button[aria-label="Delete"]').dispatchEvent('click');
    await shotThemes(page, 'chat-delete-confirm');
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByText('This message was deleted.').waitFor();
  });

  it('does not send on Enter inside an input-method composition', async () => {
    const { page } = await messenger();
    await composer(page).fill('かな');
    await composer(page).evaluate((area) => {
      area.dispatchEvent(new CompositionEvent('compositionstart'));
      area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, isComposing: true }));
    });
    assert.equal(await composer(page).inputValue(), 'かな');
    await composer(page).press('Enter');
    await page.locator('.cl-msg-text', { hasText: 'かな' }).waitFor();
    assert.equal(await composer(page).inputValue(), '');
  });

  it('stages a pasted screenshot under a dated name and a JPEG as jpg', async () => {
    const { page } = await messenger();
    const paste = (name, type) =>
      composer(page).evaluate(
        (area, [n, t]) => {
          const data = new DataTransfer();
          data.items.add(new File([new Uint8Array([1, 2, 3])], n, { type: t }));
          area.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
        },
        [name, type],
      );
    await paste('image.png', 'image/png');
    await paste('', 'image/jpeg');
    const names = page.locator('.cl-staged-name');
    await names.nth(1).waitFor();
    const [png, jpg] = await names.allTextContents();
    assert.match(png, /^Pasted image-20\d{12}\.png$/);
    assert.match(jpg, /^Pasted image-20\d{12}\.jpg$/);
  });

  it('stages dropped files into the selected conversation, skips folders, and shows the overlay while dragging', async () => {
    const { page } = await messenger();
    const drag = (type, names, folders = []) =>
      page.evaluate(
        ([t, n, f]) => {
          const data = new DataTransfer();
          for (const name of n) data.items.add(new File(['x'], name, { type: 'text/plain' }));
          const entry = DataTransferItem.prototype.webkitGetAsEntry;
          DataTransferItem.prototype.webkitGetAsEntry = function () {
            return { isDirectory: f.includes(this.getAsFile()?.name) };
          };
          try {
            document.body.dispatchEvent(new DragEvent(t, { dataTransfer: data, bubbles: true, cancelable: true }));
          } finally {
            DataTransferItem.prototype.webkitGetAsEntry = entry;
          }
        },
        [type, names, folders],
      );
    await drag('dragenter', ['a.txt']);
    await page.locator('.cl-drop').waitFor();
    await shotThemes(page, 'chat-drop');
    await drag('dragover', ['a.txt']);
    await drag('drop', ['notes.txt', 'photos', 'plan.txt'], ['photos']);
    await page.locator('.cl-drop').waitFor({ state: 'detached' });
    await page.getByText('photos was not added: folders cannot be sent.').waitFor();
    await page.locator('.cl-staged-name').nth(1).waitFor();
    assert.deepEqual(await page.locator('.cl-staged-name').allTextContents(), ['notes.txt', 'plan.txt']);
    await open(page, 'harbour-ops');
    assert.equal(await page.locator('.cl-staged-file').count(), 0);
    await open(page, 'Teodor');
    assert.equal(await page.locator('.cl-staged-file').count(), 2);
  });

  it('stages nothing dropped while no conversation is selected, and shows the empty state', async () => {
    const { page } = await env.visit('/?demo=chat&empty');
    await page.getByText('No conversation selected').waitFor();
    await page.getByText('No conversation yet.').waitFor();
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(['x'], 'a.txt'));
      for (const t of ['dragenter', 'drop']) document.body.dispatchEvent(new DragEvent(t, { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    assert.equal(await page.locator('.cl-drop, .cl-staged-file').count(), 0);
    await shotThemes(page, 'chat-empty');
  });

  it('draws too-big and in-progress chips and refuses the send', async () => {
    const { page } = await messenger('/?demo=chat&limit=0');
    await page.getByRole('button', { name: 'Attach files' }).click();
    await page.locator('.cl-staged-file.too-big').waitFor();
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByText('quay-survey-2026.pdf is larger than your organisation allows (0 MB).').waitFor();
    await shotThemes(page, 'chat-too-big');
    const { page: p2 } = await messenger();
    await p2.getByRole('button', { name: 'Attach files' }).click();
    await p2.locator('.cl-staged-file').waitFor();
    await p2.getByRole('button', { name: 'Send' }).click();
    await p2.locator('.cl-staged-file [role=progressbar]').waitFor();
    // The send ends within a second: one picture, in the current theme.
    await shot(p2, 'chat-sending');
    await p2.locator('.cl-staged-file').waitFor({ state: 'detached' });
  });

  it('draws presence dots by size, and the own choice of invisible hollow', async () => {
    const { page } = await messenger();
    const width = (selector) => page.locator(selector).first().evaluate((e) => e.getBoundingClientRect().width);
    assert.equal(await width('.cl-peer-status .cl-dot'), 10);
    assert.equal(await width('.cl-pane-head .cl-avatar-dot .cl-dot'), 11);
    assert.equal(await width('.cl-conv .cl-avatar-dot .cl-dot'), 12);
    await page.getByRole('button', { name: 'Your account' }).click();
    await shotThemes(page, 'chat-menu');
    await page.getByRole('menuitemradio', { name: 'Invisible' }).click();
    await page.locator('.cl-me .cl-dot-offline').waitFor();
    await page.getByRole('button', { name: 'Your account' }).click();
    assert.equal(await page.getByRole('menuitemradio', { name: 'Invisible' }).getAttribute('aria-checked'), 'true');
    await page.locator('.cl-messages').click();
    await page.getByRole('menu').waitFor({ state: 'detached' });
  });

  it('searches messages from two characters, marks café whole, and flashes the hit', async () => {
    const { page } = await messenger();
    const search = page.getByRole('searchbox', { name: 'Search' });
    await search.fill('o');
    assert.equal(await page.getByText('No message found.').count(), 0, 'one character filters only');
    assert.deepEqual(await page.locator('.cl-conv-name bdi').allTextContents(), ['harbour-ops', 'Teodor Vask']);
    await search.fill('cafe');
    await page.getByText('No message found.').waitFor();
    await search.fill('café');
    await page.locator('.cl-hit mark').waitFor();
    assert.equal(await page.locator('.cl-hit mark').textContent(), 'Café');
    await shotThemes(page, 'chat-search');
    await page.locator('.cl-hit').click();
    await page.locator('.cl-msg.flash', { hasText: 'Café du Port' }).waitFor();
    await search.fill('x'.repeat(201));
    await page.getByText('No message found.').waitFor();
  });

  it('creates a direct conversation and a channel from the directory', async () => {
    const { page } = await messenger();
    await page.getByRole('button', { name: 'New conversation' }).first().click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('.cl-person').first().waitFor();
    await dialog.locator('.cl-person', { hasText: 'Teodor' }).click();
    await dialog.locator('.cl-person', { hasText: 'Mira' }).click();
    assert.equal(await dialog.locator('.cl-person.on').count(), 1);
    assert.ok((await dialog.locator('.cl-person', { hasText: 'Jonas' }).textContent()).includes('@jonas.brekke · Planner, Logistics'));
    await shotThemes(page, 'new-direct');
    await dialog.getByRole('radio', { name: 'Channel' }).click();
    assert.equal(await dialog.locator('.cl-person.on').count(), 0);
    const create = dialog.getByRole('button', { name: 'Create the channel' });
    await dialog.getByLabel('Channel name').fill('   ');
    assert.equal(await create.isDisabled(), true);
    await dialog.getByLabel('Channel name').fill('x'.repeat(90));
    assert.equal((await dialog.getByLabel('Channel name').inputValue()).length, 80);
    await shotThemes(page, 'new-channel');
    await create.click();
    await dialog.waitFor({ state: 'detached' });
    await page.locator('.cl-conv.active', { hasText: 'harbour-ops' }).waitFor();
  });

  it('shows the offline banner and the reconnecting label', async () => {
    const { page } = await messenger();
    await emit(page, 'connection', 'unreachable');
    await page.getByText('Reconnecting…').waitFor();
    await page.locator('.cl-offline').waitFor();
    await shotThemes(page, 'chat-offline');
    await emit(page, 'connection', 'online');
    await page.locator('.cl-offline').waitFor({ state: 'detached' });
  });

  it('draws the watermark in both themes', async () => {
    const { page } = await messenger('/?demo=chat&watermark');
    const tile = page.locator('.cl-watermark');
    await tile.waitFor();
    assert.match(decodeURIComponent(await tile.evaluate((e) => e.style.backgroundImage)), /fill="#ffffff"/);
    await shotThemes(page, 'chat-watermark');
    await emit(page, 'prefs-changed', { theme: 'light' });
    await page.waitForFunction(() => decodeURIComponent(document.querySelector('.cl-watermark').style.backgroundImage).includes('#000000'));
  });

  it('asks for the administration code and keeps the dialog on a wrong one', async () => {
    const { page } = await messenger('/?demo=chat&policy=password_totp');
    await page.getByRole('button', { name: 'Your account' }).click();
    await page.getByRole('menuitem', { name: 'Administration' }).click();
    const dialog = page.getByRole('dialog');
    const field = dialog.getByLabel('6-digit code');
    await field.fill('00000');
    assert.equal(await dialog.getByRole('button', { name: 'Open' }).isDisabled(), true);
    await field.fill('000000');
    await dialog.getByRole('button', { name: 'Open' }).click();
    await dialog.locator('.vr-error-text').waitFor();
    assert.equal(await field.inputValue(), '');
    await shotThemes(page, 'chat-admin-code');
  });

  it('follows the 760 px flow: list, pane with its back button, list again', async () => {
    const { page } = await env.visit('/?demo=chat', { size: narrow });
    await page.locator('.cl-conv').first().waitFor();
    assert.equal(await page.locator('.cl-pane').isVisible(), false);
    await shotThemes(page, 'chat-narrow-list');
    await open(page, 'harbour-ops');
    await page.locator('.cl-pane').waitFor();
    assert.equal(await page.locator('.cl-side').isVisible(), false);
    assert.equal(await page.locator('.cl-pane-badge').isVisible(), false);
    assert.equal(await page.locator('.cl-composer-hint').isVisible(), false);
    const back = page.getByRole('button', { name: 'Back to the conversations' });
    const box = await back.boundingBox();
    assert.deepEqual([box.width, box.height], [36, 36]);
    await shotThemes(page, 'chat-narrow-pane');
    await emit(page, 'call-state', { conversation: 'c2', title: 'harbour-ops', status: 'active', others: 2, since: Date.now() - 65000 });
    await page.locator('.cl-call:not(.invite)').waitFor();
    await shotThemes(page, 'chat-narrow-banner');
    await back.click();
    await page.locator('.cl-side').waitFor();
  });
});

describe('call banner and ping', () => {
  it('ends about 4 s after the last state and at once on null, in every state', async () => {
    const { page, problems } = await onClock();
    await page.locator('.cl-msg').first().waitFor();
    await page.clock.pauseAt(Date.now() + 1000);
    const state = (status, others) => emit(page, 'call-state', { conversation: 'c1', title: 'Teodor Vask', status, others, since: Date.now() - 247000 });
    const banner = page.locator('.cl-call:not(.invite)');
    for (const [status, others, text] of [
      ['connecting', 0, 'Connecting…'],
      ['reconnecting', 1, 'Reconnecting…'],
      ['active', 0, 'Ringing…'],
      ['active', 2, '2 participant(s)'],
    ]) {
      await state(status, others);
      await banner.getByText(text, { exact: false }).waitFor();
      await shotThemes(page, `call-banner-${status}-${others}`);
    }
    assert.match(await banner.textContent(), /4:0\d/);
    await page.clock.runFor(3000);
    assert.equal(await banner.count(), 1);
    await page.clock.runFor(2000);
    await banner.waitFor({ state: 'detached' });
    await state('active', 1);
    await banner.waitFor();
    await emit(page, 'call-state', null);
    await banner.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('pings for a message elsewhere while focused with sounds on, never for the open conversation', async () => {
    const { page } = await openPage(env.browser);
    await page.addInitScript(() => {
      window.pings = 0;
      window.AudioContext = class {
        currentTime = 0;
        destination = {};
        resume() {
          return Promise.resolve();
        }
        createGain() {
          return { gain: { setValueAtTime() {}, exponentialRampToValueAtTime() {} }, connect: (x) => x };
        }
        createOscillator() {
          window.pings += 0.5;
          return { frequency: {}, connect: (x) => x, start() {}, stop() {} };
        }
      };
    });
    await page.goto(env.server.url + '/?demo=chat');
    await page.locator('.cl-msg').first().waitFor();
    const pings = () => page.evaluate(() => window.pings);
    await emit(page, 'incoming', [{ conversation: 'c1' }]);
    assert.equal(await pings(), 0);
    await emit(page, 'incoming', [{ conversation: 'c1' }, { conversation: 'c3' }]);
    assert.equal(await pings(), 1);
    await emit(page, 'prefs-changed', { sounds: false });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    await emit(page, 'incoming', [{ conversation: 'c3' }]);
    assert.equal(await pings(), 1);
    await page.close();
  });

  it('lists the directory 200 ms after the dialog opens and after each change', async () => {
    const { page } = await onClock();
    await page.locator('.cl-msg').first().waitFor();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.getByRole('button', { name: 'New conversation' }).first().click();
    const people = page.getByRole('dialog').locator('.cl-person');
    await page.clock.runFor(150);
    assert.equal(await people.count(), 0);
    await page.clock.runFor(100);
    await people.first().waitFor();
    await page.getByRole('dialog').getByRole('searchbox', { name: 'Search people' }).or(page.getByRole('dialog').getByLabel('Search people')).fill('zz');
    await page.clock.runFor(150);
    assert.equal(await people.count(), 3, 'the previous list stays until the wait ends');
    await page.close();
  });
});

