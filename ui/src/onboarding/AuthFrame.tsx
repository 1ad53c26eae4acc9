import type { ReactNode } from 'react';
import { Button, Logo, Wordmark } from '../app/kit';
import { Settings } from '../app/kit/Icons';
import { useI18n } from '../app/i18n/I18nProvider';

/** Header with the brand and the settings button, over a centred card. */
export function AuthFrame({ onSettings, children }: { onSettings?: () => void; children: ReactNode }) {
  const { t } = useI18n();
  return (
    <div className="cl-auth">
      <header className="cl-titlebar">
        <span className="cl-brand">
          <Logo size={26} />
          <Wordmark />
        </span>
        {onSettings && (
          <Button variant="ghost" icon={<Settings size={16} />} onClick={onSettings}>
            {t('nav.settings')}
          </Button>
        )}
      </header>
      <main className="cl-auth-main">
        <div className="cl-auth-card">{children}</div>
      </main>
    </div>
  );
}
