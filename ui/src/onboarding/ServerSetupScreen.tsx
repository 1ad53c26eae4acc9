import { useRef, useState, type FormEvent } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Badge, Button, Callout, Field, TextInput } from '../app/kit';
import { Cpu, KeyRound, Lock, Network, Server, ShieldCheck, UserPlus } from '../app/kit/Icons';
import type { AppStatus } from '../app/root/appStatus';
import { AuthLevelChoice } from './AuthLevelChoice';
import { EnrollProgressList } from './EnrollProgressList';
import { HowTo, OnboardingLayout } from './OnboardingLayout';
import { readServerInfo, type ServerInfo } from './records';
import { useEnrollProgress } from './useEnrollProgress';
import { enrollDevice } from './enrollDevice';

type Props = { info: AppStatus | null; onSettings: () => void; onEnrolled: (status: AppStatus) => void; onBack: () => void };

const emptyOwner = { display_name: '', username: '', email: '', password: '', confirm: '' };

function ServerSetupHowTo() {
  const { t } = useI18n();
  return (
    <HowTo
      title={t('setupsrv.howTitle')}
      steps={[
        { icon: <ShieldCheck size={18} />, title: t('setupsrv.how1'), hint: t('setupsrv.how1d') },
        { icon: <UserPlus size={18} />, title: t('setupsrv.how2'), hint: t('setupsrv.how2d') },
        { icon: <Cpu size={18} />, title: t('setupsrv.how3'), hint: t('setupsrv.how3d') },
        { icon: <KeyRound size={18} />, title: t('setupsrv.how4'), hint: t('setupsrv.how4d') },
      ]}
      assurances={[
        { icon: <Network size={16} />, text: t('setupsrv.assure1') },
        { icon: <Lock size={16} />, text: t('setupsrv.assure2') },
      ]}
    />
  );
}

