// Enrollment, server setup, pending approval, sign-in and password change
// on the demo, as a person uses them; each state pictured.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { shot, shotThemes, useBrowser } from './harness.mjs';

const env = useBrowser();
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.vorDemoEmit(e, p), [event, payload]);
const narrow = { width: 760, height: 800 };
const phone = { width: 520, height: 800 };
const demoLink = 'vorlith://enroll/vre1.demo';

/** Pictures in both themes, in English, and once more in French when asked. */
async function pictures(path, name, ready, { fr, size } = {}) {
  for (const [lang, text] of [['en', ready.en], ...(fr ? [['fr', ready.fr]] : [])]) {
    const { page } = await env.visit(path, { prefs: { language: lang }, size });
    await page.getByText(text).first().waitFor();
    await shotThemes(page, `${name}-${lang}${size ? '-' + size.width : ''}`);
  }
}

describe('enrollment', () => {
  it('a pasted link with blanks shows its summary, enrolls with progress and reaches the pending screen', async () => {
    const { page, problems } = await env.visit('/');
    await shotThemes(page, 'welcome-link');
    await page.getByLabel('Enrollment link').fill(`  ${demoLink}  `);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('@ines.marlow').waitFor();
    assert.equal(await page.getByText('This enrollment link was opened from another application', { exact: false }).count(), 0);
    // Empty until the user types a name: enrollment then uses the computer's name.
    assert.equal(await page.getByLabel('Name of this device').inputValue(), '');
    assert.equal(await page.getByLabel('Name of this device').getAttribute('placeholder'), 'Computer name');
    await shotThemes(page, 'welcome-summary');
    await page.getByRole('button', { name: 'Enroll this device' }).click();
    await page.locator('.cl-progress li.ok').first().waitFor();
    await shot(page, 'welcome-enrolling');
    await page.getByText('Your administrator must approve this device').waitFor({ timeout: 10000 });
    await page.getByRole('img', { name: '4 8 2 9 1 3' }).waitFor();
    await shotThemes(page, 'pending');
    assert.deepEqual(problems, []);
  });

  for (const [name, link] of [
    ['words', 'please enroll me'],
    ['another scheme', 'https://enroll/vre1.demo'],
    ['control characters', 'vorlith://enroll/\u0007vre1'],
    ['right-to-left text', '\u202evorlith://enroll/vre1.demo'],
    ['a very long text', 'x'.repeat(6000)],
  ]) {
    it(`a link of ${name} is refused under the field`, async () => {
      const { page, problems } = await env.visit('/');
      await page.getByLabel('Enrollment link').fill(link);
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.getByText('This is not a valid Vorlith enrollment link.').waitFor();
      assert.equal(await page.getByLabel('Enrollment link').inputValue(), link);
      assert.deepEqual(problems, []);
    });
  }

  it('a failed enrollment keeps the steps reached and shows no success mark on the last row', async () => {
    for (const lang of ['en', 'fr']) {
      const { page, problems } = await env.visit('/?enrollfail=link_used&link=' + encodeURIComponent(demoLink), { prefs: { language: lang } });
      await page.locator('.cl-enroll button[type=submit]').click();
      await page.locator('.vr-callout-danger').waitFor({ timeout: 10000 });
      const rows = page.locator('.cl-progress li');
      assert.deepEqual(await rows.evaluateAll((l) => l.map((e) => e.className)), ['ok', 'ok', 'ok', 'ok', '']);
      assert.equal(await rows.last().locator('svg.lucide-check').count(), 0);
      assert.equal(await rows.last().locator('svg.lucide-flag').count(), 1);
      await shotThemes(page, 'welcome-failed-' + lang);
      assert.deepEqual(problems, []);
    }
  });

  it('the steps name no vendor of security keys, in either language', async () => {
    for (const [lang, text] of [
      ['en', 'Touch your security key when Vorlith asks for it.'],
      ['fr', 'Touchez votre clé de sécurité quand Vorlith vous le demande.'],
    ]) {
      const { page } = await env.visit('/', { prefs: { language: lang } });
      await page.getByText(text).waitFor();
      assert.equal(await page.getByText('YubiKey', { exact: false }).count(), 0);
    }
  });

  it('a link the program started with shows its summary with the system notice', async () => {
    const { page, problems } = await env.visit('/?link=' + encodeURIComponent(demoLink));
    await page.getByText('This enrollment link was opened from another application', { exact: false }).waitFor();
    await shotThemes(page, 'welcome-from-system');
    // A second launch with a link that does not parse drops back to the form.
    await emit(page, 'enroll-link', 'vorlith://enroll/broken');
    await page.getByText('This is not a valid Vorlith enrollment link.').waitFor();
    assert.equal(await page.getByLabel('Enrollment link').inputValue(), 'vorlith://enroll/broken');
    assert.deepEqual(problems, []);
  });

  it('a link from the system while enrolling is ignored', async () => {
    const { page } = await env.visit('/?link=' + encodeURIComponent(demoLink));
    await page.getByRole('button', { name: 'Enroll this device' }).click();
    await page.locator('.cl-progress').waitFor();
    await emit(page, 'enroll-link', 'vorlith://enroll/broken');
    await page.getByText('Your administrator must approve this device').waitFor({ timeout: 10000 });
  });

  it('pictured in French and narrow', async () => {
    await pictures('/', 'welcome', { en: 'Enrollment link', fr: 'Lien d’enrôlement' }, { fr: true });
    await pictures('/', 'welcome', { en: 'Enrollment link', fr: 'Lien d’enrôlement' }, { fr: true, size: phone });
    await pictures('/?demo=pending', 'pending', { en: 'Check now', fr: 'Vérifier maintenant' }, { fr: true, size: narrow });
  });
});

