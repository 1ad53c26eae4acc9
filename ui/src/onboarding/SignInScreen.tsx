import { useState, type FormEvent } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useStartOnce } from '../app/forms/useOnce';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, Callout, Field, TextInput } from '../app/kit';
import { KeyRound, Link, Lock, Plus, RefreshCw, Smartphone } from '../app/kit/Icons';
import type { AppStatus } from '../app/root/appStatus';
import { AuthFrame } from './AuthFrame';
import { FirstKeySetupStep } from './FirstKeySetupStep';
import { helloOffered, readAccountInfo, readSignInStep, type AccountInfo, type SignInStep } from './records';
import { SecurityKeyStep } from './SecurityKeyStep';
import { TotpSetupStep } from './TotpSetupStep';
import { TotpStep } from './TotpStep';

export type Phase =
  | { kind: 'connecting' }
  | { kind: 'offline'; error: string }
  | { kind: 'password' }
  | { kind: 'key'; quick: boolean }
  | { kind: 'totp' }
  | { kind: 'newkey' }
  | { kind: 'setup'; needsPassword: boolean; method: string }
  | { kind: 'blocked'; reason: string };

/** Where a `sign_in` answer leads. */
export function phaseAfterSignIn(step: SignInStep): Phase {
  if (step.step === 'key') return step.can_add_key ? { kind: 'newkey' } : { kind: 'key', quick: false };
  if (step.step === 'totp') return { kind: 'totp' };
  return { kind: 'setup', needsPassword: step.needs_password, method: step.method };
}

type Props = { info: AppStatus; lockedAfter: number | null; onSettings: () => void; onSignedIn: () => void; onForget: () => void };

