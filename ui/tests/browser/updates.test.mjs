// The update banner and the settings' updates section on the demo backend,
// in Chromium, in both languages, with the updater's states pushed as the
// native side's "update" events.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { shotThemes, useBrowser } from './harness.mjs';

const env = useBrowser();

const emit = (page, payload) => page.evaluate((p) => window.vorDemoEmit('update', p), payload);
const base = { supported: true, installed: '0.2.8', policy: 'user', status: 'idle', error: null, last_check: null, auto_at: null };
const offer = (severity = 'normal', notes = 'Faster start-up and clearer call statistics.') => ({ version: '0.2.9', severity, notes });
const bannerText = (page) => page.locator('.cl-update-text').textContent();

describe('updates', () => {
  for (const [lang, texts] of [
    ['en', { install: 'Restart to update', retry: 'Try again', section: 'Updates', check: 'Check now', security: 'Security update: Vorlith 0.2.9 is available.' }],
    ['fr', { install: 'Redémarrer pour mettre à jour', retry: 'Réessayer', section: 'Mises à jour', check: 'Rechercher maintenant', security: 'Mise à jour de sécurité : Vorlith 0.2.9 est disponible.' }],
  ]) {
    it(`the banner heads the messenger pane in every state (${lang})`, async () => {
      const { page, problems } = await env.visit('/?demo=chat', { prefs: { language: lang } });
      const banner = page.locator('.cl-pane > .cl-update');
      await banner.waitFor();
      assert.equal(await page.locator('.cl-pane > *').first().getAttribute('class'), 'cl-update');
      assert.equal(await banner.getByRole('button').textContent(), texts.install);
      await shotThemes(page, `updates-banner-offer-${lang}`);

      await emit(page, { ...base, available: offer('security') });
      await page.locator('.cl-update.urgent').waitFor();
      assert.equal(await bannerText(page), texts.security);
      await shotThemes(page, `updates-banner-security-${lang}`);

      await emit(page, { ...base, status: 'failed', error: 'archive SHA-256 differs', available: offer() });
      await banner.getByRole('button', { name: texts.retry }).waitFor();
      assert.match(await bannerText(page), /archive SHA-256 differs/);
      await shotThemes(page, `updates-banner-failed-${lang}`);

      await emit(page, { ...base, policy: 'it', available: offer() });
      await page.locator('.cl-update:not(.urgent)').waitFor();
      assert.equal(await banner.getByRole('button').count(), 0);
      await shotThemes(page, `updates-banner-it-${lang}`);

      await emit(page, { ...base, status: 'installing', available: offer() });
      await banner.locator('.vr-spinner').waitFor();
      await shotThemes(page, `updates-banner-installing-${lang}`);

      // A failed check removes the offer and with it the banner.
      await emit(page, { ...base, status: 'failed', error: 'release signature invalid', available: null });
      await banner.waitFor({ state: 'detached' });
      assert.deepEqual(problems, []);
    });

    it(`the settings section checks and offers (${lang})`, async () => {
      const { page, problems } = await env.visit('/?demo=chat#settings', { prefs: { language: lang }, size: { width: 1100, height: 900 } });
      await page.getByRole('button', { name: texts.section, exact: true }).click();
      await page.getByRole('button', { name: texts.check }).waitFor();
      await page.locator('.vr-card', { hasText: '0.2.9' }).waitFor();
      await shotThemes(page, `updates-section-offer-${lang}`);

      await page.getByRole('button', { name: texts.check }).click();
      await page.locator('.vr-card', { hasText: '0.2.9' }).waitFor();

      await emit(page, { ...base, status: 'up_to_date', available: null, last_check: Date.now() });
      await page.locator('.vr-card', { hasText: '0.2.9' }).waitFor({ state: 'detached' });
      await shotThemes(page, `updates-section-uptodate-${lang}`);

      await emit(page, { ...base, status: 'failed', error: 'release signature invalid', available: null, last_check: Date.now() });
      await page.getByText(/release signature invalid/).waitFor();
      await shotThemes(page, `updates-section-checkfailed-${lang}`);

      await emit(page, { ...base, supported: false, available: null });
      await page.getByRole('button', { name: texts.check }).waitFor({ state: 'detached' });
      await shotThemes(page, `updates-section-unsupported-${lang}`);
      assert.deepEqual(problems, []);
    });
  }
});
