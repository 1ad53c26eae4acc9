import { useI18n } from '../app/i18n/I18nProvider';
import { Badge, Button } from '../app/kit';
import { Hourglass } from '../app/kit/Icons';
import type { AppStatus } from '../app/root/appStatus';
import { AuthFrame } from './AuthFrame';

// Minimal pending-approval screen until the full one replaces it.
export function PendingApprovalScreen({ info, onSettings, onForget }: { info: AppStatus; onSettings: () => void; onApproved: (status: AppStatus) => void; onForget: () => void }) {
  const { t } = useI18n();
  return (
    <AuthFrame onSettings={onSettings}>
      <Badge tone="warning" className="cl-hero-badge cl-badge-wait">
        <Hourglass size={12} /> {t('pending.badge')}
      </Badge>
      <h1 className="cl-auth-title">{t('pending.title')}</h1>
      <p className="cl-lead">{t('pending.lead', { server: info.server_name ?? '' })}</p>
      {info.verification_code && <div className="cl-code">{info.verification_code}</div>}
      <Button variant="ghost" onClick={onForget}>
        {t('pending.forget')}
      </Button>
    </AuthFrame>
  );
}
