import { useState, type FormEvent } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, Callout, Field, TextInput } from '../app/kit';
import { Lock } from '../app/kit/Icons';
import type { AppStatus } from '../app/root/appStatus';
import { AuthFrame } from './AuthFrame';

// Minimal sign-in until the full screen replaces it: password, then the key step.
export function SignInScreen({ info, lockedAfter, onSettings, onSignedIn, onForget }: { info: AppStatus; lockedAfter: number | null; onSettings: () => void; onSignedIn: () => void; onForget: () => void }) {
  const { t } = useI18n();
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const step = (await NativeApi.signIn(password)) as { step?: string } | null;
      // eslint-disable-next-line react-hooks/rules-of-hooks -- a command named like a hook
      if (step?.step === 'key') await NativeApi.useSecurityKey();
      onSignedIn();
    } catch (e) {
      const code = errorCode(e);
      if (code !== 'key_cancelled') setError(describeError(t, code));
    } finally {
      setBusy(false);
    }
  };
  return (
    <AuthFrame onSettings={onSettings}>
      <form className="vr-stack" onSubmit={submit}>
        <span className="cl-auth-lock">
          <Lock size={18} />
        </span>
        <h1 className="cl-auth-title">{t('signin.title', { name: info.user ?? '' })}</h1>
        <p className="vr-hint">{t('signin.subtitle')}</p>
        {lockedAfter !== null && <Callout tone="info">{t('signin.locked', { minutes: lockedAfter })}</Callout>}
        {error && <Callout tone="danger">{error}</Callout>}
        <Field label={t('field.password')}>
          {(id) => <TextInput id={id} type="password" autoComplete="current-password" autoFocus value={password} onChange={(e) => setPassword(e.target.value)} />}
        </Field>
        <Button variant="primary" type="submit" className="cl-auth-submit" loading={busy}>
          {t('signin.continue')}
        </Button>
        <Button variant="ghost" onClick={onForget}>
          {t('device.forget')}
        </Button>
      </form>
    </AuthFrame>
  );
}
