// What the call window shows for a view: the status text, the tiles and
// which of them is on stage.
import type { CallView } from './callTypes';

export interface CallSummary {
  title?: string;
  members?: { user_id: string; display_name: string }[];
  call?: { participants?: { id: string; user: string }[] } | null;
}

export interface Tile {
  key: string;
  stream: MediaStream;
  participant: string;
  screen: boolean;
}

/** The status key of the header and the people view. */
export function statusKey(view: CallView | null, kind: string): string {
  if (!view || view.status === 'connecting') return 'call.connecting';
  if (view.status === 'reconnecting') return 'call.reconnecting';
  if (view.status === 'ended') return 'call.ended';
  if (view.others === 0) return kind === 'direct' ? 'call.ringing' : 'call.waiting';
  return 'call.with';
}

/** A participant's display name through the summary's running call, else "…". */
export function participantName(summary: CallSummary | null, participant: string): string {
  const user = summary?.call?.participants?.find((p) => p.id === participant)?.user;
  const member = user ? summary?.members?.find((m) => m.user_id === user) : undefined;
  return member?.display_name || '…';
}

/** Each remote's screen first, then its camera, in the order they appeared. */
export function tilesOf(view: CallView | null): Tile[] {
  const tiles: Tile[] = [];
  for (const r of view?.remotes ?? []) {
    if (r.screen) tiles.push({ key: r.id + '-screen', stream: r.screen, participant: r.id, screen: true });
    if (r.camera) tiles.push({ key: r.id + '-camera', stream: r.camera, participant: r.id, screen: false });
  }
  return tiles;
}

/** The pinned tile while it exists, else the first screen share, else none. */
export function stageTile(tiles: Tile[], pinned: string | null): Tile | null {
  return tiles.find((t) => t.key === pinned) ?? tiles.find((t) => t.screen) ?? null;
}

/** The pin after picking a tile: picking the pinned tile on stage unpins it. */
export function pick(tiles: Tile[], pinned: string | null, key: string): string | null {
  const stage = stageTile(tiles, pinned);
  return stage?.key === key && pinned === key ? null : key;
}

export function gridClass(count: number): string {
  return 'n' + Math.min(4, Math.max(1, count));
}

/** The call's other participants as the summary lists them. */
export function otherPeople(summary: CallSummary | null, me: string | null): { user: string; name: string }[] {
  return (summary?.call?.participants ?? [])
    .filter((p) => p.user !== me)
    .map((p) => ({ user: p.user, name: summary?.members?.find((m) => m.user_id === p.user)?.display_name || '…' }));
}
