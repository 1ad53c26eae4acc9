import { useEffect } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';
import type { Prefs } from '../app/bridge/prefs';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, EmptyState, Logo, Wordmark, useToast } from '../app/kit';
import { LogOut, MessageSquare, Settings } from '../app/kit/Icons';
import type { AppStatus } from '../app/root/appStatus';

// Minimal messenger until the full screen replaces it: the frame, settings and sign-out.
export function MessengerScreen({ info, onSettings, onSignedOut }: { info: AppStatus; prefs: Prefs; onSettings: () => void; onSignedOut: () => void }) {
  const { t } = useI18n();
  const toast = useToast();
  useEffect(() => NativeApi.listen('signed-out', () => onSignedOut()), [onSignedOut]);
  useEffect(
    () =>
      NativeApi.listen('history-status', (payload) => {
        const restored = (payload as { restored?: unknown } | null)?.restored;
        if (typeof restored === 'number' && restored > 0) toast('success', t('history.restored', { n: restored }));
      }),
    [toast, t],
  );
  const signOut = () => {
    NativeApi.signOut()
      .catch(() => undefined)
      .then(onSignedOut);
  };
  return (
    <div className="cl-chat">
      <aside className="cl-side">
        <div className="cl-side-head">
          <span className="cl-brand">
            <Logo size={24} />
            <Wordmark size={16} />
          </span>
        </div>
        <div className="cl-side-foot">
          <span>@{info.user}</span>
          <Button size="sm" variant="ghost" icon={<Settings size={16} />} onClick={onSettings}>
            {t('nav.settings')}
          </Button>
          <Button size="sm" variant="ghost" icon={<LogOut size={16} />} onClick={signOut}>
            {t('chat.signOut')}
          </Button>
        </div>
      </aside>
      <main className="cl-pane">
        <EmptyState icon={<MessageSquare size={22} />} title={t('chat.emptyTitle')} />
      </main>
    </div>
  );
}
