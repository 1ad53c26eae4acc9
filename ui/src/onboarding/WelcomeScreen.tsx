import { useState } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Badge, Button, Callout, TextInput } from '../app/kit';
import { Lock } from '../app/kit/Icons';
import { asAppStatus, type AppStatus } from '../app/root/appStatus';
import { AuthFrame } from './AuthFrame';

// Minimal enrollment screen until the full one replaces it: paste a link, enroll.
export function WelcomeScreen({ onSettings, onEnrolled }: { info: AppStatus; onSettings: () => void; onEnrolled: (status: AppStatus) => void }) {
  const { t } = useI18n();
  const [link, setLink] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const enroll = async () => {
    setBusy(true);
    setError(null);
    try {
      const status = asAppStatus(await NativeApi.enroll(link.trim(), ''));
      if (status) onEnrolled(status);
    } catch (e) {
      setError(describeError(t, errorCode(e)));
    } finally {
      setBusy(false);
    }
  };
  return (
    <AuthFrame onSettings={onSettings}>
      <Badge tone="accent" className="cl-hero-badge">
        <Lock size={12} /> {t('welcome.badge')}
      </Badge>
      <h1 className="cl-auth-title">{t('welcome.title')}</h1>
      <p className="cl-lead">{t('welcome.lead')}</p>
      {error && <Callout tone="danger">{error}</Callout>}
      <div className="cl-enroll-row">
        <TextInput aria-label={t('welcome.enroll')} value={link} placeholder="vorlith://enroll/…" onChange={(e) => setLink(e.target.value)} />
        <Button variant="primary" loading={busy} disabled={!link.trim()} onClick={enroll}>
          {t('welcome.enroll')}
        </Button>
      </div>
    </AuthFrame>
  );
}
