import { useState } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Avatar, Button } from '../app/kit';
import { Phone, PhoneOff } from '../app/kit/Icons';
import type { IncomingRoute } from '../app/root/routes';

/**
 * The small window that offers to answer or decline. The native side rings
 * and closes the window; the page only runs the chosen command.
 */
export function IncomingCallWindow({ call }: { call: IncomingRoute }) {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const direct = call.kind === 'direct';
  const line = direct ? t('call.incomingDirect', { name: call.from }) : t('call.incomingChannel', { name: call.from, title: call.title });

  const run = async (name: 'decline' | 'answer', command: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await command();
    } catch (e) {
      const text = errorCode(e);
      void NativeApi.callLog(`incoming: ${name} failed: ${text}`).catch(() => undefined);
      setError(describeError(t, text));
      setBusy(false);
    }
  };

  return (
    <div className="cl-incoming">
      <div className="cl-incoming-main">
        <Avatar name={call.from} size={52} />
        <div>
          <div className="vr-hint">{t('call.incoming')}</div>
          <strong>{line}</strong>
          {error && <div className="cl-incoming-error">{error}</div>}
        </div>
      </div>
      <div className="cl-incoming-actions">
        <Button variant="danger" disabled={busy} icon={<PhoneOff size={16} />} onClick={() => void run('decline', () => NativeApi.callDecline(call.conversation))}>
          {direct ? t('call.decline') : t('call.ignore')}
        </Button>
        <Button
          variant="primary"
          className="cl-answer"
          disabled={busy}
          icon={<Phone size={16} />}
          onClick={() => void run('answer', () => NativeApi.callAccept(call.conversation, call.title || call.from, call.kind))}
        >
          {direct ? t('call.answer') : t('call.join')}
        </Button>
      </div>
    </div>
  );
}
