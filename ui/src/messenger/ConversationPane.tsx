import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Badge, Button, useToast } from '../app/kit';
import { ArrowLeft, Hash, Lock, LogOut, Phone, Users, Video } from '../app/kit/Icons';
import { PeerStatus, UserAvatar } from '../app/people';
import { CallInvite } from './CallBanner';
import { Composer } from './Composer';
import { DeleteMessageDialog } from './MessageEditor';
import { MessageList } from './MessageList';
import { otherMember, type ChatMessage, type ConversationSummary, type Member, type StagedFile } from './records';
import type { FilePolicy } from './useOrgPolicies';

/** The same member list as before when nothing in it changed, so rows need not draw again. */
function useStableMembers(members: Member[]): Member[] {
  const previous = useRef<{ json: string; members: Member[] }>({ json: '', members });
  const json = JSON.stringify(members);
  if (json !== previous.current.json) previous.current = { json, members };
  return previous.current.members;
}

/** Transfer progress by staged-file or message id, for as long as the pane is shown. */
function useTransfers(): Record<string, number> {
  const [progress, setProgress] = useState<Record<string, number>>({});
  useEffect(
    () =>
      NativeApi.listen('transfer', (payload) => {
        const p = payload as { id?: unknown; done?: unknown; total?: unknown } | null;
        if (!p || typeof p.id !== 'string' || typeof p.done !== 'number' || typeof p.total !== 'number') return;
        const fraction = p.total === 0 ? 1 : p.done / p.total;
        setProgress((old) => ({ ...old, [p.id as string]: fraction }));
      }),
    [],
  );
  return progress;
}

export interface PaneProps {
  conv: ConversationSummary;
  me: string | null;
  messages: readonly ChatMessage[];
  allowCopy: boolean;
  allowEphemeral: boolean;
  inCall: boolean;
  joining: boolean;
  highlight: string | null;
  policy: FilePolicy;
  staged: readonly StagedFile[];
  composerText: string;
  setComposerText: (text: string) => void;
  onCall: (video: boolean) => void;
  onBack: () => void;
  onLeft: () => void;
  onHighlighted: () => void;
  onSent: (message: ChatMessage) => void;
  setStaged: (change: (old: StagedFile[]) => StagedFile[]) => void;
}

function PaneHeader({ conv, me, inCall, joining, onCall, onBack, onLeft }: Pick<PaneProps, 'conv' | 'me' | 'inCall' | 'joining' | 'onCall' | 'onBack' | 'onLeft'>) {
  const { t } = useI18n();
  const toast = useToast();
  const [leaving, setLeaving] = useState(false);
  const other = otherMember(conv, me);
  const channel = conv.kind === 'channel';
  const callsOff = inCall || joining || !conv.ready;
  const leave = async () => {
    if (!window.confirm(t(channel ? 'chat.leaveChannelConfirm' : 'chat.deleteOrphanConfirm', { name: conv.title }))) return;
    setLeaving(true);
    try {
      await NativeApi.leave(conv.id);
      onLeft();
    } catch (error) {
      toast('danger', describeError(t, errorCode(error)));
    } finally {
      setLeaving(false);
    }
  };
  const leaveLabel = t(channel ? 'chat.leaveChannel' : 'chat.deleteOrphan');
  return (
    <header className="cl-pane-head">
      <Button variant="ghost" className="cl-back" icon={<ArrowLeft size={18} />} title={t('chat.back')} aria-label={t('chat.back')} onClick={onBack} />
      {channel ? (
        <span className="cl-conv-hash" aria-hidden="true">
          <Hash size={16} />
        </span>
      ) : (
        <UserAvatar user={other?.user_id} at={other?.avatar_at} name={conv.title} size={28} presence />
      )}
      <div className="cl-pane-title">
        <h2>
          <bdi>{conv.title}</bdi>
        </h2>
        <div className="cl-pane-sub">
          {channel ? (
            <>
              {conv.topic !== '' && <bdi>{conv.topic} · </bdi>}
              <Users size={12} aria-hidden="true" /> {t('chat.members', { n: conv.members.length })}
            </>
          ) : (
            <PeerStatus user={other?.user_id} />
          )}
        </div>
      </div>
      <div className="cl-pane-actions">
        <Button variant="ghost" icon={<Phone size={17} />} title={t('call.start')} aria-label={t('call.start')} loading={joining} disabled={callsOff} onClick={() => onCall(false)} />
        <Button variant="ghost" icon={<Video size={17} />} title={t('call.startVideo')} aria-label={t('call.startVideo')} disabled={callsOff} onClick={() => onCall(true)} />
        <Badge tone="success" className="cl-pane-badge">
          <Lock size={12} aria-hidden="true" /> {t('chat.e2eShort')}
        </Badge>
        {(channel || !other) && (
          <Button variant="ghost" icon={<LogOut size={17} />} title={leaveLabel} aria-label={leaveLabel} loading={leaving} onClick={() => void leave()} />
        )}
      </div>
    </header>
  );
}

export function ConversationPane(props: PaneProps) {
  const { conv, me, messages, allowCopy, allowEphemeral, inCall, joining, highlight, policy, staged, composerText, setComposerText } = props;
  const { onCall, onHighlighted, onSent, setStaged } = props;
  const [lifetime, setLifetime] = useState<number | null>(null);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<ChatMessage | null>(null);
  const progress = useTransfers();
  const members = useStableMembers(conv.members);

  const [lifetimeFor, setLifetimeFor] = useState(conv.id);
  if (lifetimeFor !== conv.id) {
    setLifetimeFor(conv.id);
    setLifetime(null);
  }

  const onDelete = useCallback((message: ChatMessage) => setDeleteTarget(message), []);
  const context = useMemo(
    () => ({ conversation: conv.id, kind: conv.kind, members, me, allowSave: policy.allow_downloads, onEdit: setEditingId, onDelete }),
    [conv.id, conv.kind, members, me, policy.allow_downloads, onDelete],
  );

  return (
    <section className="cl-pane-main" aria-label={conv.title}>
      <PaneHeader {...props} />
      {!inCall && conv.participants > 0 && <CallInvite participants={conv.participants} joining={joining} onJoin={() => onCall(false)} />}
      <MessageList
        conversation={conv.id}
        messages={messages}
        context={context}
        editingId={editingId}
        progress={progress}
        allowCopy={allowCopy}
        highlight={highlight}
        onHighlighted={onHighlighted}
      />
      {deleteTarget && <DeleteMessageDialog conversation={conv.id} message={deleteTarget} onClose={() => setDeleteTarget(null)} />}
      <Composer
        conv={conv}
        text={composerText}
        setText={setComposerText}
        staged={staged}
        setStaged={setStaged}
        policy={policy}
        allowEphemeral={allowEphemeral}
        lifetime={lifetime}
        setLifetime={setLifetime}
        progress={progress}
        onSent={onSent}
      />
    </section>
  );
}
