import type { ReactNode } from 'react';
import { useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';
import { useStartOnce } from '../app/forms/useOnce';
import { useI18n } from '../app/i18n/I18nProvider';
import type { Translate } from '../app/i18n/translate';
import { Badge, Callout, Card } from '../app/kit';
import { Clock, HardDrive, Key, Lock, MonitorOff, ShieldOff } from '../app/kit/Icons';
import type { AppStatus } from '../app/root/appStatus';
import { AccountSecuritySection } from './AccountSecuritySection';
import { readOrgPolicies, type OrgPolicies } from './records';

type BadgeLook = 'on' | 'off' | 'unavailable' | null;
export interface ProtectionRow {
  key: 'key' | 'local' | 'capture' | 'lock' | 'retention';
  description: string;
  badge: BadgeLook;
  captureOff?: boolean;
}

const localDescByPlatform: Record<string, string> = {
  linux: 'privacy.localDescLinux',
  macos: 'privacy.localDescMac',
  android: 'privacy.localDescAndroid',
  ios: 'privacy.localDescIos',
};
const captureDescByPlatform: Record<string, string> = { macos: 'privacy.captureDescMac', android: 'privacy.captureDescAndroid' };

/** The five protections in their order, as the policies (or their absence) set them on this platform. */
export function protectionRows(t: Translate, policies: OrgPolicies | null, platform: string): ProtectionRow[] {
  const later = t('privacy.afterSignIn');
  let capture: ProtectionRow;
  if (!policies) capture = { key: 'capture', description: later, badge: null };
  else if (!policies.screen_capture_protection) capture = { key: 'capture', description: t('privacy.captureOff'), badge: 'off', captureOff: true };
  // Nothing on Linux keeps other programs from capturing a window: the policy is asked, not applied.
  else if (platform === 'linux') capture = { key: 'capture', description: t('privacy.captureDescLinux'), badge: 'unavailable' };
  else capture = { key: 'capture', description: t(captureDescByPlatform[platform] ?? 'privacy.captureDescWin'), badge: 'on' };
  const lockMinutes = policies?.idle_lock_minutes ?? 0;
  const retentionDays = policies?.message_retention_days ?? 0;
  return [
    { key: 'key', description: t('privacy.keyDesc'), badge: 'on' },
    { key: 'local', description: t(localDescByPlatform[platform] ?? 'privacy.localDescWin'), badge: 'on' },
    !policies
      ? { key: 'lock', description: later, badge: null }
      : lockMinutes > 0
        ? { key: 'lock', description: t('privacy.lockDesc', { minutes: lockMinutes }), badge: 'on' }
        : { key: 'lock', description: t('privacy.lockOff'), badge: 'off' },
    capture,
    {
      key: 'retention',
      description: !policies ? later : retentionDays > 0 ? t('privacy.retentionDesc', { days: retentionDays }) : t('privacy.retentionOff'),
      badge: null,
    },
  ];
}

function rowIcon(row: ProtectionRow): ReactNode {
  switch (row.key) {
    case 'key':
      return <Key size={16} />;
    case 'local':
      return <HardDrive size={16} />;
    case 'lock':
      return <Lock size={16} />;
    case 'capture':
      return row.captureOff ? <ShieldOff size={16} /> : <MonitorOff size={16} />;
    case 'retention':
      return <Clock size={16} />;
  }
}

function ProtectionBadge({ look }: { look: BadgeLook }) {
  const { t } = useI18n();
  if (look === 'on')
    return (
      <Badge tone="success" dot>
        {t('privacy.on')}
      </Badge>
    );
  if (look === 'off') return <Badge>{t('privacy.off')}</Badge>;
  if (look === 'unavailable') return <Badge>{t('privacy.unavailable')}</Badge>;
  return null;
}

export function PrivacySection({ info }: { info: AppStatus }) {
  const { t } = useI18n();
  const [policies, setPolicies] = useState<OrgPolicies | null>(null);
  useStartOnce(() => {
    if (!info.signed_in) return;
    NativeApi.orgPolicies().then(
      (answer) => setPolicies(readOrgPolicies(answer)),
      () => undefined,
    );
  });
  return (
    <div className="vr-stack">
      {info.signed_in && <AccountSecuritySection info={info} />}
      <Callout tone="info">{t('privacy.managed')}</Callout>
      <Card title={t('privacy.protections')}>
        <ul className="cl-policy">
          {protectionRows(t, info.signed_in ? policies : null, info.platform).map((row) => (
            <li key={row.key}>
              <span className="cl-policy-icon">{rowIcon(row)}</span>
              <div>
                <div className="cl-policy-title">{t(`privacy.${row.key}`)}</div>
                <div className="vr-hint">{row.description}</div>
              </div>
              <ProtectionBadge look={row.badge} />
            </li>
          ))}
        </ul>
      </Card>
    </div>
  );
}