describe('server first setup', () => {
  async function openSetup(path = '/') {
    const { page, problems } = await env.visit(path);
    await page.getByRole('button', { name: 'Set up a new server' }).click();
    await page.getByLabel('NAS address').fill('192.168.1.20');
    return { page, problems };
  }

  for (const [name, code, outcome] of [
    ['lower case with spaces', 'abcd efgh ijkl', 'Server verified: Vorlith'],
    ['11 characters', 'ABCD-EFGH-IJK', 'invalid_code'],
    ['13 characters', 'ABCD-EFGH-IJKLM', 'invalid_code'],
    ['a code the server does not prove', 'AAAA-BBBB-CCCC', 'setup_code_mismatch'],
  ]) {
    it(`a setup code in ${name}`, async () => {
      const { page, problems } = await openSetup();
      await page.getByLabel('Setup code').fill(code);
      await page.getByRole('button', { name: 'Check the server' }).click();
      if (outcome.startsWith('Server')) await page.getByText(outcome).waitFor();
      else await page.locator('.vr-callout-danger').waitFor();
      if (!outcome.startsWith('Server')) await shotThemes(page, 'setup-' + outcome);
      assert.deepEqual(problems, []);
    });
  }

  it('creates the owner with a chosen level and enrolls this computer as its first device', async () => {
    const { page, problems } = await openSetup();
    await shotThemes(page, 'setup-check');
    await page.getByLabel('Setup code').fill('ABCD-EFGH-JKLM');
    await page.getByRole('button', { name: 'Check the server' }).click();
    await page.getByText('Server verified: Vorlith').waitFor();
    const levels = page.getByRole('radio');
    assert.deepEqual(await levels.evaluateAll((l) => l.map((e) => e.getAttribute('aria-checked'))), ['true', 'false', 'false', 'false']);
    assert.equal(await levels.first().getByText('Recommended').count(), 1);
    await shotThemes(page, 'setup-owner');
    await page.getByLabel('Full name').fill('Inès Marlow');
    await page.getByLabel('Username').fill('ines.marlow');
    await page.getByLabel('Password', { exact: true }).fill('correct horse battery staple');
    await page.getByLabel('Confirm the password').fill('correct horse battery stapel');
    await page.getByRole('radio', { name: /Basic/ }).click();
    await page.getByText('then scan the QR code', { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Create the account and enroll this computer' }).click();
    await page.getByText('The passwords do not match.').waitFor();
    await page.getByLabel('Confirm the password').fill('correct horse battery staple');
    await page.getByRole('button', { name: 'Create the account and enroll this computer' }).click();
    await page.locator('.cl-progress li.ok').first().waitFor();
    await shot(page, 'setup-enrolling');
    await page.getByText('Secure your account').waitFor({ timeout: 10000 });
    assert.deepEqual(problems, []);
  });

  it('a resumed setup asks only for the owner’s username and password', async () => {
    const { page } = await openSetup('/?resuming');
    await page.getByLabel('Setup code').fill('ABCD-EFGH-JKLM');
    await page.getByRole('button', { name: 'Check the server' }).click();
    await page.getByRole('button', { name: 'Resume and enroll this computer' }).waitFor();
    assert.equal(await page.getByLabel('Full name').count(), 0);
    assert.equal(await page.getByLabel('Confirm the password').count(), 0);
    await shotThemes(page, 'setup-resuming');
  });
});

describe('sign-in', () => {
  it('password, then an authenticator code pasted with spaces and dashes', async () => {
    const { page, problems } = await env.visit('/?demo=signin&policy=password_totp');
    await page.getByText('Enter your password, then the code of your authenticator app.').waitFor();
    await shotThemes(page, 'signin-totp-password');
    await page.getByLabel('Password').fill('correct horse battery');
    await page.getByRole('button', { name: 'Continue' }).click();
    const code = page.getByLabel('6-digit code');
    await code.fill('00 00-00 00');
    assert.equal(await code.inputValue(), '000000');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('Wrong or already used code.', { exact: false }).waitFor();
    assert.equal(await code.inputValue(), '');
    await shotThemes(page, 'signin-totp-wrong');
    await code.fill('12 34-56 78');
    assert.equal(await code.inputValue(), '123456');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('Messages encrypted end to end').waitFor({ timeout: 10000 });
    assert.deepEqual(problems, []);
  });

  it('a user with an authenticator app is told the code comes next, under any level', async () => {
    for (const [lang, subtitle, note] of [
      ['en', 'Enter your password, then the code of your authenticator app.', 'You will then be asked for the 6-digit code of your authenticator app.'],
      ['fr', null, null],
    ]) {
      const { page, problems } = await env.visit('/?demo=signin&totp&policy=fido2_any', { prefs: { language: lang } });
      await page.locator('.cl-key-note').waitFor();
      if (subtitle) {
        await page.getByText(subtitle).waitFor();
        await page.getByText(note).waitFor();
      }
      assert.equal(await page.getByText(/security key|clé de sécurité/).count(), 0);
      assert.equal(await page.locator('.cl-key-note svg.lucide-smartphone').count(), 1);
      await shotThemes(page, 'signin-totp-user-' + lang);
      await page.getByLabel(lang === 'en' ? 'Password' : 'Mot de passe').fill('correct horse battery');
      await page.locator('form button[type=submit]').click();
      await page.locator('input[autocomplete=one-time-code]').waitFor();
      assert.deepEqual(problems, []);
    }
  });

  it('the key step starts by itself and signs in', async () => {
    const { page, problems } = await env.visit('/?demo=signin');
    await page.getByLabel('Password').fill('correct horse battery');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('Touch your security key').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Use my security key' }).count(), 0);
    assert.equal(await page.locator('.cl-key-pulse.active').count(), 1);
    await shotThemes(page, 'signin-key');
    await page.getByText('Messages encrypted end to end').waitFor({ timeout: 10000 });
    assert.deepEqual(problems, []);
  });

  it('a passwordless account signs in with its key alone', async () => {
    const { page } = await env.visit('/?demo=signin&passwordless');
    await page.getByText('Vorlith already knows your password on this device', { exact: false }).waitFor();
    await shotThemes(page, 'signin-quick');
    await page.getByText('Messages encrypted end to end').waitFor({ timeout: 10000 });
  });

  it('a new key allowed by the administrator', async () => {
    const { page } = await env.visit('/?demo=signin&newkey');
    await page.getByLabel('Password').fill('correct horse battery');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('A new key is allowed').waitFor();
    await shotThemes(page, 'signin-newkey');
    await page.getByRole('button', { name: 'Register a new key on this device' }).click();
    await page.getByText('Register the security key that will protect your account.').waitFor();
  });

  it('pictured in French and narrow', async () => {
    await pictures('/?demo=signin', 'signin', { en: 'Welcome back', fr: 'Bon retour' }, { fr: true });
    await pictures('/?demo=signin', 'signin', { en: 'Welcome back', fr: 'Bon retour' }, { fr: true, size: narrow });
  });
});

describe('first sign-in', () => {
  it('a first key: the default name follows the method only while untouched (Windows)', async () => {
    const { page, problems } = await env.visit('/?demo=setup&platform=windows&policy=fido2_or_windows_hello');
    const name = page.getByLabel('Name of the key');
    await name.waitFor();
    assert.equal(await name.inputValue(), 'Windows Hello on this PC');
    await shotThemes(page, 'setup-key-hello');
    await page.getByRole('radio', { name: 'Security key' }).click();
    assert.equal(await name.inputValue(), 'My YubiKey');
    await name.fill('Desk key');
    await page.getByRole('radio', { name: 'Windows Hello' }).click();
    await page.getByRole('radio', { name: 'Security key' }).click();
    assert.equal(await name.inputValue(), 'Desk key');
    assert.deepEqual(problems, []);
  });

  it('a first key on Linux: no method choice, the password at least 14 characters', async () => {
    const { page, problems } = await env.visit('/?demo=setup');
    await page.getByText('First sign-in: choose your password and register your security key.').waitFor();
    assert.equal(await page.getByRole('radiogroup').count(), 0);
    assert.equal(await page.getByLabel('New password').getAttribute('minlength'), '14');
    await shotThemes(page, 'setup-key');
    await page.getByLabel('New password').fill('correct horse battery');
    await page.getByLabel('Confirm the password').fill('correct horse battery');
    await page.getByRole('button', { name: 'Register my security key' }).click();
    await page.getByText("Enter the key's PIN when Vorlith asks for it, then touch the key.").waitFor();
    await page.getByText('Messages encrypted end to end').waitFor({ timeout: 10000 });
    assert.deepEqual(problems, []);
  });

  it('an authenticator app: the QR code on white, the key copied without its spaces', async () => {
    await env.page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.url });
    const { page, problems } = await env.visit('/?demo=setup&policy=password_totp');
    await page.getByText('Choose your password. You will then link your phone', { exact: false }).waitFor();
    await shotThemes(page, 'setup-totp-password');
    await page.getByLabel('New password').fill('correct horse battery');
    await page.getByLabel('Confirm the password').fill('correct horse battery');
    await page.getByRole('button', { name: 'Continue' }).click();
    const qr = page.getByRole('img', { name: 'QR code' });
    await qr.waitFor();
    assert.equal(await qr.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(255, 255, 255)');
    assert.equal(await page.locator('.cl-totp-secret').textContent(), 'KFMQ ZT4R WUCL 6NAV OGIE 5SBD YXHJ 3TPR');
    await page.getByRole('button', { name: 'Copy the key' }).click();
    await page.getByRole('button', { name: 'Key copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'KFMQZT4RWUCL6NAVOGIE5SBDYXHJ3TPR');
    await shotThemes(page, 'setup-totp-qr');
    await page.getByRole('button', { name: 'Copy the key' }).waitFor({ timeout: 4000 });
    await page.getByLabel('6-digit code').fill('123456');
    await page.getByRole('button', { name: 'Activate and sign in' }).click();
    await page.getByText('Messages encrypted end to end').waitFor({ timeout: 10000 });
    assert.deepEqual(problems, []);
  });

  it('pictured in French and narrow', async () => {
    await pictures('/?demo=setup&policy=password_totp', 'setup-totp', { en: 'Secure your account', fr: 'Sécurisez votre compte' }, { fr: true, size: narrow });
  });
});

describe('password change', () => {
  it('the mismatch shows once the confirmation has text; a valid choice opens the messenger', async () => {
    const { page, problems } = await env.visit('/?demo=chat&temp');
    await page.getByText('Choose your password').waitFor();
    const save = page.getByRole('button', { name: 'Change password' });
    await page.getByLabel('New password', { exact: true }).fill('a sentence of words');
    assert.equal(await page.getByText('The passwords do not match.').count(), 0);
    await page.getByLabel('Confirm the new password').fill('a sentence');
    await page.getByText('The passwords do not match.').waitFor();
    assert.equal(await save.isDisabled(), true);
    await shotThemes(page, 'password-change-mismatch');
    await page.getByLabel('Confirm the new password').fill('a sentence of words');
    await save.click();
    await page.getByText('Messages encrypted end to end').waitFor({ timeout: 10000 });
    assert.deepEqual(problems, []);
  });

  it('pictured in French and narrow', async () => {
    await pictures('/?demo=chat&temp', 'password-change', { en: 'Choose your password', fr: 'Choisissez votre mot de passe' }, { fr: true });
    await pictures('/?demo=chat&temp', 'password-change', { en: 'Choose your password', fr: 'Choisissez votre mot de passe' }, { fr: true, size: narrow });
  });
});
