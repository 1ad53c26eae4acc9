import { describe, expect, it } from 'vitest';
import { parseCallKey } from './CallSession';
import { audioLogLine, panelStats, VideoLiveness, type StatsEntry } from './callStats';
import { gridClass, participantName, pick, stageTile, statusKey, tilesOf } from './callLayout';
import { initialView, type CallView } from './callTypes';
import { countCandidates, negotiatedVideoCodec } from './iceGathering';
import { parseStreamId } from './streamIds';

const stream = (id: string) => ({ id }) as MediaStream;

describe('stream ids', () => {
  it.each([
    ['p-1', { participant: 'p-1', screen: false }],
    ['p-1.screen', { participant: 'p-1', screen: true }],
    ['.screen', { participant: '.screen', screen: false }],
    ['p.screen.x', { participant: 'p.screen.x', screen: false }],
  ])('%s', (id, parsed) => expect(parseStreamId(id)).toEqual(parsed));
});

describe('call keys', () => {
  const key32 = btoa(String.fromCharCode(...new Uint8Array(32).fill(5)));
  it('takes 32 bytes under a non-negative integer epoch', () => {
    const parsed = parseCallKey({ epoch: 3, key: key32 });
    expect(typeof parsed === 'object' && [parsed.epoch, parsed.key.length, parsed.key[0]]).toEqual([3, 32, 5]);
  });
  it.each([
    [{ epoch: 3, key: btoa('short') }, 'key of 5 bytes'],
    [{ epoch: -1, key: key32 }, 'epoch is not a non-negative integer'],
    [{ epoch: 1.5, key: key32 }, 'epoch is not a non-negative integer'],
    [{ epoch: '3', key: key32 }, 'epoch is not a non-negative integer'],
    [{ epoch: 3, key: '***' }, 'key is not Base64'],
    [null, 'not a key'],
  ])('refuses %j', (answer, why) => expect(parseCallKey(answer)).toBe(why));
});

describe('offers', () => {
  it('counts candidates and reads the negotiated video codec', () => {
    const sdp = 'v=0\r\nm=audio 9 UDP 111\r\na=rtpmap:111 opus/48000/2\r\na=candidate:1 1 udp 1 1.2.3.4 5 typ relay\r\nm=video 9 UDP 98 96\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:98 H264/90000\r\na=candidate:2 1 udp 1 1.2.3.4 6 typ host\r\n';
    expect(countCandidates(sdp)).toEqual({ relays: 1, hosts: 1 });
    expect(negotiatedVideoCodec(sdp)).toBe('H264');
    expect(negotiatedVideoCodec(sdp.replace('98 96', '96 98'))).toBe('VP8');
    expect(negotiatedVideoCodec('v=0\r\nm=audio 9 UDP 111\r\n')).toBeNull();
  });
});

