import { useState, type FormEvent } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { codeOf, describeError } from '../app/errors/describeError';
import { longEnough, passwordMismatch } from '../app/forms/passwords';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, Callout, Field, TextInput } from '../app/kit';
import { KeyRound } from '../app/kit/Icons';
import type { AppStatus } from '../app/root/appStatus';
import { AuthFrame } from './AuthFrame';

type Props = { info: AppStatus; min: number; onDone: () => void; onSignedOut: () => void };

export function PasswordChangeScreen({ info, min, onDone, onSignedOut }: Props) {
  const { t } = useI18n();
  const [next, setNext] = useState('');
  const [confirm, setConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mismatch = passwordMismatch(next, confirm);
  const valid = longEnough(next, min) && next === confirm;

  const signOut = () => {
    NativeApi.signOut()
      .catch(() => undefined)
      .then(onSignedOut);
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!valid || busy) return;
    setBusy(true);
    setError(null);
    try {
      await NativeApi.changePassword(next);
      onDone();
    } catch (e) {
      const code = codeOf(errorCode(e));
      if (code === 'verification_required') signOut();
      else setError(describeError(t, code));
    } finally {
      setBusy(false);
    }
  };

  return (
    <AuthFrame info={info}>
      <form className="vr-stack" onSubmit={submit}>
        <h1 className="cl-auth-title">{t('pwreq.title')}</h1>
        <p className="vr-hint">{t('pwreq.subtitle')}</p>
        {error && <Callout tone="danger">{error}</Callout>}
        <Field label={t('account.new')} hint={t('account.newHint', { min })}>
          {(id) => <TextInput id={id} type="password" autoComplete="new-password" autoFocus disabled={busy} value={next} onChange={(e) => setNext(e.target.value)} />}
        </Field>
        <Field label={t('account.confirm')} error={mismatch ? t('err.password_mismatch') : undefined}>
          {(id) => <TextInput id={id} type="password" autoComplete="new-password" disabled={busy} value={confirm} onChange={(e) => setConfirm(e.target.value)} />}
        </Field>
        <Button variant="primary" type="submit" className="cl-auth-submit" icon={<KeyRound size={16} />} loading={busy} disabled={!valid}>
          {t('account.savePassword')}
        </Button>
        <Button variant="ghost" disabled={busy} onClick={signOut}>
          {t('pwreq.signOut')}
        </Button>
      </form>
    </AuthFrame>
  );
}
