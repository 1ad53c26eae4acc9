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

const sameFile = (a: FileRef | null, b: FileRef | null) => a === b || (a !== null && b !== null && a.name === b.name && a.size === b.size && a.mime === b.mime);
const sameCall = (a: CallLog | null, b: CallLog | null) =>
  a === b || (a !== null && b !== null && a.answered === b.answered && a.declined === b.declined && a.duration === b.duration);
const sameReactions = (a: Reaction[], b: Reaction[]) =>
  a.length === b.length && a.every((r, i) => r.emoji === b[i].emoji && r.users.length === b[i].users.length && r.users.every((u, k) => u === b[i].users[k]));

/** Field by field: a long conversation's reload compares every message, so no serialising. */
export function sameMessage(a: ChatMessage, b: ChatMessage): boolean {
  return (
    a.id === b.id &&
    a.seq === b.seq &&
    a.sender_user === b.sender_user &&
    a.sender_name === b.sender_name &&
    a.body === b.body &&
    a.sent_at === b.sent_at &&
    a.mine === b.mine &&
    a.kind === b.kind &&
    a.verified === b.verified &&
    a.edited === b.edited &&
    a.deleted === b.deleted &&
    a.expires_at === b.expires_at &&
    sameFile(a.file, b.file) &&
    sameCall(a.call, b.call) &&
    sameReactions(a.reactions, b.reactions)
  );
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
