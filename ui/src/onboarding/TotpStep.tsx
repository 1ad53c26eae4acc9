import { useState, type FormEvent } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { codeOf, describeError } from '../app/errors/describeError';
import { CodeInput } from '../app/forms/CodeInput';
import { isCompleteCode } from '../app/forms/sixDigits';
import { useLaterCall } from '../app/forms/useOnce';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, Callout, Field } from '../app/kit';
import { Smartphone } from '../app/kit/Icons';
import { returnDelayMs } from './SecurityKeyStep';

const totpReturnCodes = new Set(['challenge_expired', 'account_locked']);

export function TotpStep({ onDone, onBack }: { onDone: () => void; onBack: () => void }) {
  const { t } = useI18n();
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const later = useLaterCall();
  const complete = isCompleteCode(code);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!complete || busy) return;
    setBusy(true);
    setError(null);
    try {
      await NativeApi.signInTotp(code);
      onDone();
    } catch (e) {
      const failure = errorCode(e);
      setError(describeError(t, failure));
      setCode('');
      if (totpReturnCodes.has(codeOf(failure))) later(onBack, returnDelayMs);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="vr-stack" onSubmit={submit}>
      <h1 className="cl-auth-title">{t('totp.title')}</h1>
      <p className="vr-hint">{t('totp.subtitle')}</p>
      <div className="cl-key-visual" aria-hidden="true">
        <Smartphone size={34} />
      </div>
      {error && <Callout tone="danger">{error}</Callout>}
      <Field label={t('totp.code')}>{(id) => <CodeInput id={id} autoFocus required value={code} onCode={setCode} />}</Field>
      <Button variant="primary" type="submit" className="cl-auth-submit" loading={busy} disabled={!complete}>
        {t('totp.submit')}
      </Button>
      <Button variant="ghost" disabled={busy} onClick={onBack}>
        {t('action.back')}
      </Button>
    </form>
  );
}
