// The native shell serves the page only under this origin. Without a bridge
// anywhere else (a browser, the development server) the demo answers; on this
// origin a missing bridge is a broken program, never a reason to fake one.
export const appOrigin = 'https://app.vorlith.invalid';

export type Backend = 'native' | 'demo' | 'missing';

export function chooseBackend(bridgePresent: boolean, origin: string): Backend {
  if (bridgePresent) return 'native';
  return origin === appOrigin ? 'missing' : 'demo';
}

/** Error string of every command sent while the bridge is missing on the app origin. */
export const noBridgeError = 'no_bridge';
