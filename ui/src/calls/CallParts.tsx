import { useEffect, useRef, type ReactNode } from 'react';
import { useI18n } from '../app/i18n/I18nProvider';
import { classNames, Modal } from '../app/kit';
import { AppWindow, Monitor, Pin, PinOff } from '../app/kit/Icons';
import type { ScreenSurface } from './callTypes';

export function StreamVideo({ stream, className }: { stream: MediaStream; className?: string }) {
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    if (ref.current && ref.current.srcObject !== stream) ref.current.srcObject = stream;
  }, [stream]);
  return <video ref={ref} className={className} autoPlay muted playsInline />;
}

const doubleClickMs = 250;

export function CallTile(props: {
  stream: MediaStream;
  label: string;
  mirrored?: boolean;
  screen?: boolean;
  stage?: boolean;
  onPick?: () => void;
  onFullscreen?: () => void;
  className?: string;
}) {
  const { t } = useI18n();
  const { stream, label, mirrored, screen, stage, onPick, onFullscreen, className } = props;
  // A pick moves the tile, so the click waits to see whether a double-click follows.
  const pendingPick = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancelPick = () => {
    if (pendingPick.current) clearTimeout(pendingPick.current);
    pendingPick.current = null;
  };
  useEffect(() => cancelPick, []);
  return (
    <figure
      className={classNames('cw-tile', stage && 'stage', screen && 'screen', mirrored && 'mirrored', className)}
      onClick={
        onPick &&
        ((event) => {
          cancelPick();
          if (event.detail > 1) return;
          pendingPick.current = setTimeout(onPick, doubleClickMs);
        })
      }
      onDoubleClick={
        onFullscreen &&
        (() => {
          cancelPick();
          onFullscreen();
        })
      }
    >
      <StreamVideo stream={stream} />
      <figcaption>{label}</figcaption>
      {onPick && (
        <button
          type="button"
          className="cw-tile-btn"
          title={stage ? t('call.unpin') : t('call.pin')}
          aria-label={stage ? t('call.unpin') : t('call.pin')}
          onClick={(event) => {
            event.stopPropagation();
            onPick();
          }}
        >
          {stage ? <PinOff size={16} /> : <Pin size={16} />}
        </button>
      )}
    </figure>
  );
}

export function CallControl(props: { icon: ReactNode; label: string; active?: boolean; danger?: boolean; pressed?: boolean; expanded?: boolean; onClick: () => void }) {
  const { icon, label, active, danger, pressed, expanded, onClick } = props;
  return (
    <button type="button" className={classNames('cw-btn', active && 'active', danger && 'danger')} aria-label={label} title={label} aria-pressed={pressed} aria-expanded={expanded} onClick={onClick}>
      <span className="cw-btn-icon" aria-hidden="true">
        {icon}
      </span>
      <span className="cw-btn-label">{label}</span>
    </button>
  );
}

export function ShareChooser({ open, onPick, onClose }: { open: boolean; onPick: (surface: ScreenSurface) => void; onClose: () => void }) {
  const { t } = useI18n();
  const choices = [
    { surface: 'monitor' as const, icon: <Monitor size={28} />, title: t('call.shareScreen'), hint: t('call.shareScreenDesc') },
    { surface: 'window' as const, icon: <AppWindow size={28} />, title: t('call.shareWindow'), hint: t('call.shareWindowDesc') },
  ];
  return (
    <Modal open={open} onClose={onClose} width={560} title={t('call.shareTitle')} description={t('call.shareHint')} closeLabel={t('action.close')}>
      <div className="cw-share-choices">
        {choices.map((c) => (
          <button key={c.surface} type="button" className="cw-share-choice" onClick={() => onPick(c.surface)}>
            {c.icon}
            <strong>{c.title}</strong>
            <span className="vr-hint">{c.hint}</span>
          </button>
        ))}
      </div>
    </Modal>
  );
}
