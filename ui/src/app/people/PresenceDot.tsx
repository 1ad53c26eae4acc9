import { useI18n } from '../i18n/I18nProvider';
import { useUserPresence } from './usePresence';

export function dotDiameter(size: number): number {
  return Math.max(10, Math.round(size * 0.38));
}

const stateClass = (state: string) => 'cl-dot cl-dot-' + state.replace(/[^a-z_]/g, '');

export function PresenceDot({ state, size = 32 }: { state: string; size?: number }) {
  const d = dotDiameter(size);
  return <span className={stateClass(state)} aria-hidden="true" style={{ width: d, height: d }} />;
}

export function PeerStatus({ user }: { user: string | null | undefined }) {
  const { t } = useI18n();
  const state = useUserPresence(user);
  if (state === null) return null;
  return (
    <span className="cl-peer-status">
      <PresenceDot state={state} size={24} /> {t(`presence.state.${state}`)}
    </span>
  );
}
