const screenSuffix = '.screen';

/**
 * The relay names each remote stream after its participant: "<pid>" carries
 * voice and camera, "<pid>.screen" the shared screen.
 */
export function parseStreamId(id: string): { participant: string; screen: boolean } {
  if (id.endsWith(screenSuffix) && id.length > screenSuffix.length) return { participant: id.slice(0, -screenSuffix.length), screen: true };
  return { participant: id, screen: false };
}
