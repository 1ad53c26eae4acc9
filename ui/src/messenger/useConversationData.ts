import { useCallback, useEffect, useRef, useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';
import { asConversations, readMessagesKeeping, type ChatMessage, type ConversationSummary } from './records';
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
  // Handlers registered once read the selection here; every change goes through select.
  const selected = useRef<string | null>(null);
  const newestList = useNewestOnly();
  const newestMessages = useNewestOnly();

  const loadConversations = useCallback(() => {
    const isNewest = newestList();
    return NativeApi.conversations().then(
      (value) => {
        if (!isNewest()) return;
        const list = asConversations(value);
        setConversations(list);
        if (selected.current === null && list.length > 0) {
          selected.current = list[0].id;
          setSelectedId(list[0].id);
        }
      },
      () => undefined,
    );
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const loadMessages = useCallback(() => {
    const conversation = selected.current;
    if (conversation === null) return;
    const isNewest = newestMessages();
    NativeApi.messages(conversation).then(
      (value) => {
        if (!isNewest() || selected.current !== conversation) return;
        setShown((old) => {
          const list = readMessagesKeeping(old.conversation === conversation ? old.list : [], value);
          return old.conversation === conversation && list === old.list ? old : { conversation, list };
        });
      },
      () => undefined,
    );
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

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

  const appendMessage = useCallback((message: ChatMessage, conversation: string) => {
    setShown((current) => (current.conversation === conversation ? { conversation, list: [...current.list, message] } : current));
  }, []);

  return { conversations, selectedId, selected, select, messages, loadConversations, loadMessages, appendMessage };
}

const noMessages: ChatMessage[] = [];
