import { describe, expect, it } from 'vitest';
import { en } from '../i18n/en';
import { fr } from '../i18n/fr';
import { makeTranslate } from '../i18n/translate';
import { describeError } from './describeError';
import { detectPagePlatform, fingerprintVariant, phoneVariant } from './platform';

const US = '\u001f';
const tEn = makeTranslate(en, en, 'windows');
const tFr = makeTranslate(fr, en, 'windows');
const tLinux = makeTranslate(en, en, 'linux');
const long = (n: number) => 'x'.repeat(n);

describe('describeError', () => {
  it.each([
    ['known code alone', 'key_cancelled', 'Cancelled.'],
    ['known code with an empty detail', 'update_failed' + US, 'The update failed.'],
    ['known code with a detail', 'update_failed' + US + 'disk full', 'The update failed. (Detail: disk full)'],
    ['text after a second separator is dropped', 'update_failed' + US + 'disk full' + US + 'more', 'The update failed. (Detail: disk full)'],
    ['free text ending in timed out', 'connecting to the server: operation timed out', en['err.unreachable']],
    ['unknown code mentioning a connection in any case', 'CoNNectioN_reset', en['err.unreachable']],
    ['unknown code', 'not_found', 'Something went wrong: not_found'],
    ['empty text', '', 'Something went wrong: '],
    ['160 characters shown whole', long(160), 'Something went wrong: ' + long(160)],
    ['161 characters cut to 160 and an ellipsis', long(161), 'Something went wrong: ' + long(160) + '…'],
    ['the sentence key', 'this device is already enrolled', 'This device is already enrolled.'],
  ])('%s', (_name, text, expected) => {
    expect(describeError(tEn, text)).toBe(expected);
  });

  const attestation = en['err.policy_tpm_attestation'];
  it.each([
    ['Windows refusal without rights', 'codes 0x80280095; administrator: false', true],
    ['the other Windows code', 'codes 0x80280084; administrator: false', true],
    ['running with rights', 'codes 0x80280095; administrator: true', false],
    ['capital A', 'codes 0x80280095; Administrator: false', false],
    ['Windows flag without a TPM code', 'administrator: false', false],
  ])('TPM hint: %s', (_name, detail, hinted) => {
    const expected = attestation + ` (Detail: ${detail})` + (hinted ? ' ' + en['err.tpm_run_as_admin'] : '');
    expect(describeError(tEn, 'policy_tpm_attestation' + US + detail)).toBe(expected);
  });

  it('gives Linux the Linux texts and the tss hint for a denied TPM device', () => {
    const detail = 'opening /dev/tpmrm0: Permission denied';
    expect(describeError(tLinux, 'policy_tpm_attestation' + US + detail)).toBe(
      en['err.policy_tpm_attestation_linux'] + ` (Detail: ${detail})` + ' ' + en['err.tpm_run_as_admin_linux'],
    );
    expect(describeError(tLinux, 'hello_unavailable')).toBe(en['err.hello_unavailable_linux']);
    expect(describeError(tLinux, 'key_cancelled')).toBe('Cancelled.');
  });

  it('speaks French with French typography', () => {
    expect(describeError(tFr, 'update_failed' + US + 'x')).toBe('La mise à jour a échoué. (Détail : x)');
    expect(describeError(tFr, 'nope')).toBe('Une erreur s’est produite : nope');
  });
});

describe('platform variants', () => {
  it.each([
    ['', 'Mozilla/5.0 (X11; Linux x86_64)', null],
    ['?platform=android', 'Mozilla/5.0 (X11; Linux x86_64)', 'android'],
    ['', 'Mozilla/5.0 (Linux; Android 14)', 'android'],
    ['?platform=ios', 'x', 'ios'],
    ['', 'Mozilla/5.0 (iPad; CPU OS 17)', 'ios'],
  ])('query %j with agent %j', (search, agent, expected) => {
    expect(detectPagePlatform(search, agent)).toBe(expected);
  });

  it('adds suffixes only on the matching platforms', () => {
    expect(fingerprintVariant('setup.submitHello', null)).toBe('setup.submitHello');
    expect(fingerprintVariant('setup.submitHello', 'android')).toBe('setup.submitHello_fp');
    expect(fingerprintVariant('setup.submitHello', 'ios')).toBe('setup.submitHello');
    expect(phoneVariant('kd.insert', false)).toBe('kd.insert');
    expect(phoneVariant('kd.insert', true)).toBe('kd.insert_phone');
  });
});