describe('statistics', () => {
  const sample = (bytes: number, lost: number, received: number): StatsEntry[] => [
    { id: 'P', type: 'candidate-pair', nominated: true, state: 'succeeded', currentRoundTripTime: 0.0384, availableOutgoingBitrate: 2_412_000, localCandidateId: 'L' },
    { id: 'L', type: 'local-candidate', candidateType: 'relay', relayProtocol: 'udp', protocol: 'udp' },
    { id: 'C1', type: 'codec', mimeType: 'audio/opus' },
    { id: 'C2', type: 'codec', mimeType: 'video/VP8' },
    { id: 'in-a', type: 'inbound-rtp', kind: 'audio', trackIdentifier: 'ta', codecId: 'C1', bytesReceived: bytes, packetsReceived: received, packetsLost: lost, jitter: 0.0123, concealedSamples: received, totalSamplesReceived: received * 10, jitterBufferDelay: received * 0.1, jitterBufferEmittedCount: received },
    { id: 'in-v', type: 'inbound-rtp', kind: 'video', trackIdentifier: 'tv', codecId: 'C2', bytesReceived: bytes * 10, packetsReceived: received, packetsLost: 0, framesDropped: 2, frameWidth: 640, frameHeight: 360, framesPerSecond: 14.6 },
    { id: 'out-a', type: 'outbound-rtp', kind: 'audio', codecId: 'C1', bytesSent: bytes, packetsSent: received },
    { id: 'out-idle', type: 'outbound-rtp', kind: 'video', codecId: 'C2', bytesSent: 0, packetsSent: 0 },
    { id: 'out-s', type: 'outbound-rtp', kind: 'video', codecId: 'C2', bytesSent: bytes * 20, mediaSourceId: 'MS', frameWidth: 1600, frameHeight: 900, qualityLimitationReason: 'bandwidth' },
    { id: 'MS', type: 'media-source', trackIdentifier: 'screen-track' },
  ];
  const context = { incoming: (id: string) => (id === 'tv' ? { participant: 'p-1', what: 'screen' as const } : undefined), screenTrackId: 'screen-track' };

  it('gives rates of 0 first, then differences over the elapsed time, sorted out before in', () => {
    const memory = { at: 0, counters: new Map() };
    const first = panelStats(sample(1000, 0, 100), memory, 10_000, context);
    expect(first.streams.every((s) => s.kbps === 0)).toBe(true);
    expect(first).toMatchObject({ rttMs: 38, availableKbps: 2412, route: 'relay udp' });
    const second = panelStats(sample(6000, 3, 197), memory, 12_000, context);
    expect(second.streams.map((s) => [s.direction, s.what, s.kbps])).toEqual([
      ['out', 'screen', 400],
      ['out', 'voice', 20],
      ['in', 'screen', 200],
      ['in', 'voice', 20],
    ]);
    const voice = second.streams.find((s) => s.key === 'in-a')!;
    expect(voice).toMatchObject({ codec: 'opus', lossPct: 3, jitterMs: 12, concealedPct: 10, bufferMs: 100 });
    const video = second.streams.find((s) => s.key === 'in-v')!;
    expect(video).toMatchObject({ participant: 'p-1', width: 640, height: 360, fps: 15, dropped: 0, codec: 'VP8' });
    expect(second.streams.find((s) => s.key === 'out-s')!.limited).toBe('bandwidth');
  });

  it('gives a stream that was missing from the last report no rate from its totals', () => {
    const memory = { at: 0, counters: new Map() };
    panelStats(sample(1000, 0, 100), memory, 10_000, context);
    const withoutVideo = sample(2000, 0, 150).filter((e) => e.id !== 'in-v');
    panelStats(withoutVideo, memory, 11_000, context);
    // The video's receiver comes back with 60 s of bytes after half a second.
    const back = sample(3000, 0, 200).map((e) => (e.id === 'in-v' ? { ...e, bytesReceived: 15_000_000 } : e));
    const rates = panelStats(back, memory, 11_500, context).streams.map((s) => [s.key, s.kbps]);
    expect(rates).toContainEqual(['in-v', 0]);
    expect(rates).toContainEqual(['in-a', 16]);
    const next = sample(4000, 0, 250).map((e) => (e.id === 'in-v' ? { ...e, bytesReceived: 15_125_000 } : e));
    expect(panelStats(next, memory, 12_000, context).streams.find((s) => s.key === 'in-v')!.kbps).toBe(2000);
  });

  it('writes the audio line with differences since the previous one', () => {
    const memory = new Map();
    audioLogLine(sample(1000, 0, 100), memory, 'visible');
    expect(audioLogLine(sample(2000, 2, 150), memory, 'hidden')).toBe(
      'audio out sent=50 | in ta received=50 lost=2 jitter=12ms concealed=10.0% buffer=100ms | rtt=38ms | visible=hidden',
    );
    expect(audioLogLine([], memory, 'visible')).toBeNull();
  });

  it('makes a remote video live on its second sample with frames and gone 1.5 s after the last', () => {
    const live = new VideoLiveness();
    const frames = (n: number) => new Map([['tv', n]]);
    expect(live.sample(frames(0), 0)).toEqual([]);
    expect(live.sample(frames(5), 500)).toEqual(['tv']);
    expect(live.sample(frames(9), 1000)).toEqual([]);
    expect(live.sample(frames(9), 2000)).toEqual([]);
    expect(live.sample(frames(9), 2500)).toEqual(['tv']);
    expect(live.isLive('tv')).toBe(false);
    expect(live.sample(frames(12), 3000)).toEqual(['tv']);
    const fresh = new VideoLiveness();
    expect(fresh.sample(frames(30), 0)).toEqual([]);
    expect(fresh.sample(frames(31), 500)).toEqual(['tv']);
  });
});

describe('call window layout', () => {
  const view = (change: Partial<CallView>): CallView => ({ ...initialView('c'), ...change });
  it.each([
    [null, 'direct', 'call.connecting'],
    [view({ status: 'reconnecting' }), 'direct', 'call.reconnecting'],
    [view({ status: 'ended' }), 'direct', 'call.ended'],
    [view({ status: 'connected' }), 'direct', 'call.ringing'],
    [view({ status: 'connected' }), 'channel', 'call.waiting'],
    [view({ status: 'connected', others: 2 }), 'channel', 'call.with'],
  ])('status of %j in a %s call', (v, kind, key) => expect(statusKey(v, kind)).toBe(key));

  it('puts a screen share on stage, pins a picked camera, and returns to the share on a second pick', () => {
    const v = view({
      remotes: [
        { id: 'a', camera: stream('ca'), screen: stream('sa') },
        { id: 'b', camera: stream('cb'), screen: null },
      ],
    });
    const tiles = tilesOf(v);
    expect(tiles.map((t) => t.key)).toEqual(['a-screen', 'a-camera', 'b-camera']);
    expect(stageTile(tiles, null)?.key).toBe('a-screen');
    const pinned = pick(tiles, null, 'b-camera');
    expect(stageTile(tiles, pinned)?.key).toBe('b-camera');
    expect(stageTile(tiles, pick(tiles, pinned, 'b-camera'))?.key).toBe('a-screen');
    expect(stageTile(tilesOf(view({ remotes: [{ id: 'b', camera: stream('cb'), screen: null }] })), 'gone')).toBeNull();
  });

  it('names the grid by its size and participants through the summary', () => {
    expect([1, 2, 3, 4, 5].map(gridClass)).toEqual(['n1', 'n2', 'n3', 'n4', 'n4']);
    const summary = { members: [{ user_id: 'u1', display_name: 'Teodor' }], call: { participants: [{ id: 'p1', user: 'u1' }, { id: 'p2', user: 'u9' }] } };
    expect([participantName(summary, 'p1'), participantName(summary, 'p2'), participantName(null, 'p1')]).toEqual(['Teodor', '…', '…']);
  });
});
