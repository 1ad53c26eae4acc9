import { Fragment, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useI18n } from '../app/i18n/I18nProvider';
import { classNames, useToast } from '../app/kit';
import { ShieldCheck } from '../app/kit/Icons';
import { MessageRow, type RowContext } from './MessageRow';
import type { ChatMessage } from './records';
import { dayLabel, timeline } from './timeline';

export const stickThresholdPx = 40;
export const flashMs = 2000;
/** Rows drawn at first, newest last; older ones are added in steps as the user nears the top. */
export const firstRows = 120;
// Small steps keep each frame short; drawing well ahead keeps a fast scroll from reaching the top.
export const moreRows = 30;
const aheadPx = 3000;

/**
 * Index of the oldest drawn message. Rows are only ever added (a highlight,
 * the end marker and the log rely on rows that exist), never taken away
 * while the same conversation is shown.
 */
function useDrawnFrom(conversation: string, count: number, highlightIndex: number) {
  const [state, setState] = useState({ conversation, from: Math.max(0, count - firstRows) });
  let from = state.from;
  // A conversation counts as new once its messages have arrived.
  if (state.conversation !== conversation && count > 0) {
    from = Math.max(0, count - firstRows);
    setState({ conversation, from });
  } else if (highlightIndex >= 0 && highlightIndex < from) {
    from = Math.max(0, highlightIndex - 20);
    setState({ conversation, from });
  }
  const more = useCallback(() => setState((s) => (s.from === 0 ? s : { ...s, from: Math.max(0, s.from - moreRows) })), []);
  return { from: Math.min(from, count), more };
}

export function MessageList(props: {
  conversation: string;
  messages: readonly ChatMessage[];
  context: Omit<RowContext, 'onImageLoad'>;
  editingId: string | null;
  progress: Readonly<Record<string, number>>;
  allowCopy: boolean;
  highlight: string | null;
  onHighlighted: () => void;
}) {
  const { conversation, messages, context, editingId, progress, allowCopy, highlight, onHighlighted } = props;
  const { t, lang } = useI18n();
  const toast = useToast();
  const list = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const stickToBottom = useRef(true);

  const toEnd = () => end.current?.scrollIntoView({ block: 'end' });
  const onImageLoad = useCallback(() => {
    if (stickToBottom.current) toEnd();
  }, []);
  const rowContext = useMemo<RowContext>(() => ({ ...context, onImageLoad }), [context, onImageLoad]);
  const highlightIndex = highlight === null ? -1 : messages.findIndex((m) => m.id === highlight);
  const drawn = useDrawnFrom(conversation, messages.length, highlightIndex);
  const shown = useMemo(() => timeline(messages, drawn.from), [messages, drawn.from]);
  const drawAhead = () => {
    const e = list.current;
    // A list not laid out (a hidden pane) would look near its top for ever.
    if (e && e.clientHeight > 0 && e.scrollTop < aheadPx) drawn.more();
  };
  // Each step drawn may still leave the reader near the top: keep going until it does not.
  useEffect(drawAhead, [drawn.from]); // eslint-disable-line react-hooks/exhaustive-deps

  // New messages bring the list to its end; a highlight, run after, wins.
  useLayoutEffect(() => {
    toEnd();
    stickToBottom.current = true;
  }, [messages.length, conversation]);

  useEffect(() => {
    if (highlight === null) return;
    const element = document.getElementById('msg-' + highlight);
    if (!element) return;
    element.scrollIntoView({ block: 'center' });
    element.classList.add('flash');
    const timer = setTimeout(() => element.classList.remove('flash'), flashMs);
    stickToBottom.current = false;
    onHighlighted();
    return () => clearTimeout(timer);
  }, [highlight, messages, onHighlighted, drawn.from]);

  const blockCopy = allowCopy
    ? {}
    : {
        onCopy: (event: React.ClipboardEvent) => {
          event.preventDefault();
          toast('info', t('chat.copyBlocked'));
        },
        onCut: (event: React.ClipboardEvent) => event.preventDefault(),
        onDragStart: (event: React.DragEvent) => event.preventDefault(),
      };

  return (
    <div
      ref={list}
      className={classNames('cl-messages', !allowCopy && 'no-copy')}
      role="log"
      aria-live="polite"
      onScroll={(event) => {
        const e = event.currentTarget;
        stickToBottom.current = e.scrollHeight - e.scrollTop - e.clientHeight < stickThresholdPx;
        drawAhead();
      }}
      {...blockCopy}
    >
      <div className="cl-conv-start">
        <ShieldCheck size={18} aria-hidden="true" />
        <div>
          <b>{t('chat.startTitle')}</b>
          <div className="vr-hint">{t('chat.startHint')}</div>
        </div>
      </div>
      {shown.map(({ message, newDay, grouped }) => (
        <Fragment key={message.seq + '-' + message.id}>
          {newDay && (
            <div className="cl-day">
              <span>{dayLabel(lang, message.sent_at)}</span>
            </div>
          )}
          <MessageRow message={message} grouped={grouped} editing={editingId === message.id} progress={progress[message.id]} context={rowContext} />
        </Fragment>
      ))}
      <div ref={end} className="cl-end" />
    </div>
  );
}
