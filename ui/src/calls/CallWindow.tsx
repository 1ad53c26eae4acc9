import type { Prefs } from '../app/bridge/prefs';
import { useI18n } from '../app/i18n/I18nProvider';
import type { CallRoute } from '../app/root/routes';

// Minimal call window until the call issue replaces it.
export function CallWindow({ call }: { call: CallRoute; prefs: Prefs }) {
  const { t } = useI18n();
  return (
    <div className="cw">
      <header className="cw-head">
        <strong>{call.title}</strong>
        <span>{t('call.connecting')}</span>
      </header>
    </div>
  );
}
