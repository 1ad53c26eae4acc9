import { Fragment, memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useI18n } from '../app/i18n/I18nProvider';
import { classNames, useToast } from '../app/kit';
import { ShieldCheck } from '../app/kit/Icons';
import { MessageRow, type RowContext } from './MessageRow';
import type { ChatMessage } from './records';
import { dayLabel, timeline } from './timeline';
import { blockOf } from './messageWindow';
import { useMessageWindow } from './useMessageWindow';

export const stickThresholdPx = 40;
export const flashMs = 2000;

interface BlockProps {
  messages: readonly ChatMessage[];
  observe: (block: HTMLElement | null) => (() => void) | undefined;
  start: number;
  end: number;
  editingId: string | null;
  progress: Readonly<Record<string, number>>;
  context: RowContext;
}

/** Same when every message the block draws, and the one before it (its first row's grouping), is the same object. */
function sameBlock(a: BlockProps, b: BlockProps): boolean {
  if (a.start !== b.start || a.end !== b.end || a.editingId !== b.editingId || a.progress !== b.progress || a.context !== b.context || a.observe !== b.observe) return false;
  for (let i = Math.max(0, a.start - 1); i < a.end; i++) if (a.messages[i] !== b.messages[i]) return false;
  return true;
}

const MessageBlock = memo(function MessageBlock({ messages, observe, start, end, editingId, progress, context }: BlockProps) {
  const { lang } = useI18n();
  return (
    <div className="cl-msg-block" data-start={start} ref={observe}>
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

// Its props stay the same objects while nothing in them changes: a reload of the conversation list draws no row.
export const MessageList = memo(function MessageList(props: {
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
  // An image that loads, or the list shown or resized, keeps a list read at its end there.
  const keepAtEnd = useCallback(() => {
    if (stickToBottom.current) toEnd();
  }, []);
  const rowContext = useMemo<RowContext>(() => ({ ...context, onImageLoad: keepAtEnd }), [context, keepAtEnd]);
  const origin = useRef<HTMLDivElement>(null);
  // Blocks kept drawn out of view: the highlighted message's, the one being edited (its draft lives there) and the focused one.
  const [focused, setFocused] = useState({ conversation, block: -1 });
  const pinned = [highlight, editingId].map((id) => (id === null ? -1 : blockOf(messages.findIndex((m) => m.id === id))));
  if (focused.conversation === conversation) pinned.push(focused.block);
  // The end scroll does nothing while the list is hidden (the narrow layout's closed pane): it runs again once shown.
  const drawn = useMessageWindow(list, origin, conversation, messages, pinned, keepAtEnd);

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
  }, [highlight, messages, onHighlighted]);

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
        drawn.onScroll();
      }}
      onFocus={(event) => {
        const block = (event.target as HTMLElement).closest<HTMLElement>('.cl-msg-block');
        const index = block ? blockOf(Number(block.dataset.start)) : -1;
        if (index !== focused.block || focused.conversation !== conversation) setFocused({ conversation, block: index });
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
      <div ref={origin} />
      {drawn.slices.map((slice) =>
        slice.kind === 'gap' ? (
          <div key={'gap-' + slice.block} className="cl-msg-gap" style={{ height: slice.height }} aria-hidden="true" />
        ) : (
          <MessageBlock
            key={slice.block}
            messages={messages}
            observe={drawn.observe}
            start={slice.start}
            end={slice.end}
            editingId={editingId}
            progress={progress}
            context={rowContext}
          />
        ),
      )}
      <div ref={end} className="cl-end" />
    </div>
  );
});
