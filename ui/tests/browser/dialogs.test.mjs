// The security-key dialog in each state, toasts and the idle lock.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, shotThemes, useBrowser } from './harness.mjs';

const env = useBrowser();

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.vorDemoEmit(e, p), [event, payload]);
const pin = (over) => ({ new: false, retries: null, wrong: false, min_length: 4, fingerprint_blocked: false, ...over });

/** The demo messenger in a page of its own, on a clock that the test runs. */
async function messengerOnClock() {
  const opened = await openPage(env.browser);
  await opened.page.clock.install();
  await opened.page.goto(env.server.url + '/?demo=chat');
  await opened.page.getByText('Messages encrypted end to end').waitFor();
  return opened;
}

describe('security-key dialog', () => {
  it('shows every state', async () => {
    const { page, problems } = await env.visit('/?demo=signin');
    await page.getByText('Welcome back').waitFor();
    const dialog = page.getByRole('dialog');

    await emit(page, 'key-status', 'insert');
    await dialog.getByText('Plug in your security key (YubiKey).').waitFor();
    await shotThemes(page, 'key-insert');

    await emit(page, 'key-status', 'touch');
    await dialog.getByText('Touch your security key.').waitFor();
    await shotThemes(page, 'key-touch');

    await emit(page, 'key-status', 'fingerprint_retry');
    await dialog.getByText('Fingerprint not recognised.', { exact: false }).waitFor();
    await shotThemes(page, 'key-fingerprint-retry');

    await emit(page, 'key-pin', pin({ retries: 2, wrong: true }));
    await dialog.getByText('PIN of the security key').waitFor();
    await dialog.getByText('2 attempts left before the key locks.').waitFor();
    await page.keyboard.type('12345');
    await shotThemes(page, 'key-pin');
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await dialog.getByText('Talking to the security key…').waitFor();
    await shotThemes(page, 'key-working');

    await emit(page, 'key-pin', pin({ new: true, min_length: 6, fingerprint_blocked: true }));
    await dialog.getByText('Choose the PIN of this key').waitFor();
    await page.getByLabel('New PIN').fill('123456');
    await page.getByLabel('PIN again').fill('654321');
    await shotThemes(page, 'key-new-pin');
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await dialog.getByText('The two PINs are different.').waitFor();
    await shotThemes(page, 'key-mismatch');

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
  });

  it('the insert prompt of the demo arrives by itself with nfc', async () => {
    const { page } = await env.visit('/?demo=signin&nfc');
    await page.getByRole('dialog').getByText('Plug in your security key (YubiKey).').waitFor({ timeout: 5000 });
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  });
});

describe('toasts', () => {
  it('keeps the last four and lets each go after 4.5 s', async () => {
    const { page, problems } = await messengerOnClock();
    for (let n = 1; n <= 5; n++) await emit(page, 'history-status', { state: 'ok', restored: n, key_protects: true });
    const toasts = page.locator('.vr-toast');
    assert.deepEqual(await toasts.allTextContents(), [2, 3, 4, 5].map((n) => `History restored: ${n} messages.`));
    await shotThemes(page, 'toasts');
    await page.clock.runFor(4600);
    await toasts.first().waitFor({ state: 'detached' });
    assert.equal(await toasts.count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('idle lock', () => {
  it('signs out after the policy period and says why on the sign-in screen', async () => {
    const { page } = await messengerOnClock();
    await page.clock.runFor(14 * 60000);
    assert.equal(await page.getByText('Messages encrypted end to end').count(), 1);
    await page.clock.runFor(60000 + 15000);
    await page.getByText('Vorlith locked itself after 15 min without activity.', { exact: false }).waitFor();
    await shotThemes(page, 'idle-locked');
    await page.close();
  });

  it('a key press keeps the messenger open', async () => {
    const { page } = await messengerOnClock();
    await page.clock.runFor(10 * 60000);
    await page.keyboard.press('Shift');
    await page.clock.runFor(10 * 60000);
    assert.equal(await page.getByText('Messages encrypted end to end').count(), 1);
    await page.close();
  });
});
