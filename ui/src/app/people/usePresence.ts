import { useSyncExternalStore } from 'react';
import { presenceSnapshot, watchPresence, type PresenceSnapshot } from './presenceStore';

export function usePresence(): PresenceSnapshot {
  return useSyncExternalStore(watchPresence, presenceSnapshot);
}

export function useUserPresence(user: string | null | undefined): string | null {
  const { users } = usePresence();
  if (!user || !Object.hasOwn(users, user)) return null;
  return users[user];
}

export function ownState(snapshot: PresenceSnapshot): string {
  if (snapshot.mine === 'invisible') return 'offline';
  if (snapshot.in_call) return 'in_call';
  return snapshot.mine || 'available';
}

export function useOwnPresence(): { choice: string; state: string } {
  const snapshot = usePresence();
  return { choice: snapshot.mine, state: ownState(snapshot) };
}
