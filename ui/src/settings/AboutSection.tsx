import { useI18n } from '../app/i18n/I18nProvider';
import { Badge, Button, Card, Logo, Wordmark } from '../app/kit';
import type { AppStatus } from '../app/root/appStatus';

const protections = new Set(['tpm-attested', 'tpm-attested-ek-unverified', 'tpm', 'software']);

export function AboutSection({ info, onForget }: { info: AppStatus; onForget: () => void }) {
  const { t } = useI18n();
  const protection = info.key_protection && protections.has(info.key_protection) ? info.key_protection : 'software';
  return (
    <div className="vr-stack">
      <Card>
        <div className="cl-about">
          <Logo size={48} />
          <div>
            <Wordmark size={22} />
            <p className="vr-hint">
              {t('about.version', { version: info.version ?? '' })} · {info.platform}
            </p>
          </div>
        </div>
        <p className="vr-hint">{t('about.text')}</p>
      </Card>
      {info.enrolled && (
        <Card title={t('device.title')} description={t('device.desc')}>
          <dl className="cl-device">
            <dt>{t('device.server')}</dt>
            <dd>{info.server_name ?? ''}</dd>
            <dt>{t('device.account')}</dt>
            <dd>@{info.user ?? ''}</dd>
            <dt>{t('device.name')}</dt>
            <dd>{info.device_name ?? ''}</dd>
            <dt>{t('device.protection')}</dt>
            <dd>
              <Badge tone={info.key_protection === 'tpm-attested' ? 'success' : 'warning'}>{t(`protection.${protection}`)}</Badge>
            </dd>
          </dl>
          <Button variant="danger" onClick={onForget}>
            {t('device.forget')}
          </Button>
        </Card>
      )}
    </div>
  );
}
