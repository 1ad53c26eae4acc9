import { useEffect, useRef, useState } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { classNames, useToast } from '../app/kit';
import { Pencil, SmilePlus, Trash2 } from '../app/kit/Icons';
import type { ChatMessage } from './records';

export const reactionEmoji = ['\u{1F44D}', '\u2764\uFE0F', '\u{1F602}', '\u{1F62E}', '\u{1F622}', '\u2705'] as const;

/** Adds the own reaction unless the message already carries it. */
export function reactionTurnsOn(message: ChatMessage, emoji: string, me: string | null): boolean {
  return !(me !== null && message.reactions.some((r) => r.emoji === emoji && r.users.includes(me)));
}

function useReact(conversation: string) {
  const { t } = useI18n();
  const toast = useToast();
  return (message: ChatMessage, emoji: string, on: boolean) =>
    NativeApi.react(conversation, message.id, emoji, on).catch((error: unknown) => toast('danger', describeError(t, errorCode(error))));
}

export function MessageActions(props: { conversation: string; message: ChatMessage; me: string | null; onEdit: () => void; onDelete: () => void }) {
  const { conversation, message, me, onEdit, onDelete } = props;
  const { t } = useI18n();
  const react = useReact(conversation);
  const [picking, setPicking] = useState(false);
  const bar = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!picking) return;
    const outside = (event: MouseEvent) => {
      if (!bar.current?.contains(event.target as Node)) setPicking(false);
    };
    window.addEventListener('mousedown', outside);
    return () => window.removeEventListener('mousedown', outside);
  }, [picking]);
  return (
    <div className={classNames('cl-msg-actions', picking && 'open')} ref={bar}>
      <button type="button" title={t('msg.react')} aria-label={t('msg.react')} aria-expanded={picking} onClick={() => setPicking((p) => !p)}>
        <SmilePlus size={15} />
      </button>
      {message.mine && message.kind === 'text' && (
        <button type="button" title={t('msg.edit')} aria-label={t('msg.edit')} onClick={onEdit}>
          <Pencil size={15} />
        </button>
      )}
      {message.mine && (
        <button type="button" title={t('msg.delete')} aria-label={t('msg.delete')} onClick={onDelete}>
          <Trash2 size={15} />
        </button>
      )}
      {picking && (
        <div className="cl-emoji-pick" role="menu">
          {reactionEmoji.map((emoji) => (
            <button
              key={emoji}
              type="button"
              role="menuitem"
              onClick={() => {
                setPicking(false);
                void react(message, emoji, reactionTurnsOn(message, emoji, me));
              }}
            >
              {emoji}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

/** The message's reactions: drawn only for a message that has some. */
export function ReactionBar(props: { conversation: string; message: ChatMessage; me: string | null; memberName: (user: string) => string }) {
  const { conversation, message, me, memberName } = props;
  const react = useReact(conversation);
  return (
    <div className="cl-reactions">
      {message.reactions.map((reaction) => {
        const mine = me !== null && reaction.users.includes(me);
        return (
          <button
            key={reaction.emoji}
            type="button"
            className={classNames('cl-reaction', mine && 'mine')}
            aria-pressed={mine}
            title={reaction.users.map(memberName).join(', ')}
            onClick={() => void react(message, reaction.emoji, !mine)}
          >
            <span className="cl-reaction-emoji">{reaction.emoji}</span> {reaction.users.length}
          </button>
        );
      })}
    </div>
  );
}
