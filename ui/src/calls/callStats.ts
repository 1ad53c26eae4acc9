// Arithmetic over the peer connection's statistics: the panel's figures,
// remote video liveness and the periodic audio log line. Every function takes
// the report as a plain list of entries, so tests feed recorded samples.
import type { CallStats, MediaWhat, StreamStats } from './callTypes';

export type StatsEntry = Record<string, unknown> & { id: string; type: string };

const num = (value: unknown): number | undefined => (typeof value === 'number' && Number.isFinite(value) ? value : undefined);
const text = (value: unknown): string | undefined => (typeof value === 'string' && value !== '' ? value : undefined);
const pct1 = (part: number, whole: number) => (whole > 0 ? Math.round((1000 * part) / whole) / 10 : 0);

export function entriesOf(report: RTCStatsReport): StatsEntry[] {
  const list: StatsEntry[] = [];
  report.forEach((entry: StatsEntry) => list.push(entry));
  return list;
}

function selectedPair(entries: StatsEntry[]): StatsEntry | undefined {
  return entries.find((e) => e.type === 'candidate-pair' && e.nominated === true && e.state === 'succeeded');
}

/** Round trip of the selected candidate pair in ms, when it reports one. */
export function roundTripMs(entries: StatsEntry[]): number | undefined {
  const rtt = num(selectedPair(entries)?.currentRoundTripTime);
  return rtt === undefined ? undefined : Math.round(rtt * 1000);
}

const counterNames = ['bytes', 'packets', 'lost', 'concealed', 'samples', 'bufferDelay', 'emitted', 'dropped'] as const;
export type Counters = Record<(typeof counterNames)[number], number>;

function countersOf(e: StatsEntry): Counters {
  const inbound = e.type === 'inbound-rtp';
  return {
    bytes: num(inbound ? e.bytesReceived : e.bytesSent) ?? 0,
    packets: num(inbound ? e.packetsReceived : e.packetsSent) ?? 0,
    lost: num(e.packetsLost) ?? 0,
    concealed: num(e.concealedSamples) ?? 0,
    samples: num(e.totalSamplesReceived) ?? 0,
    bufferDelay: num(e.jitterBufferDelay) ?? 0,
    emitted: num(e.jitterBufferEmittedCount) ?? 0,
    dropped: num(e.framesDropped) ?? 0,
  };
}

function minus(now: Counters, before: Counters | undefined): Counters {
  const out = { ...now };
  if (before) for (const name of counterNames) out[name] = Math.max(0, now[name] - before[name]);
  return out;
}

function codecOf(entries: Map<string, StatsEntry>, e: StatsEntry): string {
  const mime = text(entries.get(String(e.codecId))?.mimeType) ?? '';
  return mime.includes('/') ? mime.slice(mime.indexOf('/') + 1) : mime;
}

export interface PanelMemory {
  at: number;
  counters: Map<string, Counters>;
}

export interface PanelContext {
  /** What an incoming track carries and whose it is, by track id. */
  incoming: (trackId: string) => { participant: string; what: MediaWhat } | undefined;
  /** The shared screen's track id, when sharing. */
  screenTrackId: string | null;
}

const whatOrder: Record<MediaWhat, number> = { camera: 0, screen: 1, voice: 2 };

/**
 * The statistics panel's figures, as differences since the previous call
 * (`memory` is updated in place; a stream's first sample gives a rate of 0).
 */
