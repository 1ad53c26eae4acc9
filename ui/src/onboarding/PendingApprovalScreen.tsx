import { useCallback, useEffect, useRef, useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';
import { useI18n } from '../app/i18n/I18nProvider';
import { Badge, Button } from '../app/kit';
import { Hourglass, RefreshCw } from '../app/kit/Icons';
import { asAppStatus, type AppStatus } from '../app/root/appStatus';
import { EnrollmentHowTo } from './EnrollmentHowTo';
import { OnboardingLayout } from './OnboardingLayout';

export const pendingRetryMs = 10000;

/** The code as two groups of three, read out digit by digit. */
export function VerificationCode({ code }: { code: string }) {
  const chars = Array.from(code);
  return (
    <div className="cl-code" role="img" aria-label={chars.join(' ')}>
      <span>{chars.slice(0, 3).join('')}</span>
      <span className="cl-code-gap" />
      <span>{chars.slice(3).join('')}</span>
    </div>
  );
}

type Props = { info: AppStatus; onSettings: () => void; onApproved: (status: AppStatus) => void; onForget: () => void };

export function PendingApprovalScreen({ info, onSettings, onApproved, onForget }: Props) {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const latestApproved = useRef(onApproved);
  useEffect(() => {
    latestApproved.current = onApproved;
  });

  // Failure is the normal answer while the device waits: it stays silent.
  // One attempt at a time: a slow one is not stacked on by the timer.
  const attempt = useCallback(() => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    NativeApi.connect()
      .then(
        (answer) => {
          const status = asAppStatus(answer);
          if (status) latestApproved.current(status);
        },
        () => undefined,
      )
      .finally(() => {
        running.current = false;
        setBusy(false);
      });
  }, []);

  useEffect(() => {
    attempt();
    const timer = setInterval(attempt, pendingRetryMs);
    return () => clearInterval(timer);
  }, [attempt]);

  const code = info.verification_code ?? '';
  return (
    <OnboardingLayout info={info} onSettings={onSettings} aside={<EnrollmentHowTo />}>
      <Badge tone="warning" className="cl-hero-badge cl-badge-wait">
        <Hourglass size={12} /> {t('pending.badge')}
      </Badge>
      <h1>{t('pending.title')}</h1>
      <p className="cl-lead">{t('pending.lead', { server: info.server_name ?? '' })}</p>
      <div className="cl-enroll vr-stack">
        {code !== '' && (
          <>
            <div className="vr-hint">{t('pending.codeLabel')}</div>
            <VerificationCode code={code} />
            <div className="vr-hint">{t('pending.codeHint')}</div>
          </>
        )}
        <div className="cl-actions">
          <Button icon={<RefreshCw size={16} />} loading={busy} onClick={attempt}>
            {t('pending.check')}
          </Button>
          <Button variant="ghost" onClick={onForget}>
            {t('pending.forget')}
          </Button>
        </div>
        <div className="vr-hint">{t('pending.auto')}</div>
      </div>
    </OnboardingLayout>
  );
}
