import { memo, useState } from 'react';
import { useI18n } from '../app/i18n/I18nProvider';
import { classNames } from '../app/kit';
import { Phone, PhoneMissed, TriangleAlert } from '../app/kit/Icons';
import { UserAvatar } from '../app/people';
import { callLogText, isMissedCall } from './callLogText';
import { ExpiryCountdown } from './Expiry';
import { FileAttachmentView } from './FileAttachmentView';
import { MessageActions, ReactionBar } from './MessageActions';
import { MessageEditor } from './MessageEditor';
import { readReceipt } from './receipts';
import type { ChatMessage, Member } from './records';
import { messageTime } from './timeline';

/** Rows whose id begins so stand in for a message that could not be decrypted. */
const substituteId = (id: string) => id.startsWith('seq-');

export function offersActions(message: ChatMessage, editing: boolean): boolean {
  return !message.deleted && !editing && !substituteId(message.id) && (message.kind === 'text' || message.kind === 'file');
}

export interface RowContext {
  conversation: string;
  kind: string;
  members: readonly Member[];
  me: string | null;
  allowSave: boolean;
  onEdit: (id: string | null) => void;
  onDelete: (message: ChatMessage) => void;
  onImageLoad: () => void;
}

export function memberNameOf(members: readonly Member[]) {
  return (user: string) => members.find((m) => m.user_id === user)?.display_name ?? '?';
}

function CallLine({ message }: { message: ChatMessage }) {
  const { t, lang } = useI18n();
  const call = message.call!;
  const missed = isMissedCall(call, message.mine);
  return (
    <div className={classNames('cl-call-line', missed && 'missed')} id={'msg-' + message.id}>
      {call.answered ? <Phone size={14} aria-hidden="true" /> : <PhoneMissed size={14} aria-hidden="true" />}
      <span>{callLogText(t, call, message.mine)}</span>
      <span className="cl-msg-time">{messageTime(lang, message.sent_at)}</span>
    </div>
  );
}

function Receipt({ context, seq }: { context: RowContext; seq: number }) {
  const { t } = useI18n();
  const receipt = readReceipt(t, context.kind, context.members, context.me, seq);
  return (
    <span className={classNames('cl-receipt', receipt.allRead && 'read')} title={receipt.label} aria-label={receipt.label} role="img" />
  );
}

function Content({ message, grouped, editing, progress, context }: { message: ChatMessage; grouped: boolean; editing: boolean; progress: number | undefined; context: RowContext }) {
  const { t } = useI18n();
  if (message.deleted) return <div className="cl-deleted">{t('msg.deleted')}</div>;
  if (editing) return <MessageEditor conversation={context.conversation} message={message} onDone={() => context.onEdit(null)} />;
  if (message.kind === 'undecryptable') return <div className="cl-undecryptable">{t('chat.undecryptable')}</div>;
  if (message.kind === 'file' && message.file) {
    return (
      <>
        <FileAttachmentView
          conversation={context.conversation}
          message={message}
          file={message.file}
          allowSave={context.allowSave}
          progress={progress}
          onImageLoad={context.onImageLoad}
        />
        {message.body !== '' && <div className="cl-msg-text">{message.body}</div>}
      </>
    );
  }
  return (
    <div className="cl-msg-text">
      {message.body}
      {grouped && message.edited && <span className="cl-edited"> {t('msg.edited')}</span>}
    </div>
  );
}

export const MessageRow = memo(function MessageRow(props: { message: ChatMessage; grouped: boolean; editing: boolean; progress: number | undefined; context: RowContext }) {
  const { message, grouped, editing, progress, context } = props;
  const { t, lang } = useI18n();
  // The action bar shows only on hover or focus, so it is built the first time either comes.
  const [reached, setReached] = useState(false);
  const reach = reached ? undefined : () => setReached(true);
  if (message.kind === 'call' && message.call) return <CallLine message={message} />;
  const member = context.members.find((m) => m.user_id === message.sender_user);
  return (
    <div className={classNames('cl-msg', grouped && 'grouped', message.mine && 'mine')} id={'msg-' + message.id} onPointerEnter={reach} onFocus={reach}>
      {!grouped && <UserAvatar user={message.sender_user} at={member?.avatar_at ?? null} name={message.sender_name} size={34} className="cl-msg-avatar" />}
      {!grouped && (
        <div className="cl-msg-head">
          <b className="cl-msg-sender">
            <bdi>{message.sender_name}</bdi>
          </b>
          <span className="cl-msg-time">{messageTime(lang, message.sent_at)}</span>
          {message.edited && !message.deleted && <span className="cl-edited">{t('msg.edited')}</span>}
          {message.expires_at !== null && <ExpiryCountdown expiresAt={message.expires_at} />}
          {!message.verified && (message.kind === 'text' || message.kind === 'file') && (
            <span className="cl-unverified" title={t('chat.unverified')} aria-label={t('chat.unverified')} role="img">
              <TriangleAlert size={13} aria-hidden="true" />
            </span>
          )}
        </div>
      )}
      <Content message={message} grouped={grouped} editing={editing} progress={progress} context={context} />
      {!message.deleted && message.reactions.length > 0 && (
        <ReactionBar conversation={context.conversation} message={message} me={context.me} memberName={memberNameOf(context.members)} />
      )}
      {message.mine && <Receipt context={context} seq={message.seq} />}
      {reached && offersActions(message, editing) && (
        <MessageActions conversation={context.conversation} message={message} me={context.me} onEdit={() => context.onEdit(message.id)} onDelete={() => context.onDelete(message)} />
      )}
    </div>
  );
});
