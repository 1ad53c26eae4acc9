import { useCallback, useState, type ReactNode } from 'react';
import type { Prefs } from '../app/bridge/prefs';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, classNames } from '../app/kit';
import { ArrowLeft, Bell, CircleArrowUp, Headphones, Info, Monitor, Palette, ShieldCheck, User } from '../app/kit/Icons';
import type { AppStatus } from '../app/root/appStatus';
import { AboutSection } from './AboutSection';
import { AudioVideoSection, type SetPref } from './AudioVideoSection';
import { AppearanceSection, NotificationsSection, SystemSection } from './PreferenceSections';
import { PrivacySection } from './PrivacySection';
import { ProfileSection } from './ProfileSection';
import { UpdatesSection } from '../updates/UpdatesSection';

export const sectionIds = ['profile', 'av', 'appearance', 'notifications', 'privacy', 'system', 'updates', 'about'] as const;
export type SectionId = (typeof sectionIds)[number];

const sectionIcons: Record<SectionId, ReactNode> = {
  profile: <User size={16} />,
  av: <Headphones size={16} />,
  appearance: <Palette size={16} />,
  notifications: <Bell size={16} />,
  privacy: <ShieldCheck size={16} />,
  system: <Monitor size={16} />,
  updates: <CircleArrowUp size={16} />,
  about: <Info size={16} />,
};

type Props = { prefs: Prefs; setPrefs: (prefs: Prefs) => void; info: AppStatus; onBack: () => void; onForget: () => void };

export function SettingsScreen({ prefs, setPrefs, info, onBack, onForget }: Props) {
  const { t } = useI18n();
  const [section, setSection] = useState<SectionId>(() => (info.signed_in ? 'profile' : 'appearance'));
  const set = useCallback<SetPref>((key, value) => setPrefs({ ...prefs, [key]: value }), [prefs, setPrefs]);

  let content: ReactNode = null;
  switch (section) {
    case 'profile':
      content = <ProfileSection signedIn={info.signed_in} fallbackName={info.user ?? ''} />;
      break;
    case 'appearance':
      content = <AppearanceSection prefs={prefs} set={set} />;
      break;
    case 'notifications':
      content = <NotificationsSection prefs={prefs} set={set} />;
      break;
    case 'privacy':
      content = <PrivacySection info={info} />;
      break;
    case 'system':
      content = <SystemSection prefs={prefs} set={set} platform={info.platform} />;
      break;
    case 'about':
      content = <AboutSection info={info} onForget={onForget} />;
      break;
    case 'av':
      content = <AudioVideoSection prefs={prefs} setPref={set} />;
      break;
    case 'updates':
      content = <UpdatesSection version={info.version || '…'} enrolled={info.enrolled} />;
      break;
  }

  return (
    <div className="cl-settings">
      <nav className="cl-settings-nav">
        <Button variant="ghost" icon={<ArrowLeft size={16} />} onClick={onBack}>
          {t('action.back')}
        </Button>
        <h2>{t('nav.settings')}</h2>
        <div className="cl-settings-sections">
          {sectionIds.map((id) => (
            <button key={id} type="button" className={classNames('cl-settings-entry', id === section && 'active')} aria-current={id === section ? 'page' : undefined} onClick={() => setSection(id)}>
              {sectionIcons[id]}
              <span>{t(`settings.${id}`)}</span>
            </button>
          ))}
        </div>
      </nav>
      <div className="cl-settings-body">
        <h1>{t(`settings.${section}`)}</h1>
        <p className="vr-hint cl-settings-desc">{t(`settings.${section}.desc`)}</p>
        {content}
      </div>
    </div>
  );
}
