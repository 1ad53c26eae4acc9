const afterRelayMs = 700;
const limitMs = 8000;

/**
 * Waits until this side's candidates are gathered: complete, or 700 ms after
 * the first relay candidate (the relay is all a relay-only call needs), or 8 s.
 */
export function waitForGathering(pc: RTCPeerConnection): Promise<void> {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    let relayTimer: ReturnType<typeof setTimeout> | null = null;
    const done = () => {
      clearTimeout(limit);
      if (relayTimer) clearTimeout(relayTimer);
      pc.removeEventListener('icegatheringstatechange', onState);
      pc.removeEventListener('icecandidate', onCandidate);
      resolve();
    };
    const onState = () => pc.iceGatheringState === 'complete' && done();
    const onCandidate = (event: RTCPeerConnectionIceEvent) => {
      if (!relayTimer && event.candidate?.candidate.includes(' typ relay')) relayTimer = setTimeout(done, afterRelayMs);
    };
    const limit = setTimeout(done, limitMs);
    pc.addEventListener('icegatheringstatechange', onState);
    pc.addEventListener('icecandidate', onCandidate);
  });
}

/** How many relay and host candidates an SDP offers. */
export function countCandidates(sdp: string): { relays: number; hosts: number } {
  return { relays: sdp.split('typ relay').length - 1, hosts: sdp.split('typ host').length - 1 };
}

/** The codec the first video section of an SDP settled on, e.g. "VP8"; null without video. */
export function negotiatedVideoCodec(sdp: string): string | null {
  const sections = sdp.split(/\r?\nm=/).slice(1);
  for (const section of sections) {
    if (!section.startsWith('video ')) continue;
    const firstPayload = section.split(/\r?\n/)[0].split(' ')[3];
    if (firstPayload === undefined) return null;
    const rtpmap = section.match(new RegExp(`a=rtpmap:${firstPayload} ([^/\\s]+)`));
    return rtpmap ? rtpmap[1] : null;
  }
  return null;
}
