import { useI18n } from '../app/i18n/I18nProvider';
import { classNames } from '../app/kit';
import { Hash, Paperclip } from '../app/kit/Icons';
import { UserAvatar } from '../app/people';
import { callLogText } from './callLogText';
import { otherMember, shownFileName, type ChatMessage, type ConversationSummary, type SearchHit } from './records';
import { SearchSnippet } from './SearchSnippet';

/** Both sections filtered by title, as typed; other kinds are in neither. */
export function sections(conversations: readonly ConversationSummary[], searchText: string) {
  const needle = searchText.toLowerCase();
  const filtered = conversations.filter((c) => c.title.toLowerCase().includes(needle));
  return { channels: filtered.filter((c) => c.kind === 'channel'), directs: filtered.filter((c) => c.kind === 'direct') };
}

function PreviewText({ message }: { message: ChatMessage }) {
  const { t } = useI18n();
  if (message.kind === 'call' && message.call) return <>{callLogText(t, message.call, message.mine)}</>;
  if (message.kind === 'file' && message.body === '') return <bdi>{shownFileName(message.file?.name ?? '')}</bdi>;
  return <>{message.deleted ? '' : message.body}</>;
}

function Entry({ conv, active, me, onPick }: { conv: ConversationSummary; active: boolean; me: string | null; onPick: (id: string) => void }) {
  const { t, formatDate } = useI18n();
  const last = conv.last_message;
  const other = otherMember(conv, me);
  return (
    <button type="button" className={classNames('cl-conv', active && 'active')} aria-current={active || undefined} onClick={() => onPick(conv.id)}>
      {conv.kind === 'channel' ? (
        <span className="cl-conv-hash" aria-hidden="true">
          <Hash size={16} />
        </span>
      ) : (
        <UserAvatar user={other?.user_id} at={other?.avatar_at} name={conv.title} size={32} presence />
      )}
      <span className="cl-conv-main">
        <span className="cl-conv-name">
          <bdi>{conv.title}</bdi>
          {last && <span className="cl-conv-time">{formatDate(new Date(last.sent_at), false)}</span>}
        </span>
        <span className="cl-conv-last">
          {last ? (
            <>
              {last.mine && '✓ '}
              {last.kind === 'file' && <Paperclip size={12} className="cl-conv-clip" aria-hidden="true" />}
              <PreviewText message={last} />
            </>
          ) : (
            '\u00a0'
          )}
        </span>
      </span>
      {conv.unread > 0 && (
        <span className="cl-unread" aria-label={t('chat.unreadCount', { count: conv.unread })}>
          {conv.unread}
        </span>
      )}
    </button>
  );
}

export function ConversationList(props: { title: string; items: readonly ConversationSummary[]; current: string | null; onPick: (id: string) => void; me: string | null }) {
  const { title, items, current, onPick, me } = props;
  if (items.length === 0) return null;
  return (
    <section className="cl-conv-section">
      <h3 className="cl-conv-title">{title}</h3>
      {items.map((conv) => (
        <Entry key={conv.id} conv={conv} active={conv.id === current} me={me} onPick={onPick} />
      ))}
    </section>
  );
}

export function SearchResults({ hits, query, onPick }: { hits: readonly SearchHit[]; query: string; onPick: (hit: SearchHit) => void }) {
  const { t, formatDate } = useI18n();
  return (
    <section className="cl-conv-section">
      <h3 className="cl-conv-title">{t('chat.searchMessages')}</h3>
      {hits.length === 0 && <div className="cl-hit-none vr-hint">{t('chat.searchNone')}</div>}
      {hits.map((hit) => (
        <button type="button" key={hit.conversation + '-' + hit.message.seq} className="cl-hit" onClick={() => onPick(hit)}>
          <span className="cl-hit-head">
            <b>
              <bdi>{(hit.kind === 'channel' ? '#' : '') + hit.conversation_title}</bdi>
            </b>
            <span className="cl-conv-time">{formatDate(new Date(hit.message.sent_at), false)}</span>
          </span>
          <span className="cl-hit-text">
            <span className="cl-hit-sender">
              <bdi>{hit.message.sender_name}</bdi> :{' '}
            </span>
            <SearchSnippet text={hit.message.body || shownFileName(hit.message.file?.name ?? '')} query={query} />
          </span>
        </button>
      ))}
    </section>
  );
}
