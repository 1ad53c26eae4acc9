// The settings screen on the demo: every section pictured, the switches,
// the privacy rows on Linux, keys with a reused proof, the profile picture.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { shotThemes, useBrowser } from './harness.mjs';

const env = useBrowser();
const narrow = { width: 760, height: 800 };
const sections = [
  ['profile', 'Profile', 'Profil'],
  ['av', 'Audio and video', 'Audio et vidéo'],
  ['appearance', 'Appearance', 'Apparence'],
  ['notifications', 'Notifications', 'Notifications'],
  ['privacy', 'Privacy & security', 'Confidentialité et sécurité'],
  ['system', 'System', 'Système'],
  ['updates', 'Updates', 'Mises à jour'],
  ['about', 'About', 'À propos'],
];

const open = (path, options) => env.visit(path + '#settings', options);
const section = (page, name) => page.locator('.cl-settings-nav').getByRole('button', { name, exact: true }).click();
const sidewaysScroll = (page) => page.evaluate(() => document.scrollingElement.scrollWidth > document.scrollingElement.clientWidth);

describe('settings', () => {
  for (const [lang, column] of [['en', 1], ['fr', 2]]) {
    for (const size of [undefined, narrow]) {
      it(`every section, ${lang}${size ? ', narrow' : ''}`, async () => {
        const { page, problems } = await open('/?demo=chat', { prefs: { language: lang }, size });
        for (const row of sections) {
          await section(page, row[column]);
          await page.locator('.cl-settings-body h1', { hasText: row[column] }).waitFor();
          await page.waitForTimeout(150);
          assert.equal(await sidewaysScroll(page), false, `${row[0]} scrolls sideways`);
          await shotThemes(page, `settings-${row[0]}-${lang}${size ? '-760' : ''}`);
        }
        assert.deepEqual(problems, []);
      });
    }
  }

  it('opens on appearance before a sign-in; profile then only asks for one', async () => {
    const { page } = await open('/?demo=signin');
    await page.locator('.cl-settings-body h1', { hasText: 'Appearance' }).waitFor();
    await section(page, 'Profile');
    await page.getByText('Sign in to change your profile picture.').waitFor();
    await section(page, 'Privacy & security');
    await page.getByText('Set by your organisation: shown once you are signed in.').first().waitFor();
    assert.equal(await page.getByRole('button', { name: 'Change password' }).count(), 0);
    await shotThemes(page, 'settings-privacy-signed-out');
  });

  it('the preview switch greys while notifications are off and keeps its value', async () => {
    const { page } = await open('/?demo=chat');
    await section(page, 'Notifications');
    const preview = page.getByRole('switch', { name: 'Show message content in notifications' });
    await preview.click();
    await page.getByRole('switch', { name: 'Desktop notifications' }).click();
    assert.equal(await preview.isDisabled(), true);
    assert.equal(await preview.getAttribute('aria-checked'), 'true');
    await page.getByRole('switch', { name: 'Desktop notifications' }).click();
    assert.equal(await preview.isDisabled(), false);
    assert.equal(await preview.getAttribute('aria-checked'), 'true');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vorlith.prefs')));
    assert.equal(stored.notification_preview, true);
  });

  it('on Linux the system section offers the start at sign-in only', async () => {
    const { page } = await open('/?demo=chat');
    await section(page, 'System');
    await page.getByRole('switch', { name: 'Open at sign-in' }).waitFor();
    assert.equal(await page.getByRole('switch', { name: 'Keep running in the background' }).count(), 0);
  });

  for (const [name, query, badge, text] of [
    ['on', '', 'Not enforced', 'On Linux, your desktop, not Vorlith, decides'],
    ['off', '&nocapture', 'Off', 'Your organisation allows screenshots of Vorlith.'],
  ]) {
    it(`screen capture protection ${name} on Linux`, async () => {
      const { page } = await open('/?demo=chat' + query);
      await section(page, 'Privacy & security');
      const row = page.locator('.cl-policy li', { hasText: 'Screen capture protection' });
      await row.getByText(text, { exact: false }).waitFor();
      assert.equal(await row.locator('.vr-badge').textContent(), badge);
      assert.equal(await page.locator('.cl-policy li', { hasText: 'Encrypted local data' }).getByText('desktop keyring', { exact: false }).count(), 1);
      await shotThemes(page, `settings-capture-${name}`);
    });
  }

  it('adds a key after a proof, then removes one on the same proof', async () => {
    const { page, problems } = await open('/?demo=chat');
    await section(page, 'Privacy & security');
    const removes = page.locator('.cl-keys').getByRole('button', { name: 'Remove' });
    await removes.first().waitFor();
    assert.deepEqual(await removes.evaluateAll((b) => b.map((e) => e.disabled)), [true, true]);
    assert.equal(await removes.first().getAttribute('title'), 'Your organisation requires at least 2 accepted keys: add another one first.');
    assert.equal(await page.getByRole('button', { name: 'Use Windows Hello on this PC' }).count(), 0);
    await page.getByRole('button', { name: 'Add a security key' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Current password').fill('pw');
    await dialog.getByLabel('Name').fill('   ');
    assert.equal(await dialog.getByRole('button', { name: 'Add' }).isDisabled(), true);
    await dialog.getByLabel('Name').fill('  Spare in the safe  ');
    await shotThemes(page, 'settings-add-key-proof');
    await dialog.getByRole('button', { name: 'Add' }).click();
    await dialog.getByText('Plug in and touch one of your registered keys…').waitFor();
    await shotThemes(page, 'settings-add-key-touch');
    await dialog.getByText('Incorrect password.', { exact: false }).waitFor();
    await dialog.getByLabel('Current password').fill('correct horse');
    await dialog.getByRole('button', { name: 'Add' }).click();
    await page.getByText('“Spare in the safe” added.').waitFor({ timeout: 10000 });
    await removes.nth(2).waitFor();
    await removes.first().click();
    await dialog.getByText('Identity confirmed: no need to touch your key again for a few minutes.').waitFor();
    await shotThemes(page, 'settings-remove-key-proved');
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await page.getByText('“YubiKey 5C (desk)” removed.').waitFor();
    assert.deepEqual(problems, []);
  });

  for (const [name, query, outcome] of [
    ['cancelled', '&avatar=cancel', null],
    ['too large', '&avatar=large', 'This picture is larger than 15 MB: choose a smaller one.'],
    ['changed', '', 'Profile picture updated.'],
  ]) {
    it(`the profile picture ${name}`, async () => {
      const { page, problems } = await open('/?demo=chat' + query);
      const add = page.getByRole('button', { name: 'Add a picture' });
      await add.click();
      await page.waitForFunction(() => !document.querySelector('.cl-profile-actions [aria-busy]'));
      if (outcome) await page.locator('.vr-toast', { hasText: outcome }).waitFor();
      else assert.equal(await page.locator('.vr-toast').count(), 0);
      if (name === 'changed') {
        await page.getByRole('button', { name: 'Change picture' }).waitFor();
        await shotThemes(page, 'settings-profile-picture');
        await page.getByRole('button', { name: 'Remove' }).click();
        await page.locator('.vr-toast', { hasText: 'Profile picture removed.' }).waitFor();
        await add.waitFor();
        assert.equal(await page.getByRole('button', { name: 'Remove' }).count(), 0);
      } else {
        await add.waitFor();
      }
      assert.deepEqual(problems, []);
    });
  }
});
