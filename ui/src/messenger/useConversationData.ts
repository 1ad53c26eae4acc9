import { useCallback, useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import type { AnswerBytes } from '../app/bridge/answerBytes';
import { NativeApi } from '../app/bridge/nativeApi';
import { cancelIdle, whenIdle } from './idle';
import { readAnswer, readReusing, type ReadAnswer } from './answerReuse';
import { asConversations, matchesRecord, readAppended, readMessagesKeeping, type ChatMessage, type ConversationSummary } from './records';
import { pageAttended } from './pageFocus';
import { useNewestOnly } from './useLatest';

interface Shown {
  conversation: string | null;
  list: ChatMessage[];
}

/**
 * The conversation list, the selection and the selected conversation's
 * messages. Only the newest answer for the conversation still selected is
 * applied; a failed reload keeps what was shown.
 */
export function useConversationData() {
  const [conversations, setConversations] = useState<ConversationSummary[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [shown, setShown] = useState<Shown>({ conversation: null, list: [] });
  // What is shown, read by answers as they arrive; every change goes through show.
  const shownNow = useRef<Shown>(shown);
  const show = useCallback((next: Shown) => {
    shownNow.current = next;
    setShown(next);
  }, []);
  // Handlers registered once read the selection here; every change goes through select.
  const selected = useRef<string | null>(null);
  const newestList = useNewestOnly();
  const newestMessages = useNewestOnly();
  const check = useRef(0);
  useEffect(() => () => cancelIdle(check.current), []);
  // The last answer whose messages are all known as read (not guessed), kept so that the next, when it only
  // appends to it, is read from where it ended.
  const lastRead = useRef<ReadAnswer | null>(null);

  // The text of the conversation list's last answer: a reload that changes nothing (each change of any
  // conversation reloads it) draws nothing, where a new list would draw the whole screen again.
  const conversationsText = useRef('');
  const loadConversations = useCallback(() => {
    const isNewest = newestList();
    return NativeApi.conversations().then(
      (value) => {
        if (!isNewest()) return;
        const list = asConversations(value);
        const text = JSON.stringify(list);
        if (text !== conversationsText.current) {
          conversationsText.current = text;
          setConversations(list);
        }
        if (selected.current === null && list.length > 0) {
          selected.current = list[0].id;
          setSelectedId(list[0].id);
        }
      },
      () => undefined,
    );
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  // The messages `readAppended` took as unchanged (all but the first and last it compared) are compared a slice
  // at a time while the page is idle; the first that differs has the whole answer read again, or, when a sent
  // message was appended to the list since, the list asked for again (the answer lacks that message).
  const reload = useRef<() => void>(() => undefined);
  const checkWhenIdle = useCallback(
    (conversation: string, appended: ChatMessage[], value: unknown[], guessed: number, answer: AnswerBytes) => {
      let i = 1;
      const step = (timeLeft: () => number) => {
        const now = shownNow.current;
        if (now.conversation !== conversation) return;
        for (; i < guessed - 1; i++) {
          if (!matchesRecord(appended[i], value[i])) {
            if (now.list !== appended) {
              reload.current();
              return;
            }
            const list = readMessagesKeeping(appended, value);
            lastRead.current = { conversation, answer, list };
            show({ conversation, list });
            return;
          }
          if (i % checkSlice === 0 && timeLeft() < 1) {
            i++;
            check.current = whenIdle(step);
            return;
          }
        }
        lastRead.current = { conversation, answer, list: appended };
      };
      cancelIdle(check.current);
      check.current = whenIdle(step);
    },
    [show],
  );

  // A burst of changes is read twice at most: one reload of a conversation at a time, and one more after it when
  // changes came while it ran. Each answer of a long conversation is large, and several alive at once grow the
  // page's heap for good.
  const running = useRef<{ conversation: string; again: boolean } | null>(null);
  const loadMessages = useCallback(() => {
    const conversation = selected.current;
    if (conversation === null) return;
    if (running.current?.conversation === conversation) {
      running.current.again = true;
      return;
    }
    const reloading = { conversation, again: false };
    running.current = reloading;
    const isNewest = newestMessages();
    const settled = () => {
      if (running.current !== reloading) return;
      running.current = null;
      if (reloading.again) loadMessages();
    };
    NativeApi.messages(conversation).then(
      (answer) => {
        if (!isNewest() || selected.current !== conversation) return;
        const old = shownNow.current.conversation === conversation ? shownNow.current.list : [];
        // Drawn in this task, not after whatever else is waiting (the conversation list's answer).
        const showNow = (list: ChatMessage[]) => flushSync(() => show({ conversation, list }));
        // The common answer appends to the last one read: only its end is read, and the list is known whole.
        const reused = readReusing(lastRead.current, conversation, answer, old);
        if (reused !== null) {
          cancelIdle(check.current);
          lastRead.current = { conversation, answer, list: reused };
          if (shownNow.current.conversation !== conversation || reused !== old) showNow(reused);
          return;
        }
        let value: unknown;
        try {
          value = readAnswer(answer);
        } catch {
          // Unreadable, as a failed reload: what is shown stays.
          return;
        }
        // New messages show at once; the rest of a long list is read against the shown one in idle moments.
        const appended = readAppended(old, value);
        if (appended !== null) {
          showNow(appended);
          checkWhenIdle(conversation, appended, value as unknown[], old.length, answer);
          return;
        }
        // Read whole, the list needs no check left from an earlier answer.
        cancelIdle(check.current);
        const list = readMessagesKeeping(old, value);
        lastRead.current = { conversation, answer, list };
        if (shownNow.current.conversation !== conversation || list !== old) show({ conversation, list });
      },
      () => undefined,
    ).finally(settled);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  reload.current = loadMessages;

  useEffect(() => {
    if (selectedId !== null) loadMessages();
  }, [selectedId, loadMessages]);

  const messages = shown.conversation === selectedId ? shown.list : noMessages;

  // The read marker moves only while the user can see the conversation.
  useEffect(() => {
    const markRead = () => {
      const conversation = selected.current;
      if (conversation === null || !pageAttended()) return;
      NativeApi.markRead(conversation).then(
        (moved) => moved === true && void loadConversations(),
        () => undefined,
      );
    };
    markRead();
    window.addEventListener('focus', markRead);
    document.addEventListener('visibilitychange', markRead);
    return () => {
      window.removeEventListener('focus', markRead);
      document.removeEventListener('visibilitychange', markRead);
    };
  }, [messages, selectedId, loadConversations]);

  const select = useCallback((id: string | null) => {
    selected.current = id;
    setSelectedId(id);
  }, []);

  const appendMessage = useCallback(
    (message: ChatMessage, conversation: string) => {
      const current = shownNow.current;
      if (current.conversation === conversation) show({ conversation, list: [...current.list, message] });
    },
    [show],
  );

  return { conversations, selectedId, selected, select, messages, loadConversations, loadMessages, appendMessage };
}

const noMessages: ChatMessage[] = [];
/** Messages compared between looks at the idle time left. */
const checkSlice = 256;
