import type { ReactNode } from 'react';
import { Button, Logo, Wordmark } from '../app/kit';
import { Lock, Settings } from '../app/kit/Icons';
import { useI18n } from '../app/i18n/I18nProvider';
import type { AppStatus } from '../app/root/appStatus';

/** The sign-in frame: brand and settings on top, the organisation row over the card's content. */
export function AuthFrame({ info, onSettings, children }: { info: AppStatus; onSettings?: () => void; children: ReactNode }) {
  const { t } = useI18n();
  return (
    <div className="cl-auth">
      <header className="cl-titlebar">
        <span className="cl-brand">
          <Logo size={26} />
          <Wordmark size={16} />
        </span>
        {onSettings && (
          <Button variant="ghost" icon={<Settings size={16} />} aria-label={t('nav.settings')} onClick={onSettings}>
            {t('nav.settings')}
          </Button>
        )}
      </header>
      <main className="cl-auth-main">
        <div className="cl-auth-card">
          <div className="cl-auth-org">
            <span className="cl-auth-lock">
              <Lock size={18} />
            </span>
            <div>
              <strong>{info.server_name ?? ''}</strong>
              <div className="vr-hint">{t('signin.device', { device: info.device_name ?? '' })}</div>
            </div>
          </div>
          {children}
        </div>
      </main>
    </div>
  );
}
