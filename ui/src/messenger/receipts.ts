import type { Translate } from '../app/i18n/translate';
import type { Member } from './records';

export interface Receipt {
  allRead: boolean;
  label: string;
}

export function readReceipt(t: Translate, kind: string, members: readonly Member[], me: string | null, seq: number): Receipt {
  const others = members.filter((m) => m.user_id !== me);
  const readers = others.filter((m) => m.read_seq >= seq);
  const allRead = others.length > 0 && readers.length === others.length;
  if (kind === 'channel') return { allRead, label: t('chat.readBy', { count: readers.length, total: others.length }) };
  return { allRead, label: t(allRead ? 'chat.read' : 'chat.sent') };
}
