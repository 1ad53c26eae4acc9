// The audio and video settings with Chromium's fake microphone and camera:
// device names after the grant, the level meter, the camera preview, and
// captures restarted by the preferences that shape them.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fakeDeviceArgs, shotThemes, useBrowser } from './harness.mjs';

// The devices are granted by the context, not by a switch that grants every
// request: a page asked before any grant must see the device names hidden.
const env = useBrowser({ args: fakeDeviceArgs });
const devices = ['microphone', 'camera'];

/** The section, its page allowed the devices or, with `granted` false, not yet. */
async function openSection(lang = 'en', { granted = true } = {}) {
  const context = env.page.context();
  await context.clearPermissions();
  if (granted) await context.grantPermissions(devices, { origin: env.server.url });
  const { page, problems } = await env.visit('/?demo=signin#settings', { prefs: { language: lang }, size: { width: 1100, height: 1400 } });
  await page.evaluate(() => {
    // Counts captures, to see a preference restart the microphone test.
    const media = navigator.mediaDevices;
    const original = media.getUserMedia.bind(media);
    window.__captures = 0;
    media.getUserMedia = (constraints) => {
      window.__captures++;
      window.__lastConstraints = constraints;
      return original(constraints);
    };
  });
  await page.getByRole('button', { name: lang === 'fr' ? 'Audio et vidéo' : 'Audio and video' }).click();
  return { page, problems };
}

/** Waits for the level meter to read above `percent`. */
const meterMoves = (page, percent = 0) =>
  page.waitForFunction((p) => Number(document.querySelector('[role=meter]')?.getAttribute('aria-valuenow')) > p, percent, { timeout: 15000 });

describe('audio and video settings', () => {
  it('names devices after the grant, runs the meter, and restarts the test when echo cancellation changes', async () => {
    const { page, problems } = await openSection('en', { granted: false });
    await page.getByText('Device names appear once Vorlith may use the microphone or camera').waitFor();
    // Before the grant the browser lists the devices without their names.
    const unnamed = await page.evaluate(async () => (await navigator.mediaDevices.enumerateDevices()).map((d) => d.label));
    assert.ok(unnamed.length > 0 && unnamed.every((label) => label === ''), unnamed.join());
    assert.ok(await page.getByText('Device names appear once').isVisible());
    await page.context().grantPermissions(devices, { origin: env.server.url });
    await page.getByRole('button', { name: 'Test the microphone' }).click();
    await page.getByRole('button', { name: 'Stop the test' }).waitFor();
    await meterMoves(page);
    await page.getByText('Device names appear once').waitFor({ state: 'detached' });
    const microphones = await page.locator('select').first().locator('option').allTextContents();
    assert.equal(microphones[0], 'System default');
    assert.ok(microphones.length >= 2 && microphones.slice(1).every((label) => label && label !== 'Default'), microphones.join());
    const values = await page.locator('select').first().locator('option').evaluateAll((o) => o.map((e) => e.value));
    assert.ok(!values.includes('default'));
    const before = await page.evaluate(() => window.__captures);
    await page.getByRole('switch', { name: 'Echo cancellation' }).click();
    await page.waitForFunction((n) => window.__captures === n + 1, before);
    assert.equal(await page.evaluate(() => window.__lastConstraints.audio.echoCancellation), false);
    assert.deepEqual(problems, []);
  });

  it('plays the camera preview and stores the volume as a number in steps of 5', async () => {
    const { page, problems } = await openSection();
    await page.getByRole('button', { name: 'Preview the camera' }).click();
    await page.waitForFunction(() => {
      const v = document.querySelector('video.cl-av-preview');
      return v && v.readyState >= 2 && v.currentTime > 0 && v.videoWidth > 0;
    });
    assert.match(await page.locator('video.cl-av-preview').getAttribute('class'), /mirror/);
    const slider = page.getByRole('slider');
    await slider.focus();
    for (let i = 0; i < 10; i++) await page.keyboard.press('ArrowLeft');
    await page.getByText('Volume of the others: 50 %').waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vorlith.prefs')).output_volume);
    assert.equal(stored, 50);
    await page.getByRole('button', { name: 'Test the microphone' }).click();
    await meterMoves(page);
    // The fake microphone beeps once a second: each picture waits for a beep.
    await shotThemes(page, 'settings-av-running', undefined, () => meterMoves(page, 20));
    await page.getByRole('button', { name: 'Play a test sound' }).click();
    assert.deepEqual(problems, []);
  });

  it('pictures the section in French with its tests running', async () => {
    const { page } = await openSection('fr');
    await page.getByRole('button', { name: 'Tester le microphone' }).click();
    await page.getByRole('button', { name: /Aperçu/ }).first().click();
    await page.locator('video.cl-av-preview').waitFor();
    await shotThemes(page, 'settings-av-fr', undefined, () => meterMoves(page, 20));
  });
});
