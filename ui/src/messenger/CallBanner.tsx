import { useEffect, useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';
import { callDurationText } from '../app/format/callDuration';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button } from '../app/kit';
import { AppWindow, Lock, Phone, PhoneOff } from '../app/kit/Icons';
import type { CallState } from './useCallState';

function useSecondTick(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

export function callStatusKey(status: string, others: number, direct: boolean): { key: string; n?: number } {
  if (status === 'connecting') return { key: 'call.connecting' };
  if (status === 'reconnecting') return { key: 'call.reconnecting' };
  if (others === 0) return { key: direct ? 'call.ringing' : 'call.waiting' };
  return { key: 'call.with', n: others };
}

/** The running call, drawn at the top of the pane while the call window publishes its state. */
export function CallBanner({ call, title, direct }: { call: CallState; title: string; direct: boolean }) {
  const { t } = useI18n();
  const now = useSecondTick();
  const status = callStatusKey(call.status, call.others, direct);
  const statusClass = call.status.replace(/[^a-z_-]/gi, '');
  return (
    <div className={'cl-call' + (statusClass ? ' ' + statusClass : '')} role="status">
      <span className="cl-call-icon" aria-hidden="true">
        <Phone size={16} />
      </span>
      <span className="cl-call-main">
        <b>
          <bdi>{title}</bdi>
        </b>{' '}
        {t(status.key, status.n === undefined ? undefined : { n: status.n })} · {callDurationText(call.since, now)} · <Lock size={12} aria-hidden="true" /> {t('call.e2e')}
      </span>
      <span className="cl-call-actions">
        <Button size="sm" icon={<AppWindow size={14} />} onClick={() => void NativeApi.callShow().catch(() => undefined)}>
          {t('call.showWindow')}
        </Button>
        <Button size="sm" variant="danger" icon={<PhoneOff size={14} />} onClick={() => void NativeApi.callHangup().catch(() => undefined)}>
          {t('call.leave')}
        </Button>
      </span>
    </div>
  );
}

/** A call runs in the conversation and this user is not in it. */
export function CallInvite({ participants, joining, onJoin }: { participants: number; joining: boolean; onJoin: () => void }) {
  const { t } = useI18n();
  return (
    <div className="cl-call invite" role="status">
      <span className="cl-call-icon" aria-hidden="true">
        <Phone size={16} />
      </span>
      <span className="cl-call-main">
        <b>{t('call.ongoing')}</b> <span className="vr-hint">{t('call.with', { n: participants })}</span>
      </span>
      <span className="cl-call-actions">
        <Button size="sm" variant="primary" icon={<Phone size={14} />} loading={joining} onClick={onJoin}>
          {t('call.join')}
        </Button>
      </span>
    </div>
  );
}
