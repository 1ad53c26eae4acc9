import type { ReactNode } from 'react';
import { Button, Logo, Wordmark } from '../app/kit';
import { Settings } from '../app/kit/Icons';
import { useI18n } from '../app/i18n/I18nProvider';
import type { AppStatus } from '../app/root/appStatus';

/** The frame of the enrollment, server setup and pending-approval screens. */
export function OnboardingLayout({ info, onSettings, aside, children }: { info: AppStatus | null; onSettings: () => void; aside: ReactNode; children: ReactNode }) {
  const { t } = useI18n();
  return (
    <div className="cl-welcome">
      <header className="cl-titlebar">
        <span className="cl-brand">
          <Logo size={26} />
          <Wordmark size={16} />
        </span>
        <Button variant="ghost" icon={<Settings size={16} />} aria-label={t('nav.settings')} onClick={onSettings}>
          {t('nav.settings')}
        </Button>
      </header>
      <main className="cl-welcome-main">
        <section className="cl-hero">{children}</section>
        {aside}
      </main>
      <footer className="cl-footer">
        <span>{info?.enrolled ? t('welcome.enrolledAs', { device: info.device_name ?? '', server: info.server_name ?? '' }) : t('welcome.notEnrolled')}</span>
        <span>Vorlith {info?.version ?? ''}</span>
      </footer>
    </div>
  );
}

export interface HowToStep {
  icon: ReactNode;
  title: string;
  hint: string;
}

/** The explanatory aside: numbered steps, then two assurances. */
export function HowTo({ title, steps, assurances }: { title: string; steps: HowToStep[]; assurances: { icon: ReactNode; text: string }[] }) {
  return (
    <section className="cl-steps" aria-label={title}>
      <h2>{title}</h2>
      <ol>
        {steps.map((step) => (
          <li key={step.title}>
            <span className="cl-step-icon">{step.icon}</span>
            <div>
              <div className="cl-step-title">{step.title}</div>
              <div className="vr-hint">{step.hint}</div>
            </div>
          </li>
        ))}
      </ol>
      <div className="cl-assurances">
        {assurances.map((a) => (
          <div key={a.text}>
            {a.icon}
            <span>{a.text}</span>
          </div>
        ))}
      </div>
    </section>
  );
}
