export type CallStatus = 'connecting' | 'connected' | 'reconnecting' | 'ended';
export type MediaWhat = 'voice' | 'camera' | 'screen';

export interface RemoteParticipant {
  id: string;
  camera: MediaStream | null;
  screen: MediaStream | null;
}

/** What the call window renders; a fresh object after every change. */
export interface CallView {
  conversation: string;
  status: CallStatus;
  muted: boolean;
  camera: boolean;
  screen: boolean;
  self: MediaStream | null;
  remotes: RemoteParticipant[];
  others: number;
  since: number;
  /** Frames dropped in the last 5 s and none decrypted: the keys do not match. */
  cantDecrypt: boolean;
  /** Why a call that had started ended by itself (an error code), else null. */
  failure: string | null;
}

export interface StreamStats {
  key: string;
  direction: 'in' | 'out';
  what: MediaWhat;
  participant?: string;
  codec: string;
  kbps: number;
  lossPct?: number;
  jitterMs?: number;
  concealedPct?: number;
  bufferMs?: number;
  width?: number;
  height?: number;
  fps?: number;
  dropped?: number;
  limited?: string;
}

export interface CallStats {
  rttMs?: number;
  availableKbps?: number;
  route?: string;
  streams: StreamStats[];
}

export type ScreenSurface = 'monitor' | 'window';

/** The call engine the call window drives: a real call, or the demo's. */
export interface CallEngine {
  start(video: boolean): Promise<void>;
  setMuted(on: boolean): void;
  setCamera(on: boolean): Promise<void>;
  setScreen(on: boolean, surface?: ScreenSurface): Promise<void>;
  applyPrefs(): void;
  refreshKey(): Promise<void>;
  stats(): Promise<CallStats>;
  leave(): Promise<void>;
}

export function initialView(conversation: string, since = Date.now()): CallView {
  return { conversation, status: 'connecting', muted: false, camera: false, screen: false, self: null, remotes: [], others: 0, since, cantDecrypt: false, failure: null };
}
