export interface IncomingRoute {
  conversation: string;
  from: string;
  kind: string;
  title: string;
}

export interface CallRoute {
  conversation: string;
  title: string;
  kind: string;
  video: boolean;
}

function paramsAfter(hash: string, prefix: string): URLSearchParams | null {
  if (!hash.startsWith(prefix)) return null;
  let rest = hash.slice(prefix.length);
  if (rest.startsWith('&')) rest = rest.slice(1);
  return new URLSearchParams(rest);
}

export function parseIncomingRoute(hash: string): IncomingRoute | null {
  const q = paramsAfter(hash, '#incoming');
  const conversation = q?.get('c');
  if (!q || !conversation) return null;
  return { conversation, from: q.get('f') ?? '', kind: q.get('k') || 'direct', title: q.get('t') ?? '' };
}

export function parseCallRoute(hash: string): CallRoute | null {
  const q = paramsAfter(hash, '#call');
  const conversation = q?.get('c');
  if (!q || !conversation) return null;
  return { conversation, title: q.get('t') ?? '', kind: q.get('k') || 'direct', video: q.get('v') === '1' };
}
