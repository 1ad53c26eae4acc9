import type { Translate } from '../i18n/translate';

const separator = '\u001f';
const unreachableFragments = ['timed out', 'unreachable', 'does not answer', 'cannot be reached', 'connection'];
const maxDetail = 160;

/**
 * The hint that follows a TPM detail when the refusal came from missing
 * rights: Windows reports its TPM codes with the administrator flag, Linux
 * a denied open of the TPM device (the same key gives each system's text).
 */
export function tpmAdminHint(t: Translate, detail: string): string {
  const windowsRefusal = detail.includes('administrator: false') && (detail.includes('0x80280084') || detail.includes('0x80280095'));
  const linuxRefusal = detail.includes('/dev/tpmrm0') && detail.includes('Permission denied');
  return windowsRefusal || linuxRefusal ? ' ' + t('err.tpm_run_as_admin') : '';
}

/** The code of an error string, without the detail after U+001F. */
export function codeOf(text: string): string {
  return String(text).split(separator)[0];
}

/** The sentence the user reads for one error string. */
export function describeError(t: Translate, text: string): string {
  const pieces = String(text).split(separator);
  const code = pieces[0];
  const detail = pieces.length > 1 ? pieces[1] : '';
  const key = 'err.' + code;
  const known = t(key);
  if (known !== key) {
    if (!detail) return known;
    return known + ' ' + t('err.detail', { detail }) + tpmAdminHint(t, detail);
  }
  const lower = code.toLowerCase();
  if (unreachableFragments.some((f) => lower.includes(f))) return t('err.unreachable');
  const shown = code.length > maxDetail ? code.slice(0, maxDetail) + '…' : code;
  return t('err.generic', { detail: shown });
}