export function SignInScreen({ info, lockedAfter, onSettings, onSignedIn, onForget }: Props) {
  const { t } = useI18n();
  const [phase, setPhase] = useState<Phase>({ kind: 'connecting' });
  const [account, setAccount] = useState<AccountInfo | null>(null);
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const hello = helloOffered(info.platform, account);
  // A user with an authenticator app is asked for its code next, whatever level the organisation set.
  const codeNext = account !== null && (account.allowed_authenticators === 'password_totp' || account.has_totp);

  const startFlow = async () => {
    setPhase({ kind: 'connecting' });
    setError(null);
    let record: AccountInfo;
    try {
      await NativeApi.connect();
      record = readAccountInfo(await NativeApi.authState());
      setAccount(record);
      if (!record.has_password && record.registration_open) {
        const step = readSignInStep(await NativeApi.signIn(''));
        setPhase({ kind: 'setup', needsPassword: step.needs_password, method: step.method });
        return;
      }
    } catch (e) {
      setPhase({ kind: 'offline', error: describeError(t, errorCode(e)) });
      return;
    }
    if (!record.has_password) setPhase({ kind: 'blocked', reason: 'no_password' });
    else if (record.passwordless) {
      try {
        await NativeApi.signInQuick();
        setPhase({ kind: 'key', quick: true });
      } catch (e) {
        const code = errorCode(e);
        if (code !== 'password_required') setError(describeError(t, code));
        setPhase({ kind: 'password' });
      }
    } else setPhase({ kind: 'password' });
  };
  useStartOnce(() => void startFlow());

  const submitPassword = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const step = readSignInStep(await NativeApi.signIn(password));
      setPassword('');
      setPhase(phaseAfterSignIn(step));
    } catch (e) {
      const code = errorCode(e);
      if (code === 'no_security_key' || code === 'no_totp') setPhase({ kind: 'blocked', reason: code });
      else setError(describeError(t, code));
    } finally {
      setBusy(false);
    }
  };

  const registerHere = async () => {
    try {
      await NativeApi.addKeyHere();
      setPhase({ kind: 'setup', needsPassword: false, method: 'key' });
    } catch (e) {
      setError(describeError(t, errorCode(e)));
    }
  };

  const toPassword = () => {
    setError(null);
    setPhase({ kind: 'password' });
  };

  const errorCallout = error && <Callout tone="danger">{error}</Callout>;
  let body;
  switch (phase.kind) {
    case 'connecting':
      body = (
        <div className="cl-auth-center">
          <span className="vr-spinner" />
          <span>{t('signin.connecting')}</span>
          {info.server_host && <span className="vr-hint">{t('signin.connectingHost', { host: info.server_host })}</span>}
        </div>
      );
      break;
    case 'offline':
      body = (
        <div className="vr-stack">
          <Callout tone="warning" title={t('signin.offline')}>
            {phase.error}
          </Callout>
          <Button icon={<RefreshCw size={16} />} onClick={() => void startFlow()}>
            {t('action.retry')}
          </Button>
          <div className="cl-offline-reenroll">
            <p className="vr-hint">{t('signin.revokedHint')}</p>
            <Button variant="ghost" icon={<Link size={16} />} onClick={onForget}>
              {t('signin.reenroll')}
            </Button>
          </div>
        </div>
      );
      break;
    case 'password':
      body = (
        <form className="vr-stack" onSubmit={submitPassword}>
          <h1 className="cl-auth-title">{t('signin.title', { name: account?.display_name ?? '' })}</h1>
          <p className="vr-hint">{t(codeNext ? 'signin.subtitleTotp' : hello ? 'signin.subtitleHello' : 'signin.subtitle')}</p>
          {errorCallout}
          <Field label={t('field.password')}>
            {(id) => <TextInput id={id} type="password" autoComplete="current-password" autoFocus required value={password} onChange={(e) => setPassword(e.target.value)} />}
          </Field>
          <Button variant="primary" type="submit" className="cl-auth-submit" loading={busy}>
            {t('signin.continue')}
          </Button>
          <p className="vr-hint cl-key-note">
            {codeNext ? <Smartphone size={14} /> : <KeyRound size={14} />}
            <span>{t(codeNext ? 'signin.keyNoteTotp' : hello ? 'signin.keyNoteHello' : 'signin.keyNote')}</span>
          </p>
        </form>
      );
      break;
    case 'key':
      body = <SecurityKeyStep hello={hello} quick={phase.quick ? (account?.display_name ?? '') : undefined} onDone={onSignedIn} onBack={toPassword} />;
      break;
    case 'totp':
      body = <TotpStep onDone={onSignedIn} onBack={() => setPhase({ kind: 'password' })} />;
      break;
    case 'newkey':
      body = (
        <div className="vr-stack">
          <h1 className="cl-auth-title">{t('newkey.title')}</h1>
          <p className="vr-hint">{t(hello ? 'newkey.descHello' : 'newkey.desc')}</p>
          {errorCallout}
          <Button variant="primary" className="cl-auth-submit" icon={<Plus size={16} />} onClick={() => void registerHere()}>
            {t('newkey.register')}
          </Button>
          <Button icon={<KeyRound size={16} />} onClick={() => setPhase({ kind: 'key', quick: false })}>
            {t('newkey.useExisting')}
          </Button>
        </div>
      );
      break;
    case 'setup':
      body =
        phase.method === 'totp' ? (
          <TotpSetupStep needsPassword={phase.needsPassword} state={account} onDone={onSignedIn} />
        ) : (
          <FirstKeySetupStep needsPassword={phase.needsPassword} state={account} hello={hello} onDone={onSignedIn} />
        );
      break;
    case 'blocked':
      body = (
        <Callout tone="warning" title={t('signin.blockedTitle')}>
          {t(`signin.blocked.${phase.reason}`)}
        </Callout>
      );
      break;
  }

  return (
    <AuthFrame info={info} onSettings={onSettings}>
      {lockedAfter !== null && (
        <Callout tone="info" icon={<Lock size={18} />}>
          {t('signin.locked', { minutes: lockedAfter })}
        </Callout>
      )}
      {body}
    </AuthFrame>
  );
}
