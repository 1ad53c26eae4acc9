import { useEffect, useRef, useState, type FormEvent } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useStartOnce } from '../app/forms/useOnce';
import { useI18n } from '../app/i18n/I18nProvider';
import { Badge, Button, Callout, Field, TextInput } from '../app/kit';
import { ArrowRight, Link, Lock, Server, ShieldCheck } from '../app/kit/Icons';
import type { AppStatus } from '../app/root/appStatus';
import { enrollDevice } from './enrollDevice';
import { EnrollmentHowTo } from './EnrollmentHowTo';
import { EnrollProgressList } from './EnrollProgressList';
import { OnboardingLayout } from './OnboardingLayout';
import { readLinkCheck, type LinkCheck } from './records';
import { ServerSetupScreen } from './ServerSetupScreen';
import { useEnrollProgress } from './useEnrollProgress';

type Props = { info: AppStatus | null; onSettings: () => void; onEnrolled: (status: AppStatus) => void };

export function WelcomeScreen(props: Props) {
  const [newServer, setNewServer] = useState(false);
  if (newServer) return <ServerSetupScreen {...props} onBack={() => setNewServer(false)} />;
  return <EnrollmentScreen {...props} onNewServer={() => setNewServer(true)} />;
}

function EnrollmentScreen({ info, onSettings, onEnrolled, onNewServer }: Props & { onNewServer: () => void }) {
  const { t } = useI18n();
  const [link, setLink] = useState('');
  const [check, setCheck] = useState<LinkCheck | null>(null);
  const [deviceName, setDeviceName] = useState('');
  const [busy, setBusy] = useState(false);
  const [steps, clearSteps] = useEnrollProgress();
  const [error, setError] = useState<string | null>(null);
  const [fromSystem, setFromSystem] = useState(false);
  // Read by the system-link listener and by late answers, which outlive a render.
  const currentLink = useRef('');
  const enrolling = useRef(false);

  const inspect = (text: string) => {
    NativeApi.inspectEnrollmentLink(text).then(
      (answer) => {
        // An answer for a text the user has since changed would show another link's server.
        if (currentLink.current === text) setCheck(readLinkCheck(answer));
      },
      () => undefined,
    );
  };

  const takeSystemLink = (payload: unknown) => {
    if (typeof payload !== 'string' || enrolling.current) return;
    currentLink.current = payload;
    setLink(payload);
    setFromSystem(true);
    setError(null);
    inspect(payload);
  };
  const latestTake = useRef(takeSystemLink);
  useEffect(() => {
    latestTake.current = takeSystemLink;
  });

  useStartOnce(() => {
    NativeApi.openedLink().then(
      (kept) => latestTake.current(kept),
      () => undefined,
    );
  });
  useEffect(
    () =>
      NativeApi.listen('enroll-link', (payload) => {
        NativeApi.openedLink().catch(() => undefined);
        latestTake.current(payload);
      }),
    [],
  );

  const edit = (text: string) => {
    currentLink.current = text;
    setLink(text);
    setCheck(null);
    setFromSystem(false);
  };

  const submitLink = (event: FormEvent) => {
    event.preventDefault();
    setError(null);
    setFromSystem(false);
    inspect(link);
  };

  const enroll = async (event: FormEvent) => {
    event.preventDefault();
    enrolling.current = true;
    setBusy(true);
    setError(null);
    clearSteps();
    const result = await enrollDevice(link.trim(), deviceName.trim());
    enrolling.current = false;
    setBusy(false);
    if ('status' in result) onEnrolled(result.status);
    else setError(describeError(t, result.error));
  };

  const linkError = check && !check.valid ? t('welcome.linkInvalid') : check?.expired ? t('welcome.linkExpired') : undefined;
  const summary = check !== null && check.valid && !check.expired;

  return (
    <OnboardingLayout info={info} onSettings={onSettings} aside={<EnrollmentHowTo />}>
      <Badge tone="accent" className="cl-hero-badge">
        <Lock size={12} /> {t('welcome.badge')}
      </Badge>
      <h1>{t('welcome.title')}</h1>
      <p className="cl-lead">{t('welcome.lead')}</p>
      {!summary ? (
        <form className="cl-enroll vr-stack" onSubmit={submitLink}>
          <Field label={t('welcome.linkLabel')} hint={t('welcome.linkHint')} error={linkError}>
            {(id) => (
              <div className="cl-enroll-row">
                <TextInput
                  id={id}
                  className="vr-mono"
                  placeholder="vorlith://enroll/vre1.…"
                  spellCheck={false}
                  autoComplete="off"
                  autoFocus
                  value={link}
                  onChange={(e) => edit(e.target.value)}
                />
                <Button variant="primary" type="submit" icon={<ArrowRight size={16} />} disabled={link.trim() === ''}>
                  {t('welcome.continue')}
                </Button>
              </div>
            )}
          </Field>
          <div className="cl-newserver">
            <span className="vr-hint">{t('welcome.newServer')}</span>
            <Button variant="ghost" size="sm" icon={<Server size={14} />} onClick={onNewServer}>
              {t('welcome.newServerAction')}
            </Button>
          </div>
        </form>
      ) : (
        <form className="cl-enroll vr-stack" onSubmit={enroll}>
          {fromSystem && (
            <Callout tone="info" icon={<Link size={18} />}>
              {t('welcome.fromSystem')}
            </Callout>
          )}
          <div className="cl-link-summary">
            <div>
              <div className="vr-hint">{t('welcome.server')}</div>
              <strong>{check.server_name ?? ''}</strong>
            </div>
            <div>
              <div className="vr-hint">{t('welcome.account')}</div>
              <strong>@{check.user ?? ''}</strong>
            </div>
          </div>
          <Field label={t('welcome.deviceName')} hint={t('welcome.deviceNameHint')}>
            {(id) => (
              <TextInput id={id} maxLength={64} placeholder={t('welcome.deviceNamePlaceholder')} disabled={busy} value={deviceName} onChange={(e) => setDeviceName(e.target.value)} />
            )}
          </Field>
          {(busy || steps.length > 0) && <EnrollProgressList busy={busy} done={steps} platform={info?.platform} />}
          {error && <Callout tone="danger">{error}</Callout>}
          <div className="cl-actions">
            <Button variant="primary" type="submit" icon={<ShieldCheck size={16} />} loading={busy}>
              {t('welcome.enroll')}
            </Button>
            <Button variant="ghost" disabled={busy} onClick={() => setCheck(null)}>
              {t('action.back')}
            </Button>
          </div>
        </form>
      )}
    </OnboardingLayout>
  );
}
