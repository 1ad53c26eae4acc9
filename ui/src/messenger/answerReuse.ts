import type { AnswerBytes } from '../app/bridge/answerBytes';
import { readMessagesKeeping, startsWithMessages, type ChatMessage } from './records';

/** A conversation's answer as received (its JSON text in UTF-8) and the messages read from it, all of them. */
export interface ReadAnswer {
  conversation: string;
  answer: AnswerBytes;
  list: ChatMessage[];
}

const utf8 = new TextDecoder();

/** The answer's JSON value; throws on text that is not JSON. */
export const readAnswer = (answer: AnswerBytes): unknown => JSON.parse(answer.text());

const isSpace = (b: number) => b === 0x20 || b === 0x0a || b === 0x0d || b === 0x09;

/** Whether the first n bytes of a and b are the same, four at a time where both are aligned. */
function sameStart(a: Uint8Array, b: Uint8Array, n: number): boolean {
  if (a.length < n || b.length < n) return false;
  let i = 0;
  if (a.byteOffset % 4 === 0 && b.byteOffset % 4 === 0) {
    const words = n >> 2;
    const x = new Int32Array(a.buffer, a.byteOffset, words);
    const y = new Int32Array(b.buffer, b.byteOffset, words);
    for (; i < words; i++) if (x[i] !== y[i]) return false;
    i = words * 4;
  }
  for (; i < n; i++) if (a[i] !== b[i]) return false;
  return true;
}

/**
 * The entries of a JSON list that follow those of an earlier list, when its
 * bytes begin with the earlier list's up to its closing bracket and go on
 * with a comma (or end there): the entries before are then the earlier
 * ones, as the same bytes read the same. An answer the shell sent as the
 * earlier one's rest is known to begin so; any other is compared. Null for
 * an answer that does not begin so.
 */
export function entriesAfter(earlier: AnswerBytes, answer: AnswerBytes): unknown[] | null {
  const byte = (index: number) => earlier.byteAt(index) ?? 0;
  let close = earlier.length - 1;
  while (close >= 0 && isSpace(byte(close))) close--;
  let open = 0;
  while (open < close && isSpace(byte(open))) open++;
  if (close <= open || byte(open) !== 0x5b || byte(close) !== 0x5d) return null;
  // The answer from the earlier one's closing bracket on.
  let after = close === earlier.length - 1 ? answer.restAfter(earlier) : null;
  if (after === null) {
    const whole = answer.whole();
    if (!sameStart(earlier.whole(), whole, close)) return null;
    after = whole.subarray(close);
  }
  let last = close - 1;
  while (last > open && isSpace(byte(last))) last--;
  const earlierEmpty = last === open;
  let next = 0;
  while (next < after.length && isSpace(after[next])) next++;
  let tail: string;
  if (earlierEmpty || after[next] === 0x5d) tail = utf8.decode(earlierEmpty ? after : after.subarray(next));
  else if (after[next] === 0x2c) {
    tail = utf8.decode(after.subarray(next + 1));
    // "[a,]" is no list.
    if (tail.trimStart().startsWith(']')) return null;
  } else return null;
  try {
    return JSON.parse('[' + tail) as unknown[];
  } catch {
    return null;
  }
}

/**
 * The messages of a conversation's answer read by reusing the earlier
 * answer's, when it begins with that one (messages appended, nothing earlier
 * changed): only the entries past it are read, against the shown messages
 * past the earlier ones (a message sent since), so every shown message that
 * stayed the same keeps its object. Gives the shown list itself when nothing
 * changed, and null when the earlier answer is of no use: another
 * conversation, a shown list that does not begin with its messages, or an
 * answer that does not begin with it.
 */
export function readReusing(earlier: ReadAnswer | null, conversation: string, answer: AnswerBytes, shown: readonly ChatMessage[]): ChatMessage[] | null {
  if (earlier === null || earlier.conversation !== conversation || !startsWithMessages(shown, earlier.list)) return null;
  const tail = entriesAfter(earlier.answer, answer);
  if (tail === null) return null;
  const shownPast = shown.slice(earlier.list.length);
  const past = readMessagesKeeping(shownPast, tail);
  return past === shownPast ? (shown as ChatMessage[]) : earlier.list.concat(past);
}
