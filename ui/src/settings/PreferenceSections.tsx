import type { Prefs } from '../app/bridge/prefs';
import { useI18n } from '../app/i18n/I18nProvider';
import { isLanguage, languageNames, languages } from '../app/i18n/translate';
import { Card, Field, Select, SwitchRow, classNames } from '../app/kit';
import { Check } from '../app/kit/Icons';
import { isTheme, themeIds, themeInfo } from '../app/root/theme';
import type { SetPref } from './AudioVideoSection';

type SectionProps = { prefs: Prefs; set: SetPref };

export function AppearanceSection({ prefs, set }: SectionProps) {
  const { t } = useI18n();
  const theme = isTheme(prefs.theme) ? prefs.theme : 'blackdark';
  return (
    <div className="vr-stack">
      <Card title={t('field.theme')} description={t('appearance.themeDesc')}>
        <div className="cl-themes" role="radiogroup" aria-label={t('field.theme')}>
          {themeIds.map((id) => {
            const [background, panel, accent] = themeInfo[id].swatches;
            return (
              <button key={id} type="button" role="radio" aria-checked={id === theme} className={classNames('cl-theme', id === theme && 'active')} onClick={() => set('theme', id)}>
                <span className="cl-theme-preview" style={{ background }} aria-hidden="true">
                  <span className="cl-theme-panel" style={{ background: panel }} />
                  <span className="cl-theme-chip" style={{ background: accent }} />
                </span>
                <span>{t(`theme.${id}`)}</span>
                {id === theme && (
                  <span className="cl-theme-check" aria-hidden="true">
                    <Check size={12} />
                  </span>
                )}
              </button>
            );
          })}
        </div>
      </Card>
      <Card title={t('field.language')} description={t('appearance.languageDesc')}>
        <Field label={t('field.language')}>
          {(id) => (
            <Select id={id} value={isLanguage(prefs.language) ? prefs.language : 'en'} style={{ maxWidth: 320 }} onChange={(e) => set('language', e.target.value)}>
              {languages.map((code) => (
                <option key={code} value={code}>
                  {languageNames[code]}
                </option>
              ))}
            </Select>
          )}
        </Field>
      </Card>
      <Card>
        <SwitchRow label={t('pref.compact')} description={t('pref.compactDesc')} checked={prefs.compact_mode} onChange={(on) => set('compact_mode', on)} />
      </Card>
    </div>
  );
}

export function NotificationsSection({ prefs, set }: SectionProps) {
  const { t } = useI18n();
  return (
    <Card>
      <SwitchRow label={t('pref.notifications')} description={t('pref.notificationsDesc')} checked={prefs.notifications} onChange={(on) => set('notifications', on)} />
      <SwitchRow
        label={t('pref.preview')}
        description={t('pref.previewDesc')}
        checked={prefs.notification_preview}
        disabled={!prefs.notifications}
        onChange={(on) => set('notification_preview', on)}
      />
      <SwitchRow label={t('pref.sounds')} description={t('pref.soundsDesc')} checked={prefs.sounds} onChange={(on) => set('sounds', on)} />
    </Card>
  );
}

export function SystemSection({ prefs, set, platform }: SectionProps & { platform: string }) {
  const { t } = useI18n();
  return (
    <Card>
      <SwitchRow label={t('pref.startAtLogin')} description={t('pref.startAtLoginDesc')} checked={prefs.start_at_login} onChange={(on) => set('start_at_login', on)} />
      {/* On Linux the program ends with its last window and has no tray: the choice stays stored, unoffered. */}
      {platform !== 'linux' && (
        <SwitchRow label={t('pref.tray')} description={t('pref.trayDesc')} checked={prefs.minimize_to_tray} onChange={(on) => set('minimize_to_tray', on)} />
      )}
    </Card>
  );
}
