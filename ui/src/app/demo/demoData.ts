// Fictional people, conversations and messages for the demo backend. Every
// name, text and host here is invented.

import type { CallLog, ChatMessage, FileRef } from '../../messenger/records';

export const me = { id: 'u-7f3a', username: 'ines.marlow', name: 'Inès Marlow' };
export const others = [
  { id: 'u-21bd', username: 'teodor.vask', name: 'Teodor Vask', avatarAt: '2026-10-02T09:12:00Z' },
  { id: 'u-9c04', username: 'mira.olund', name: 'Mira Ölund', avatarAt: '2026-09-18T15:40:00Z' },
];
export const serverName = 'Harbourline';
export const serverHost = 'msg.harbourline.example';
export const deviceName = 'ines-thinkpad';
export const verificationCode = '482913';

/** A file as the native side describes it: the page's record plus what only the native side reads. */
export interface DemoFile extends FileRef {
  id: string;
  sha256: string;
}

/** A message as the native side sends it: the page's record, its empty parts left out. */
export type DemoMessage = Omit<ChatMessage, 'file' | 'reactions' | 'edited' | 'deleted' | 'expires_at' | 'call'> &
  Partial<Pick<ChatMessage, 'reactions' | 'edited' | 'deleted'>> & {
    file?: DemoFile;
    expires_at?: number;
    call?: CallLog & { call_id: string };
  };

export interface DemoConversation {
  id: string;
  kind: 'direct' | 'channel';
  title: string;
  topic: string;
  unread: number;
  members: { user_id: string; username: string; display_name: string; role: string; read_seq: number; avatar_at?: string }[];
  call?: { participants: { id: string; user: string }[] };
}

export class Counter {
  private value = 100;
  next(): number {
    return this.value++;
  }
}

export function member(user: { id: string; username: string; name: string; avatarAt?: string }, readSeq: number) {
  return {
    user_id: user.id,
    username: user.username,
    display_name: user.name,
    role: user.id === me.id ? 'owner' : 'member',
    read_seq: readSeq,
    ...(user.avatarAt ? { avatar_at: user.avatarAt } : {}),
  };
}

export function makeFile(counter: Counter, name: string, size: number, mime: string): DemoFile {
  return { id: 'f' + counter.next(), name, size, mime, sha256: '' };
}

export function makeMessage(
  counter: Counter,
  loadedAt: number,
  sender: { id: string; name: string },
  body: string,
  minutesAgo: number,
  file?: DemoFile,
): DemoMessage {
  const n = counter.next();
  return {
    id: 'm' + n,
    seq: n,
    sender_user: sender.id,
    sender_name: sender.name,
    body,
    sent_at: loadedAt - minutesAgo * 60000,
    mine: sender.id === me.id,
    kind: file ? 'file' : 'text',
    verified: true,
    ...(file ? { file } : {}),
  };
}

export function seedConversations(): DemoConversation[] {
  const [teodor, mira] = others;
  return [
    { id: 'c1', kind: 'direct', title: teodor.name, topic: '', unread: 0, members: [member(me, 0), member(teodor, 0)] },
    {
      id: 'c2',
      kind: 'channel',
      title: 'harbour-ops',
      topic: 'Berth schedule and crane maintenance',
      unread: 2,
      members: [member(me, 0), member(teodor, 0), member(mira, 0)],
      call: {
        participants: [
          { id: 'p-1', user: teodor.id },
          { id: 'p-2', user: mira.id },
          { id: 'p-3', user: 'u-5e11' },
        ],
      },
    },
    { id: 'c3', kind: 'direct', title: mira.name, topic: '', unread: 1, members: [member(me, 0), member(mira, 0)] },
  ];
}

export function seedMessages(counter: Counter, loadedAt: number): Record<string, DemoMessage[]> {
  const [teodor, mira] = others;
  const at = (m: DemoMessage, extra: Partial<DemoMessage>) => Object.assign(m, extra);
  const c1 = [
    makeMessage(counter, loadedAt, teodor, 'Morning! Is the crane inspection still on for Thursday?', 190),
    makeMessage(counter, loadedAt, me, 'Yes, 9:00 at berth 4. I booked the inspector.', 185),
    at(makeMessage(counter, loadedAt, teodor, 'Perfect, thanks.', 180), { reactions: [{ emoji: '👍', users: [me.id] }] }),
    makeMessage(counter, loadedAt, teodor, 'I will bring the load charts.', 178),
    at(makeMessage(counter, loadedAt, me, 'I moved the tug crew briefing to 8:30.', 150), {
      edited: true,
      reactions: [{ emoji: '✅', users: [teodor.id] }],
    }),
    at(makeMessage(counter, loadedAt, teodor, '', 120), {
      kind: 'call',
      call: { call_id: 'k-31', answered: true, declined: false, duration: 754 },
    }),
    at(makeMessage(counter, loadedAt, me, '', 60), {
      kind: 'call',
      call: { call_id: 'k-32', answered: false, declined: false, duration: 0 },
    }),
    makeMessage(counter, loadedAt, teodor, 'Here is the updated berth plan.', 30, makeFile(counter, 'berth-plan-w50.pdf', 412877, 'application/pdf')),
    makeMessage(counter, loadedAt, teodor, '', 12, makeFile(counter, 'crane-load-chart.png', 58211, 'image/png')),
  ];
  const c2 = [
    makeMessage(counter, loadedAt, mira, 'The night shift reported a hydraulic leak on crane 2.', 95),
    makeMessage(counter, loadedAt, teodor, 'Maintenance is on it; crane 3 covers berth 2 meanwhile.', 80),
    makeMessage(counter, loadedAt, mira, 'Lunch at the Café du Port after the shift?', 40),
    makeMessage(counter, loadedAt, mira, 'Joining the call now.', 5),
  ];
  const c3 = [
    makeMessage(counter, loadedAt, mira, 'Can you send me the customs form before noon?', 45),
    at(makeMessage(counter, loadedAt, mira, 'This link to the shared folder expires soon.', 20), {
      expires_at: loadedAt + 3 * 3600000,
    }),
  ];
  return { c1, c2, c3 };
}

export const presenceStates: Record<string, string> = {
  [others[0].id]: 'available',
  [others[1].id]: 'in_call',
  'u-5e11': 'away',
  'u-60aa': 'dnd',
  'u-88f2': 'offline',
};

export const directoryEntries = [
  { id: others[0].id, username: others[0].username, display_name: others[0].name, department: 'Operations', job_title: 'Harbour master', avatar_at: others[0].avatarAt },
  { id: others[1].id, username: others[1].username, display_name: others[1].name, department: 'Maintenance', job_title: 'Crane engineer', avatar_at: others[1].avatarAt },
  { id: 'u-5e11', username: 'jonas.brekke', display_name: 'Jonas Brekke', department: 'Logistics', job_title: 'Planner', avatar_at: null },
];

export function seedKeys(loadedAt: number) {
  return [
    { id: 'k-1', name: 'YubiKey 5C (desk)', kind: 'yubikey', allowed: true, created_at: '2026-11-01T10:00:00Z', last_used_at: new Date(loadedAt - 3600000).toISOString() },
    { id: 'k-2', name: 'YubiKey 5 NFC (spare)', kind: 'yubikey', allowed: true, created_at: '2026-11-01T10:05:00Z' },
  ];
}
