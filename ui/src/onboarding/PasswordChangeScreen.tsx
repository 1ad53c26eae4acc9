import { useState, type FormEvent } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, Callout, Field, TextInput } from '../app/kit';
import type { AppStatus } from '../app/root/appStatus';
import { AuthFrame } from './AuthFrame';

// Minimal password change until the full screen replaces it.
export function PasswordChangeScreen({ min, onDone, onSignedOut }: { info: AppStatus; min: number; onDone: () => void; onSignedOut: () => void }) {
  const { t } = useI18n();
  const [next, setNext] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await NativeApi.changePassword(next);
      onDone();
    } catch (e) {
      setError(describeError(t, errorCode(e)));
    } finally {
      setBusy(false);
    }
  };
  const signOut = () => {
    NativeApi.signOut()
      .catch(() => undefined)
      .then(onSignedOut);
  };
  return (
    <AuthFrame>
      <form className="vr-stack" onSubmit={submit}>
        <h1 className="cl-auth-title">{t('pwreq.title')}</h1>
        <p className="vr-hint">{t('pwreq.subtitle')}</p>
        {error && <Callout tone="danger">{error}</Callout>}
        <Field label={t('field.newPassword')}>
          {(id) => <TextInput id={id} type="password" autoComplete="new-password" minLength={min} value={next} onChange={(e) => setNext(e.target.value)} />}
        </Field>
        <Button variant="primary" type="submit" className="cl-auth-submit" loading={busy} disabled={Array.from(next).length < min}>
          {t('signin.continue')}
        </Button>
        <Button variant="ghost" onClick={signOut}>
          {t('pwreq.signOut')}
        </Button>
      </form>
    </AuthFrame>
  );
}
