import { Fragment, memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useI18n } from '../app/i18n/I18nProvider';
import { classNames, useToast } from '../app/kit';
import { ShieldCheck } from '../app/kit/Icons';
import { MessageRow, type RowContext } from './MessageRow';
import type { ChatMessage } from './records';
import { dayLabel, timeline } from './timeline';
import { useDrawAhead } from './useDrawAhead';

export const stickThresholdPx = 40;
export const flashMs = 2000;
/** Rows drawn at first, newest last; older ones are drawn ahead of the reader (useDrawAhead). */
export const firstRows = 120;
/** Messages per block: a change re-renders its block's rows only, and a new row no more than one block. */
export const blockSize = 50;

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
  const more = useCallback((rows: number) => setState((s) => (s.from === 0 ? s : { ...s, from: Math.max(0, s.from - rows) })), []);
  return { from: Math.min(from, count), more };
}

interface BlockProps {
  messages: readonly ChatMessage[];
  start: number;
  end: number;
  editingId: string | null;
  progress: Readonly<Record<string, number>>;
  context: RowContext;
}

/** Same when every message the block draws, and the one before it (its first row's grouping), is the same object. */
function sameBlock(a: BlockProps, b: BlockProps): boolean {
  if (a.start !== b.start || a.end !== b.end || a.editingId !== b.editingId || a.progress !== b.progress || a.context !== b.context) return false;
  for (let i = Math.max(0, a.start - 1); i < a.end; i++) if (a.messages[i] !== b.messages[i]) return false;
  return true;
}

const MessageBlock = memo(function MessageBlock({ messages, start, end, editingId, progress, context }: BlockProps) {
  const { lang } = useI18n();
  return (
    <div className="cl-msg-block">
      {timeline(messages, start, end).map(({ message, newDay, grouped }) => (
    <Fragment key={message.seq + '-' + message.id}>
      {newDay && (
        <div className="cl-day">
          <span>{dayLabel(lang, message.sent_at)}</span>
        </div>
      )}
      <MessageRow message={message} grouped={grouped} editing={editingId === message.id} progress={progress[message.id]} context={context} />
        </Fragment>
      ))}
    </div>
  );
}, sameBlock);

/** The drawn messages in blocks aligned to fixed indices, so a block keeps its key as older rows are added. */
function blockRanges(from: number, count: number): [number, number][] {
  const ranges: [number, number][] = [];
  for (let start = Math.floor(from / blockSize) * blockSize; start < count; start += blockSize) ranges.push([Math.max(start, from), Math.min(start + blockSize, count)]);
  return ranges;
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
  const { t } = useI18n();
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
  const drawAhead = useDrawAhead(list, drawn.more, drawn.from === 0, conversation + (messages.length > 0 ? ':shown' : ''));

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
      {blockRanges(drawn.from, messages.length).map(([start, end]) => (
        <MessageBlock key={Math.floor(start / blockSize)} messages={messages} start={start} end={end} editingId={editingId} progress={progress} context={rowContext} />
      ))}
      <div ref={end} className="cl-end" />
    </div>
  );
}
