import { useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Badge, Button, Callout, Card, useToast } from '../app/kit';
import { CircleArrowUp, RefreshCw } from '../app/kit/Icons';
import { formatUpdateTime, isUrgent, offerHint, readUpdateStatus, sectionStatusLine } from './updateStatus';
import { useUpdateInstall } from './useUpdateInstall';
import { useUpdateStatus } from './useUpdateStatus';

/** Settings' "updates": the installed version, the check and the offer. */
export function UpdatesSection({ version, enrolled }: { version: string; enrolled: boolean }) {
  const { t, lang } = useI18n();
  const toast = useToast();
  const [status, setStatus] = useUpdateStatus();
  const { busy, install } = useUpdateInstall();
  const [checking, setChecking] = useState(false);
  const unsupported = status !== null && !status.supported;

  const check = () => {
    setChecking(true);
    NativeApi.updateCheck()
      .then((value) => setStatus(readUpdateStatus(value)))
      .catch((error: unknown) => toast('danger', describeError(t, String(error))))
      .finally(() => setChecking(false));
  };

  const line = sectionStatusLine(status, checking, t);
  const showLastCheck = status?.last_check != null && !checking && status.status !== 'checking';
  const hint = [line, showLastCheck ? t('upd.lastCheck', { when: formatUpdateTime(status!.last_check!, lang) }) : ''].filter(Boolean).join(' ');
  const offer = !unsupported ? status?.available ?? null : null;

  return (
    <div className="vr-stack">
      <Card title={t('updates.title')}>
        <div className="cl-version">
          <div>
            <div className="vr-hint">{t('updates.installed')}</div>
            <div className="cl-version-number">v{version}</div>
          </div>
          <Badge dot tone={enrolled ? 'success' : 'neutral'}>
            {t(enrolled ? 'updates.viaServer' : 'updates.notEnrolled')}
          </Badge>
        </div>
        {enrolled && !unsupported && (
          <div className="cl-update-actions">
            <span className="vr-hint">{hint}</span>
            <Button size="sm" icon={<RefreshCw size={14} />} loading={checking} onClick={check}>
              {t('upd.check')}
            </Button>
          </div>
        )}
      </Card>
      {offer && status && (
        <Card
          title={t(isUrgent(offer) ? 'upd.availableSecurity' : 'upd.available', { version: offer.version })}
          description={offer.notes === '' ? undefined : offer.notes}
        >
          {status.policy === 'it' ? (
            <p className="vr-hint">{t('upd.it')}</p>
          ) : (
            <div className="cl-update-actions">
              <span className="vr-hint">{offerHint(status, t, lang)}</span>
              <Button variant="primary" icon={<CircleArrowUp size={14} />} loading={busy || status.status === 'installing'} onClick={install}>
                {t(status.status === 'failed' ? 'upd.retry' : 'upd.install')}
              </Button>
            </div>
          )}
        </Card>
      )}
      {unsupported && <Callout tone="info">{t('upd.manual')}</Callout>}
      <Callout tone="info">{t('updates.how')}</Callout>
    </div>
  );
}
