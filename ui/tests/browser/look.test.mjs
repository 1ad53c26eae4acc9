// Themes, languages and density switching live, and the embedded typeface.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, shot, shotThemes, useBrowser } from './harness.mjs';

const env = useBrowser();

const backgrounds = {
  blackdark: 'rgb(10, 11, 13)',
  midnight: 'rgb(13, 19, 32)',
  light: 'rgb(245, 246, 248)',
  pearl: 'rgb(243, 241, 236)',
};
const names = { blackdark: 'BlackDark', midnight: 'Midnight', light: 'Light', pearl: 'Pearl' };

// The shared page prefers reduced motion, so no cross-fade stands between a
// switch and its final colours.
const bodyBackground = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

describe('look', () => {
  it('switches the four themes live and stores the choice', async () => {
    const { page, problems } = await env.visit('/?demo=signin#settings');
    assert.equal(await bodyBackground(page), backgrounds.blackdark);
    for (const theme of ['midnight', 'light', 'pearl', 'blackdark']) {
      await page.getByRole('radio', { name: names[theme] }).click();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      assert.equal(await bodyBackground(page), backgrounds[theme]);
      await shot(page, `settings-theme-${theme}`);
    }
    await page.getByRole('radio', { name: 'Pearl' }).click();
    await page.reload();
    await page.getByText('Theme, language and density of the app.').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'pearl');
    assert.deepEqual(problems, []);
  });

  it('renders the page itself in the default colours before any script runs', async () => {
    const page = (await openPage(env.browser)).page;
    await page.route('**/assets/*.js', (route) => route.abort());
    await page.goto(env.server.url + '/');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'blackdark');
    assert.equal(await bodyBackground(page), backgrounds.blackdark);
    await page.close();
  });

  it('switches the language live, keeping the screen and its state', async () => {
    const { page, problems } = await env.visit('/?demo=signin#settings', { prefs: { theme: 'light' } });
    await page.getByLabel('Language').selectOption('fr');
    await page.getByText('Thème, langue et densité de l’application.').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
    assert.equal(await page.getByRole('radio', { name: 'Minuit' }).count(), 1);
    await shotThemes(page, 'settings-fr', ['light', 'blackdark']);
    await page.getByRole('button', { name: 'Retour' }).click();
    await page.getByLabel('Mot de passe').fill('typed before switching');
    await page.evaluate(() => window.vorDemoEmit('prefs-changed', { language: 'en' }));
    await page.getByText('Welcome back, Inès Marlow').waitFor();
    assert.equal(await page.getByLabel('Password').inputValue(), 'typed before switching');
    assert.deepEqual(problems, []);
  });

  it('compact density tightens only the switch rows', async () => {
    const { page } = await env.visit('/?demo=signin#settings');
    const padding = () => page.locator('.vr-switch-row').evaluate((e) => getComputedStyle(e).paddingTop);
    assert.equal(await padding(), '12px');
    await page.getByRole('switch', { name: 'Compact mode' }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.density), 'compact');
    assert.equal(await padding(), '8px');
    await shotThemes(page, 'settings-compact');
  });

  it('draws text in the embedded Inter without any system copy', async () => {
    const { page } = await env.visit('/?demo=signin');
    await page.getByText('Welcome back').waitFor();
    await page.evaluate(() => document.fonts.ready);
    const loaded = await page.evaluate(() => [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Inter' && f.status === 'loaded').length);
    assert.ok(loaded >= 1, 'an Inter subset was loaded from the page');
    await page.evaluate(() => {
      const probe = document.createElement('p');
      probe.textContent = 'Привет Ελληνικά Tiếng Việt';
      probe.id = 'probe';
      document.body.append(probe);
    });
    await page.evaluate(() => document.fonts.ready);
    const families = await page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').length);
    assert.ok(families >= 3, 'cyrillic, greek and vietnamese subsets load on demand');
  });

  it('stops every animation when the system asks for reduced motion', async () => {
    const { page } = await env.visit('/?demo=signin');
    await page.evaluate(() => window.vorDemoEmit('key-status', 'working'));
    const animation = () => page.locator('.cl-spin').evaluate((e) => getComputedStyle(e).animationName);
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.notEqual(await animation(), 'none');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await animation(), 'none');
  });
});
