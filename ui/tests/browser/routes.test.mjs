// Every window and screen the root chooses, reached through the demo, with
// the transitions between them; each pictured in a dark and a light theme.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { shotThemes, useBrowser } from './harness.mjs';

const env = useBrowser();

const incomingWindow = { width: 380, height: 150 };
const screens = [
  ['welcome', '/', 'Connect this device to your organisation'],
  ['pending', '/?demo=pending', 'Your administrator must approve this device'],
  ['signin', '/?demo=signin', 'Welcome back, Inès Marlow'],
  ['password-change', '/?demo=chat&temp', 'Choose your password'],
  ['messenger', '/?demo=chat', 'Messages encrypted end to end'],
  ['settings', '/?demo=signin#settings', 'Theme, language and density of the app.'],
  ['call-window', '/?demo=chat#call&c=c2&t=harbour-ops&k=channel&v=1', 'harbour-ops'],
  ['incoming-call', '/?demo=chat#incoming&c=c2&f=Mira%20%C3%96lund&k=channel&t=harbour-ops', 'Mira Ölund started a call in #harbour-ops', incomingWindow],
  ['incoming-direct', '/?demo=chat#incoming&c=c1&f=Teodor%20Vask', 'Teodor Vask is calling you', incomingWindow],
  ['call-without-conversation', '/?demo=signin#call&t=nobody', 'Welcome back, Inès Marlow'],
];

describe('routes', () => {
  for (const [name, path, text, size] of screens) {
    it(name, async () => {
      const { page, problems } = await env.visit(path, { prefs: { theme: 'midnight' }, size });
      await page.getByText(text).first().waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'midnight');
      await shotThemes(page, name);
      assert.deepEqual(problems, []);
    });
  }

  it('the call window keeps its dark palette in a light theme', async () => {
    const { page } = await env.visit('/?demo=chat#call&c=c2&t=ops', { prefs: { theme: 'light' } });
    const bg = await page.locator('.cw').evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(bg, 'rgb(7, 9, 12)');
  });

  it('walks welcome → pending and asks before forgetting', async () => {
    const { page, problems } = await env.visit('/');
    await page.getByLabel('Enrollment link').fill('vorlith://enroll/vre1.demo');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Enroll this device' }).click();
    await page.getByText('Your administrator must approve this device').waitFor({ timeout: 10000 });
    await page.getByRole('img', { name: '4 8 2 9 1 3' }).waitFor();
    page.once('dialog', (d) => {
      assert.equal(d.message(), "Remove this device's enrollment?");
      void d.accept();
    });
    await page.getByRole('button', { name: 'Cancel the enrollment' }).click();
    // The demo keeps its state in the page: forgetting leaves it pending, as a
    // real native side would not; the confirmation and the refresh are what count.
    await page.getByText('Your administrator must approve this device').waitFor();
    assert.deepEqual(problems, []);
  });

  it('walks sign-in → messenger → sign-out → sign-in', async () => {
    const { page, problems } = await env.visit('/?demo=signin');
    await page.getByLabel('Password').fill('correct horse battery');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('Messages encrypted end to end').waitFor({ timeout: 10000 });
    await page.getByRole('button', { name: 'Your account' }).click();
    await page.getByRole('menuitem', { name: 'Sign out' }).click();
    await page.getByText('Welcome back, Inès Marlow').waitFor();
    assert.deepEqual(problems, []);
  });

  it('opens and closes the settings over any screen', async () => {
    const { page } = await env.visit('/?demo=pending');
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByText('Theme, language and density of the app.').waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByText('Your administrator must approve this device').waitFor();
  });
});
