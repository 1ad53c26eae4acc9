// The native side's records as the messenger reads them. Every answer passes
// through these readers: a missing or mistyped field gets its neutral value,
// so an odd record renders instead of throwing.

export interface Member {
  user_id: string;
  display_name: string;
  read_seq: number;
  avatar_at: string | null;
}

export interface FileRef {
  name: string;
  size: number;
  mime: string;
}

export interface Reaction {
  emoji: string;
  users: string[];
}

export interface CallLog {
  answered: boolean;
  declined: boolean;
  duration: number;
}

export interface ChatMessage {
  id: string;
  seq: number;
  sender_user: string;
  sender_name: string;
  body: string;
  sent_at: number;
  mine: boolean;
  kind: string;
  verified: boolean;
  file: FileRef | null;
  reactions: Reaction[];
  edited: boolean;
  deleted: boolean;
  expires_at: number | null;
  call: CallLog | null;
}

export interface ConversationSummary {
  id: string;
  kind: string;
  title: string;
  topic: string;
  members: Member[];
  last_message: ChatMessage | null;
  unread: number;
  ready: boolean;
  participants: number;
}

export interface StagedFile {
  id: string;
  name: string;
  size: number;
  mime: string;
}

export interface SearchHit {
  conversation: string;
  conversation_title: string;
  kind: string;
  message: ChatMessage;
}

type Loose = Record<string, unknown>;

const isObject = (v: unknown): v is Loose => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' ? v : '');
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const list = (v: unknown) => (Array.isArray(v) ? v : []);
const optionalText = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);

function listOf<T>(value: unknown, read: (v: unknown) => T | null): T[] {
  return list(value)
    .map(read)
    .filter((v): v is T => v !== null);
}

export function asMember(v: unknown): Member | null {
  if (!isObject(v) || typeof v.user_id !== 'string') return null;
  return { user_id: v.user_id, display_name: text(v.display_name), read_seq: count(v.read_seq), avatar_at: optionalText(v.avatar_at) };
}

function asFile(v: unknown): FileRef | null {
  if (!isObject(v)) return null;
  return { name: text(v.name), size: count(v.size), mime: text(v.mime) };
}

function asReaction(v: unknown): Reaction | null {
  if (!isObject(v) || typeof v.emoji !== 'string' || v.emoji === '') return null;
  return { emoji: v.emoji, users: list(v.users).filter((u): u is string => typeof u === 'string') };
}

function asCall(v: unknown): CallLog | null {
  if (!isObject(v)) return null;
  return { answered: v.answered === true, declined: v.declined === true, duration: count(v.duration) };
}

export function asMessage(v: unknown): ChatMessage | null {
  if (!isObject(v) || typeof v.id !== 'string') return null;
  return {
    id: v.id,
    seq: count(v.seq),
    sender_user: text(v.sender_user),
    sender_name: text(v.sender_name),
    body: text(v.body),
    sent_at: count(v.sent_at),
    mine: v.mine === true,
    kind: text(v.kind) || 'text',
    verified: v.verified !== false,
    file: asFile(v.file),
    reactions: listOf(v.reactions, asReaction),
    edited: v.edited === true,
    deleted: v.deleted === true,
    expires_at: typeof v.expires_at === 'number' && Number.isFinite(v.expires_at) ? v.expires_at : null,
    call: asCall(v.call),
  };
}

// Compared against the raw answer, as the readers above would read it, so a
// long conversation's reload makes new records only for what changed.
const sameFileAs = (a: FileRef | null, v: unknown) =>
  isObject(v) ? a !== null && a.name === text(v.name) && a.size === count(v.size) && a.mime === text(v.mime) : a === null;
const sameCallAs = (a: CallLog | null, v: unknown) =>
  isObject(v) ? a !== null && a.answered === (v.answered === true) && a.declined === (v.declined === true) && a.duration === count(v.duration) : a === null;
function sameReactionsAs(a: Reaction[], v: unknown): boolean {
  if (!Array.isArray(v) || v.length === 0) return a.length === 0;
  const b = listOf(v, asReaction);
  return a.length === b.length && a.every((r, i) => r.emoji === b[i].emoji && r.users.length === b[i].users.length && r.users.every((u, k) => u === b[i].users[k]));
}

