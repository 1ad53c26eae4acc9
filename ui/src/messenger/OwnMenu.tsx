import { useEffect, useRef } from 'react';
import { errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { useToast } from '../app/kit';
import { AtSign, Check, LogOut, Settings, UserCog } from '../app/kit/Icons';
import { choiceLabelKey, choiceState, choosePresence, presenceChoices, PresenceDot, UserAvatar, useOwnPresence } from '../app/people';
import type { Profile } from './useOrgPolicies';

export function OwnMenu(props: {
  user: string;
  device: string;
  profile: Profile | null;
  open: boolean;
  setOpen: (open: boolean | ((o: boolean) => boolean)) => void;
  adminBusy: boolean;
  onSettings: () => void;
  onAdmin: () => void;
  onSignOut: () => void;
}) {
  const { user, device, profile, open, setOpen, adminBusy, onSettings, onAdmin, onSignOut } = props;
  const { t } = useI18n();
  const toast = useToast();
  const own = useOwnPresence();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (!box.current?.contains(event.target as Node)) setOpen(false);
    };
    window.addEventListener('click', outside);
    return () => window.removeEventListener('click', outside);
  }, [open, setOpen]);
  const choose = (choice: string) => {
    setOpen(false);
    choosePresence(choice).catch((error: unknown) => toast('danger', describeError(t, errorCode(error))));
  };
  return (
    <div className="cl-me" ref={box}>
      <button type="button" className="cl-me-button" aria-label={t('chat.account')} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <UserAvatar user={profile?.user_id} at={profile?.avatar_at} name={profile?.display_name || user || '?'} size={30} presence={own.state} />
      </button>
      {open && (
        <div className="cl-menu" role="menu">
          <div className="cl-menu-head">
            <span>
              <AtSign size={13} aria-hidden="true" />
              <bdi>{user}</bdi>
            </span>
            <span className="vr-hint">
              <bdi>{device}</bdi>
            </span>
          </div>
          <div className="cl-menu-label">{t('presence.title')}</div>
          {presenceChoices.map((choice) => (
            <button key={choice} type="button" role="menuitemradio" aria-checked={own.choice === choice} className="cl-presence-choice" onClick={() => choose(choice)}>
              <PresenceDot state={choiceState(choice)} size={30} />
              <span>{t(choiceLabelKey(choice))}</span>
              {own.choice === choice && <Check size={14} className="cl-presence-check" aria-hidden="true" />}
            </button>
          ))}
          {own.state === 'in_call' && <div className="cl-menu-note vr-hint">{t('presence.inCallNote')}</div>}
          <div className="cx-menu-sep" role="separator" />
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              onSettings();
            }}
          >
            <Settings size={16} aria-hidden="true" /> {t('nav.settings')}
          </button>
          {profile?.can_admin && (
            <button type="button" role="menuitem" disabled={adminBusy} onClick={onAdmin}>
              <UserCog size={16} aria-hidden="true" /> {t('chat.admin')}
            </button>
          )}
          <div className="cx-menu-sep" role="separator" />
          <button type="button" role="menuitem" onClick={onSignOut}>
            <LogOut size={16} aria-hidden="true" /> {t('chat.signOut')}
          </button>
        </div>
      )}
    </div>
  );
}