export function panelStats(report: StatsEntry[], memory: PanelMemory, now: number, context: PanelContext): CallStats {
  const byId = new Map(report.map((e) => [e.id, e]));
  const elapsed = memory.counters.size === 0 ? 0 : Math.max(0, (now - memory.at) / 1000);
  const result: CallStats = { streams: [] };
  const pair = selectedPair(report);
  if (pair) {
    result.rttMs = roundTripMs(report);
    const available = num(pair.availableOutgoingBitrate);
    if (available !== undefined) result.availableKbps = Math.round(available / 1000);
    const local = byId.get(String(pair.localCandidateId));
    if (local) result.route = `${text(local.candidateType) ?? '?'} ${text(local.relayProtocol) ?? text(local.protocol) ?? ''}`.trim();
  }
  const seen = new Map<string, Counters>();
  for (const e of report) {
    if (e.type !== 'inbound-rtp' && e.type !== 'outbound-rtp') continue;
    const inbound = e.type === 'inbound-rtp';
    const audio = e.kind === 'audio';
    const total = countersOf(e);
    const before = memory.counters.get(e.id);
    const d = minus(total, before);
    seen.set(e.id, total);
    // A stream new to the memory (or back after a report without it) has only
    // its totals since it began: over the last interval they'd be no rate.
    const rate = before && elapsed > 0 ? Math.round((8 * d.bytes) / 1000 / elapsed) : 0;
    const stream: StreamStats = { key: e.id, direction: inbound ? 'in' : 'out', what: audio ? 'voice' : 'camera', codec: codecOf(byId, e), kbps: rate };
    if (inbound) {
      const known = text(e.trackIdentifier) ? context.incoming(String(e.trackIdentifier)) : undefined;
      if (known) {
        stream.what = known.what;
        stream.participant = known.participant;
      }
      stream.lossPct = pct1(d.lost, d.packets + d.lost);
      const jitter = num(e.jitter);
      if (jitter !== undefined) stream.jitterMs = Math.round(jitter * 1000);
      if (audio) {
        stream.concealedPct = pct1(d.concealed, d.samples);
        if (d.emitted > 0) stream.bufferMs = Math.round((1000 * d.bufferDelay) / d.emitted);
      }
    } else if (!audio) {
      const source = byId.get(String(e.mediaSourceId));
      if (context.screenTrackId && source && source.trackIdentifier === context.screenTrackId) stream.what = 'screen';
      // An idle sender (no camera or screen on it) stays out of the panel.
      if (!num(e.frameWidth) && d.bytes === 0) continue;
      const limited = text(e.qualityLimitationReason);
      if (limited && limited !== 'none') stream.limited = limited;
    }
    if (!audio) {
      const width = num(e.frameWidth);
      const height = num(e.frameHeight);
      const fps = num(e.framesPerSecond);
      if (width) stream.width = width;
      if (height) stream.height = height;
      if (fps) stream.fps = Math.round(fps);
      if (inbound) stream.dropped = d.dropped;
    }
    result.streams.push(stream);
  }
  memory.counters = seen;
  memory.at = now;
  result.streams.sort((a, b) => (a.direction === b.direction ? whatOrder[a.what] - whatOrder[b.what] : a.direction === 'out' ? -1 : 1));
  return result;
}

/** Frame counts of the incoming videos, by track id. */
export function incomingVideoFrames(report: StatsEntry[]): Map<string, number> {
  const frames = new Map<string, number>();
  for (const e of report) {
    if (e.type !== 'inbound-rtp' || e.kind !== 'video' || !text(e.trackIdentifier)) continue;
    frames.set(String(e.trackIdentifier), num(e.framesDecoded) ?? num(e.framesReceived) ?? 0);
  }
  return frames;
}

export const liveAfterMs = 1500;

/**
 * Whether remote videos are live: a track is live once a second sample has
 * seen its frame count above 0, for 1.5 s after the count last changed.
 */
export class VideoLiveness {
  private readonly last = new Map<string, { frames: number; changedAt: number }>();
  private readonly live = new Map<string, boolean>();

  /** Takes one sample; answers the tracks whose liveness changed. */
  sample(frames: Map<string, number>, now: number): string[] {
    const changed: string[] = [];
    for (const [track, count] of frames) {
      const before = this.last.get(track);
      if (!before || before.frames !== count) this.last.set(track, { frames: count, changedAt: now });
      const stored = this.last.get(track)!;
      const isLive = before !== undefined && count > 0 && now - stored.changedAt < liveAfterMs;
      if (isLive !== (this.live.get(track) ?? false)) changed.push(track);
      this.live.set(track, isLive);
    }
    return changed;
  }

  isLive(track: string): boolean {
    return this.live.get(track) ?? false;
  }

  forget(track: string) {
    this.last.delete(track);
    this.live.delete(track);
  }
}

/**
 * The audio line of the call log: sound sent and received since the
 * previous line (`memory` is updated in place), or null with nothing to say.
 */
export function audioLogLine(report: StatsEntry[], memory: Map<string, Counters>, visibility: string): string | null {
  const sent: string[] = [];
  const received: string[] = [];
  const seen = new Map<string, Counters>();
  for (const e of report) {
    if (e.kind !== 'audio' || (e.type !== 'inbound-rtp' && e.type !== 'outbound-rtp')) continue;
    const total = countersOf(e);
    seen.set(e.id, total);
    const d = minus(total, memory.get(e.id));
    if (e.type === 'outbound-rtp') {
      sent.push('out sent=' + d.packets);
      continue;
    }
    const name = (text(e.trackIdentifier) ?? e.id).slice(0, 8);
    const jitter = Math.round((num(e.jitter) ?? 0) * 1000);
    const concealed = d.samples > 0 ? pct1(d.concealed, d.samples).toFixed(1) : '0';
    const buffer = d.emitted > 0 ? Math.round((1000 * d.bufferDelay) / d.emitted) : 0;
    received.push(`in ${name} received=${d.packets} lost=${d.lost} jitter=${jitter}ms concealed=${concealed}% buffer=${buffer}ms`);
  }
  memory.clear();
  for (const [id, c] of seen) memory.set(id, c);
  const parts = [...sent, ...received];
  if (parts.length === 0) return null;
  const rtt = roundTripMs(report);
  return 'audio ' + parts.join(' | ') + (rtt !== undefined ? ` | rtt=${rtt}ms` : '') + ' | visible=' + visibility;
}
