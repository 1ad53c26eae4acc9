import { useEffect, useRef, useState, type FormEvent } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { CodeInput } from '../app/forms/CodeInput';
import { isCompleteCode } from '../app/forms/sixDigits';
import { useStartOnce } from '../app/forms/useOnce';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, Callout, Field, QrCode } from '../app/kit';
import { Copy, Shield } from '../app/kit/Icons';
import { NewPasswordFields } from './NewPasswordFields';
import { readTotpSetup, type AccountInfo, type TotpSetup } from './records';

export const copiedForMs = 2000;

/** The key in groups of four from the left, for typing by hand. */
export function groupedSecret(secret: string): string {
  return (secret.match(/.{1,4}/gu) ?? []).join(' ');
}

type Props = { needsPassword: boolean; state: AccountInfo | null; onDone: () => void };

export function TotpSetupStep({ needsPassword, state, onDone }: Props) {
  const { t } = useI18n();
  const [record, setRecord] = useState<TotpSetup | null>(null);
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => clearTimeout(copiedTimer.current ?? undefined), []);

  const begin = async (chosen: string | null) => {
    setBusy(true);
    setError(null);
    try {
      setRecord(readTotpSetup(await NativeApi.totpSetupBegin(chosen)));
    } catch (e) {
      setError(describeError(t, errorCode(e)));
    } finally {
      setBusy(false);
    }
  };
  useStartOnce(() => {
    if (!needsPassword) void begin(null);
  });

  const submitPassword = (event: FormEvent) => {
    event.preventDefault();
    if (password !== confirm) {
      setError(t('err.password_mismatch'));
      return;
    }
    void begin(password);
  };

  const activate = async (event: FormEvent) => {
    event.preventDefault();
    if (!isCompleteCode(code) || busy) return;
    setBusy(true);
    setError(null);
    try {
      await NativeApi.totpSetupFinish(code);
      onDone();
    } catch (e) {
      setError(describeError(t, errorCode(e)));
      setCode('');
    } finally {
      setBusy(false);
    }
  };

  const copy = (secret: string) => {
    // Written from the click itself, so the page's clipboard permission applies.
    navigator.clipboard?.writeText(secret).then(
      () => {
        setCopied(true);
        clearTimeout(copiedTimer.current ?? undefined);
        copiedTimer.current = setTimeout(() => setCopied(false), copiedForMs);
      },
      () => undefined,
    );
  };

  const errorCallout = error && <Callout tone="danger">{error}</Callout>;
  if (record) {
    return (
      <form className="vr-stack" onSubmit={activate}>
        <h1 className="cl-auth-title">{t('totpSetup.title')}</h1>
        <p className="vr-hint">{t('totpSetup.subtitle')}</p>
        <ol className="cl-totp-steps">
          <li>{t('totpSetup.step1')}</li>
          <li>
            {t('totpSetup.step2')}
            <div className="cl-totp-scan">
              <QrCode text={record.uri} />
              <div className="cl-totp-manual">
                <span className="vr-hint">{t('totpSetup.manual', { issuer: record.issuer, account: record.account })}</span>
                <code className="cl-totp-secret">{groupedSecret(record.secret)}</code>
                <Button variant="ghost" size="sm" icon={<Copy size={14} />} onClick={() => copy(record.secret)}>
                  {copied ? t('totpSetup.copied') : t('totpSetup.copy')}
                </Button>
              </div>
            </div>
          </li>
          <li>{t('totpSetup.step3')}</li>
        </ol>
        {errorCallout}
        <Field label={t('totp.code')}>{(id) => <CodeInput id={id} autoFocus required value={code} onCode={setCode} />}</Field>
        <Button variant="primary" type="submit" className="cl-auth-submit" icon={<Shield size={16} />} loading={busy} disabled={!isCompleteCode(code)}>
          {t('totpSetup.submit')}
        </Button>
        <p className="vr-hint">{t('totpSetup.lost')}</p>
      </form>
    );
  }
  if (needsPassword) {
    return (
      <form className="vr-stack" onSubmit={submitPassword}>
        <h1 className="cl-auth-title">{t('setup.title')}</h1>
        <p className="vr-hint">{t('totpSetup.subtitlePassword')}</p>
        {errorCallout}
        <NewPasswordFields min={state?.password_min ?? 14} password={password} confirm={confirm} onPassword={setPassword} onConfirm={setConfirm} />
        <Button variant="primary" type="submit" className="cl-auth-submit" loading={busy}>
          {t('totpSetup.next')}
        </Button>
      </form>
    );
  }
  if (busy || !error) {
    return (
      <div className="cl-auth-center">
        <span className="vr-spinner" />
      </div>
    );
  }
  // No retry here: the way out is to leave the screen and sign in again.
  return errorCallout;
}
