import { NativeApi } from '../app/bridge/nativeApi';
import { useI18n } from '../app/i18n/I18nProvider';
import { Avatar, Button } from '../app/kit';
import { Phone, PhoneOff } from '../app/kit/Icons';
import type { IncomingRoute } from '../app/root/routes';

// Minimal incoming-call window until the call issue replaces it.
export function IncomingCallWindow({ call }: { call: IncomingRoute }) {
  const { t } = useI18n();
  const line = call.kind === 'direct' ? t('call.incomingDirect', { name: call.from }) : t('call.incomingChannel', { name: call.from, title: call.title });
  return (
    <div className="cl-incoming">
      <div className="cl-incoming-main">
        <Avatar name={call.from} size={40} />
        <div>
          <div className="vr-hint">{t('call.incoming')}</div>
          <strong>{line}</strong>
        </div>
      </div>
      <div className="cl-incoming-actions">
        <Button variant="danger" icon={<PhoneOff size={16} />} onClick={() => void NativeApi.callDecline(call.conversation).catch(() => undefined)}>
          {t('call.decline')}
        </Button>
        <Button className="cl-answer" icon={<Phone size={16} />} onClick={() => void NativeApi.callAccept(call.conversation, call.title, call.kind).catch(() => undefined)}>
          {t('call.answer')}
        </Button>
      </div>
    </div>
  );
}
