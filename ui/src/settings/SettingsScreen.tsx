import type { Prefs } from '../app/bridge/prefs';
import { useI18n } from '../app/i18n/I18nProvider';
import { isLanguage, languageNames, languages } from '../app/i18n/translate';
import { Button, Card, Field, SegmentedControl, Select, SwitchRow } from '../app/kit';
import { ArrowLeft } from '../app/kit/Icons';
import type { AppStatus } from '../app/root/appStatus';
import { isTheme, themeIds, type ThemeId } from '../app/root/theme';

// Minimal settings until the full screen replaces it: appearance and the device.
export function SettingsScreen({ prefs, setPrefs, info, onBack, onForget }: { prefs: Prefs; setPrefs: (prefs: Prefs) => void; info: AppStatus; onBack: () => void; onForget: () => void }) {
  const { t } = useI18n();
  const theme: ThemeId = isTheme(prefs.theme) ? prefs.theme : 'blackdark';
  const language = isLanguage(prefs.language) ? prefs.language : 'en';
  return (
    <div className="cl-settings">
      <nav className="cl-settings-nav">
        <Button variant="ghost" icon={<ArrowLeft size={16} />} onClick={onBack}>
          {t('action.back')}
        </Button>
      </nav>
      <div className="cl-settings-body vr-stack">
        <h1>{t('settings.appearance')}</h1>
        <p className="cl-settings-desc">{t('settings.appearance.desc')}</p>
        <Card title={t('field.theme')} description={t('appearance.themeDesc')}>
          <SegmentedControl
            ariaLabel={t('field.theme')}
            value={theme}
            options={themeIds.map((id) => ({ value: id, label: t('theme.' + id) }))}
            onChange={(value) => setPrefs({ ...prefs, theme: value })}
          />
        </Card>
        <Card title={t('field.language')} description={t('appearance.languageDesc')}>
          <Field label={t('field.language')}>
            {(id) => (
              <Select id={id} value={language} style={{ maxWidth: 320 }} onChange={(e) => setPrefs({ ...prefs, language: e.target.value })}>
                {languages.map((code) => (
                  <option key={code} value={code}>
                    {languageNames[code]}
                  </option>
                ))}
              </Select>
            )}
          </Field>
          <SwitchRow label={t('pref.compact')} description={t('pref.compactDesc')} checked={prefs.compact_mode} onChange={(on) => setPrefs({ ...prefs, compact_mode: on })} />
        </Card>
        {info.enrolled && (
          <Button variant="danger" onClick={onForget}>
            {t('device.forget')}
          </Button>
        )}
      </div>
    </div>
  );
}
