import { useI18n } from '../app/i18n/I18nProvider';
import { isPhone } from '../app/errors/platform';
import { Button, classNames } from '../app/kit';
import { CircleArrowUp, ShieldAlert } from '../app/kit/Icons';
import { bannerView } from './updateStatus';
import { useUpdateInstall } from './useUpdateInstall';
import { useUpdateStatus } from './useUpdateStatus';

/** One line at the top of the messenger pane while an update is offered. */
export function UpdateBanner() {
  const { t, lang } = useI18n();
  const [status] = useUpdateStatus();
  const { busy, install } = useUpdateInstall();
  const view = bannerView(status, busy, isPhone, t, lang);
  if (!view) return null;
  return (
    <div className={classNames('cl-update', view.urgent && 'urgent')} role="status">
      {view.urgent ? <ShieldAlert size={16} aria-hidden="true" /> : <CircleArrowUp size={16} aria-hidden="true" />}
      <span className="cl-update-text">{view.text}</span>
      {view.button !== null && (
        <Button size="sm" variant={view.urgent ? 'primary' : 'secondary'} loading={view.spinning} onClick={install}>
          {view.button}
        </Button>
      )}
    </div>
  );
}