export function ServerSetupScreen({ info, onSettings, onEnrolled, onBack }: Props) {
  const { t, lang } = useI18n();
  const [address, setAddress] = useState('');
  const [code, setCode] = useState('');
  const [server, setServer] = useState<ServerInfo | null>(null);
  const [owner, setOwner] = useState(emptyOwner);
  const [deviceName, setDeviceName] = useState('');
  const [level, setLevel] = useState('yubikey_only');
  const [busy, setBusy] = useState(false);
  const [steps, clearSteps] = useEnrollProgress();
  const [error, setError] = useState<string | null>(null);
  // The owner's enrollment link once the account exists: a retry after a
  // failed enrollment must not create the owner again (the server refuses,
  // and the link would be lost). Never shown, never stored.
  const ownerLink = useRef<string | null>(null);

  const checkServer = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      setServer(readServerInfo(await NativeApi.setupCheck(address.trim(), code.trim())));
    } catch (e) {
      setError(describeError(t, errorCode(e)));
    }
    setBusy(false);
  };

  const createAndEnroll = async (event: FormEvent) => {
    event.preventDefault();
    if (!server) return;
    if (!server.resuming && owner.password !== owner.confirm) {
      setError(t('err.password_mismatch'));
      return;
    }
    setBusy(true);
    setError(null);
    clearSteps();
    try {
      if (ownerLink.current === null) {
        const link = await NativeApi.setupOwner({
          display_name: owner.display_name,
          username: owner.username,
          email: owner.email,
          password: owner.password,
          language: lang,
          auth_level: server.auth_levels.includes(level) ? level : '',
        });
        if (typeof link !== 'string') throw 'no enrollment link in the answer';
        ownerLink.current = link;
      }
      const result = await enrollDevice(ownerLink.current, deviceName.trim());
      if ('status' in result) {
        onEnrolled(result.status);
        return;
      }
      setError(describeError(t, result.error));
    } catch (e) {
      setError(describeError(t, errorCode(e)));
    }
    setBusy(false);
  };

  const backToCheck = () => {
    ownerLink.current = null;
    setServer(null);
    setError(null);
  };

  const set = (key: keyof typeof emptyOwner) => (e: { target: { value: string } }) => setOwner((o) => ({ ...o, [key]: e.target.value }));
  const nextHint = server && server.auth_levels.includes(level) && level !== 'yubikey_only' ? `setupsrv.next.${level}` : 'setupsrv.next';

  return (
    <OnboardingLayout info={info} onSettings={onSettings} aside={<ServerSetupHowTo />}>
      <Badge tone="accent" className="cl-hero-badge">
        <Server size={12} /> {t('setupsrv.badge')}
      </Badge>
      <h1>{t('setupsrv.title')}</h1>
      <p className="cl-lead">{t('setupsrv.lead')}</p>
      {!server ? (
        <form className="cl-enroll vr-stack" onSubmit={checkServer}>
          <Field label={t('setupsrv.address')} hint={t('setupsrv.addressHint')}>
            {(id) => (
              <TextInput id={id} placeholder="192.168.1.20" spellCheck={false} autoComplete="off" autoFocus disabled={busy} value={address} onChange={(e) => setAddress(e.target.value)} />
            )}
          </Field>
          <Field label={t('setupsrv.code')} hint={t('setupsrv.codeHint')}>
            {(id) => (
              <TextInput id={id} className="vr-mono" placeholder="XXXX-XXXX-XXXX" spellCheck={false} autoComplete="off" disabled={busy} value={code} onChange={(e) => setCode(e.target.value)} />
            )}
          </Field>
          {error && <Callout tone="danger">{error}</Callout>}
          <div className="cl-actions">
            <Button variant="primary" type="submit" icon={<ShieldCheck size={16} />} loading={busy} disabled={address.trim() === '' || code.trim() === ''}>
              {t('setupsrv.check')}
            </Button>
            <Button variant="ghost" disabled={busy} onClick={onBack}>
              {t('action.back')}
            </Button>
          </div>
        </form>
      ) : (
        <form className="cl-enroll vr-stack" onSubmit={createAndEnroll}>
          <Callout tone="success" icon={<ShieldCheck size={18} />} title={t('setupsrv.verified', { name: server.server_name || server.rp_id })}>
            {t('setupsrv.verifiedHint', { rp: server.rp_id })}
          </Callout>
          {server.resuming && <Callout tone="info">{t('setupsrv.resuming')}</Callout>}
          {!server.resuming && (
            <Field label={t('setupsrv.fullName')}>
              {(id) => <TextInput id={id} maxLength={100} required autoFocus disabled={busy} value={owner.display_name} onChange={set('display_name')} />}
            </Field>
          )}
          <Field label={t('setupsrv.username')} hint={server.resuming ? undefined : t('setupsrv.usernameHint')}>
            {(id) => <TextInput id={id} maxLength={64} autoComplete="username" spellCheck={false} required disabled={busy} value={owner.username} onChange={set('username')} />}
          </Field>
          {!server.resuming && (
            <Field label={t('setupsrv.email')} hint={t('setupsrv.emailHint')}>
              {(id) => <TextInput id={id} type="email" autoComplete="email" disabled={busy} value={owner.email} onChange={set('email')} />}
            </Field>
          )}
          <Field label={t('setupsrv.password')} hint={server.resuming ? undefined : t('setupsrv.passwordHint', { n: server.password_min })}>
            {(id) => <TextInput id={id} type="password" autoComplete="new-password" required disabled={busy} value={owner.password} onChange={set('password')} />}
          </Field>
          {!server.resuming && (
            <Field label={t('setupsrv.confirm')}>
              {(id) => <TextInput id={id} type="password" autoComplete="new-password" required disabled={busy} value={owner.confirm} onChange={set('confirm')} />}
            </Field>
          )}
          <Field label={t('welcome.deviceName')} hint={t('welcome.deviceNameHint')}>
            {(id) => <TextInput id={id} maxLength={64} placeholder={t('welcome.deviceNamePlaceholder')} disabled={busy} value={deviceName} onChange={(e) => setDeviceName(e.target.value)} />}
          </Field>
          {server.auth_levels.length > 0 && <AuthLevelChoice levels={server.auth_levels} value={level} onChange={setLevel} disabled={busy} />}
          {(busy || steps.length > 0) && <EnrollProgressList busy={busy} done={steps} platform={info?.platform} />}
          {error && <Callout tone="danger">{error}</Callout>}
          <p className="vr-hint">{t(nextHint)}</p>
          <div className="cl-actions">
            <Button variant="primary" type="submit" icon={<UserPlus size={16} />} loading={busy}>
              {server.resuming ? t('setupsrv.resume') : t('setupsrv.create')}
            </Button>
            <Button variant="ghost" disabled={busy} onClick={backToCheck}>
              {t('action.back')}
            </Button>
          </div>
        </form>
      )}
    </OnboardingLayout>
  );
}