/** Whether `asMessage(v)` would equal the shown message, field by field and without building it. */
export function matchesRecord(a: ChatMessage, v: unknown): boolean {
  return (
    isObject(v) &&
    a.id === v.id &&
    a.seq === count(v.seq) &&
    a.sender_user === text(v.sender_user) &&
    a.sender_name === text(v.sender_name) &&
    a.body === text(v.body) &&
    a.sent_at === count(v.sent_at) &&
    a.mine === (v.mine === true) &&
    a.kind === (text(v.kind) || 'text') &&
    a.verified === (v.verified !== false) &&
    a.edited === (v.edited === true) &&
    a.deleted === (v.deleted === true) &&
    a.expires_at === (typeof v.expires_at === 'number' && Number.isFinite(v.expires_at) ? v.expires_at : null) &&
    sameFileAs(a.file, v.file) &&
    sameCallAs(a.call, v.call) &&
    sameReactionsAs(a.reactions, v.reactions)
  );
}

/**
 * A reloaded answer read against the list shown: each message that did not
 * change stays the object already shown (so its row is not drawn again), and
 * an unchanged answer gives back the shown list itself.
 */
export function readMessagesKeeping(old: readonly ChatMessage[], value: unknown): ChatMessage[] {
  const next: ChatMessage[] = [];
  let changed = false;
  // Messages mostly keep their places; the map is only for lists that moved.
  // Past the old list's end with no map made, every old message kept its
  // place: a message appended there is new, and a map of a long list would
  // cost far more than the rest of the reading.
  let byId: Map<string, ChatMessage> | null = null;
  for (const raw of list(value)) {
    let before: ChatMessage | undefined = old[next.length];
    if (isObject(raw) && before?.id !== raw.id && (before !== undefined || byId !== null))
      before = (byId ??= new Map(old.map((o) => [o.id, o]))).get(raw.id as string);
    if (before !== undefined && matchesRecord(before, raw)) {
      changed ||= before !== old[next.length];
      next.push(before);
      continue;
    }
    const read = asMessage(raw);
    if (read === null) continue;
    changed = true;
    next.push(read);
  }
  return changed || next.length !== old.length ? next : (old as ChatMessage[]);
}

/**
 * The shown list with the messages past its end read from the answer, when
 * the answer looks like the shown list with messages appended: longer, with
 * the shown list's first and last messages unchanged in their places. Only a
 * guess for the messages between: `readMessagesKeeping` checks them after.
 * Gives null for any other answer.
 */
export function readAppended(old: readonly ChatMessage[], value: unknown): ChatMessage[] | null {
  if (!Array.isArray(value) || old.length === 0 || value.length <= old.length) return null;
  const last = old.length - 1;
  if (!matchesRecord(old[0], value[0]) || !matchesRecord(old[last], value[last])) return null;
  const next = old.slice();
  for (let i = old.length; i < value.length; i++) {
    const read = asMessage(value[i]);
    if (read !== null) next.push(read);
  }
  return next;
}

/** Whether the list begins with the very objects of start. */
export function startsWithMessages(list: readonly ChatMessage[], start: readonly ChatMessage[]): boolean {
  if (start.length > list.length) return false;
  for (let i = 0; i < start.length; i++) if (list[i] !== start[i]) return false;
  return true;
}

export function asConversation(v: unknown): ConversationSummary | null {
  if (!isObject(v) || typeof v.id !== 'string') return null;
  return {
    id: v.id,
    kind: text(v.kind),
    title: text(v.title),
    topic: text(v.topic),
    members: listOf(v.members, asMember),
    last_message: asMessage(v.last_message),
    unread: count(v.unread),
    ready: v.ready === true,
    participants: isObject(v.call) ? list(v.call.participants).length : 0,
  };
}

export function asStagedFile(v: unknown): StagedFile | null {
  if (!isObject(v) || typeof v.id !== 'string') return null;
  return { id: v.id, name: text(v.name), size: count(v.size), mime: text(v.mime) };
}

export function asSearchHit(v: unknown): SearchHit | null {
  if (!isObject(v) || typeof v.conversation !== 'string') return null;
  const message = asMessage(v.message);
  if (!message) return null;
  return { conversation: v.conversation, conversation_title: text(v.conversation_title), kind: text(v.kind), message };
}

export const asMessages = (v: unknown) => listOf(v, asMessage);
export const asConversations = (v: unknown) => listOf(v, asConversation);
export const asStagedFiles = (v: unknown) => listOf(v, asStagedFile);
export const asSearchHits = (v: unknown) => listOf(v, asSearchHit);

/** The first member who is not the user: the other side of a direct conversation. */
export function otherMember(conv: ConversationSummary, me: string | null): Member | null {
  return conv.members.find((m) => m.user_id !== me) ?? null;
}

/** Bidi controls that could make a shown file name hide its real extension. */
const bidiControls = /[\u202a-\u202e\u2066-\u2069]/g;

export function shownFileName(name: string): string {
  return name.replace(bidiControls, '');
}
