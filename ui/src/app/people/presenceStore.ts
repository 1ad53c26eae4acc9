import { NativeApi } from '../bridge/nativeApi';

export interface PresenceSnapshot {
  users: Readonly<Record<string, string>>;
  mine: string;
  in_call: boolean;
}

/** The own choices offered, in menu order; the empty choice is "available". */
export const presenceChoices = ['', 'busy', 'dnd', 'away', 'invisible'] as const;
export const presencePollMs = 15000;

export function choiceLabelKey(choice: string): string {
  return `presence.choice.${choice || 'available'}`;
}

/** The state a choice is drawn as. */
export function choiceState(choice: string): string {
  if (choice === '') return 'available';
  if (choice === 'invisible') return 'offline';
  return choice;
}

const empty: PresenceSnapshot = { users: {}, mine: '', in_call: false };

/** The server's answer, kept only as far as it has the expected shape. */
export function asPresence(value: unknown): PresenceSnapshot | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as { users?: unknown; mine?: unknown; in_call?: unknown };
  const users: Record<string, string> = {};
  if (v.users && typeof v.users === 'object' && !Array.isArray(v.users)) {
    for (const [id, state] of Object.entries(v.users as Record<string, unknown>)) {
      if (typeof state === 'string') users[id] = state;
    }
  }
  return { users, mine: typeof v.mine === 'string' ? v.mine : '', in_call: v.in_call === true };
}

let snapshot: PresenceSnapshot = empty;
const subscribers = new Set<() => void>();
let subscriptions = 0;
let timer: ReturnType<typeof setInterval> | null = null;

function publish(next: PresenceSnapshot): void {
  snapshot = next;
  for (const fn of [...subscribers]) fn();
}

export function presenceSnapshot(): PresenceSnapshot {
  return snapshot;
}

/** Calls fn after every change; returns the function that stops it. */
export function watchPresence(fn: () => void): () => void {
  subscribers.add(fn);
  return () => {
    subscribers.delete(fn);
  };
}

export async function refreshPresence(): Promise<void> {
  try {
    const next = asPresence(await NativeApi.presence());
    if (next) publish(next);
  } catch {
    // The last snapshot stays until a later poll succeeds.
  }
}

/** One poll serves the page however many views subscribe. */
export function subscribePresence(): () => void {
  subscriptions++;
  if (subscriptions === 1) {
    void refreshPresence();
    timer = setInterval(() => void refreshPresence(), presencePollMs);
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    subscriptions--;
    if (subscriptions === 0 && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
}

/** Shows the choice at once; fails when the server refuses it. */
export async function choosePresence(choice: string): Promise<void> {
  publish({ ...snapshot, mine: choice });
  await NativeApi.setPresence(choice);
  await refreshPresence();
}

/** For tests: the page-start state. */
export function resetPresenceForTests(): void {
  if (timer !== null) clearInterval(timer);
  timer = null;
  subscriptions = 0;
  snapshot = empty;
}
