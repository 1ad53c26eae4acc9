// The page's end of the channel to the native shell. The shell supplies the
// other end over the DevTools protocol:
//
//   calls    the page binding `vorlithPost(text)` (Runtime.addBinding); text is
//            JSON {id, cmd, args}, args an object or null.
//   answers  Runtime.evaluate of `vorlithReceive.reply(id, ok, value)`: value is
//            the JSON answer, or the error string when ok is false.
//   events   Runtime.evaluate of `vorlithReceive.event(handler, {event, payload})`
//            for each handler registered with "plugin:event|listen".
//   bytes    POST to /.vorlith/invoke/<command> on the app origin (Fetch domain)
//            for raw request bodies (application/octet-stream, headers such as
//            "x-name" kept), for commands that answer bytes and for those whose
//            answers can be long (JSON body with the arguments); 2xx answers
//            JSON (application/json) or the bytes, any other status the error
//            string as text.
//
// The page trusts nothing it receives beyond this shape: replies to calls it
// is not waiting for and events for handlers it never registered are dropped.

import { AnswerBytes } from './answerBytes';

export interface EventMessage {
  event?: string;
  payload: unknown;
}

export interface InvokeOptions {
  headers?: Record<string, string>;
  /** A JSON answer over the byte route given as its bytes (UTF-8 text, `AnswerBytes`) unread, for a caller that reads them itself. */
  jsonBytes?: boolean;
}

export type InvokeArgs = Record<string, unknown> | Uint8Array | undefined;

export interface NativeChannel {
  invoke(command: string, args?: InvokeArgs, options?: InvokeOptions): Promise<unknown>;
  transformCallback(fn: (message: EventMessage) => void): number;
}

/** Route on the app origin that carries raw bodies and byte answers. */
export const byteRoute = '/.vorlith/invoke/';

/** Commands whose answer is raw bytes rather than JSON. */
export const byteAnswerCommands: ReadonlySet<string> = new Set(['avatar', 'file_preview']);

/**
 * Commands whose JSON answers can be long (a conversation's messages), read
 * from a response body by the JSON parser. Through the binding, an answer is
 * an argument of a protocol call, which the page's inspector compiles as
 * script source, and V8 keeps compiled sources through several collections:
 * after a burst of 10 000-message answers the page held hundreds of MB.
 */
export const longAnswerCommands: ReadonlySet<string> = new Set(['messages']);

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

export interface ShellReceiver {
  reply(id: number, ok: boolean, value: unknown): void;
  event(handler: number, message: EventMessage): void;
}

declare global {
  interface Window {
    vorlithPost?: (text: string) => void;
    vorlithReceive?: ShellReceiver;
    vorDemoEmit?: (event: string, payload?: unknown) => void;
  }
}

let nextCall = 1;
let nextHandler = 1;
const pending = new Map<number, Pending>();
const handlers = new Map<number, (message: EventMessage) => void>();

// The shell may only address calls that are still waiting and handlers that
// exist; anything else it sends is dropped rather than trusted.
const receiver: ShellReceiver = {
  reply(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(typeof value === 'string' ? value : 'internal');
  },
  event(handler, message) {
    const fn = handlers.get(handler);
    if (!fn || message === null || typeof message !== 'object') return;
    try {
      fn(message);
    } catch (error) {
      console.error('Vorlith event handler failed', error);
    }
  },
};

function installReceiver(): void {
  if (window.vorlithReceive !== receiver) {
    Object.defineProperty(window, 'vorlithReceive', { value: receiver, configurable: true, writable: false });
  }
}

/**
 * The last long answer read as bytes, per command, with the digest the shell gave of all of it but its last byte.
 * The next call of the command with the same arguments offers it back, and an answer that begins with those
 * bytes (a conversation's messages with one appended) comes as its rest: receiving a long answer again costs
 * the page's thread about 10 ms per MB.
 */
interface HeldAnswer {
  args: string;
  bytes: AnswerBytes;
  digest: string;
}
const heldAnswers = new Map<string, HeldAnswer>();

/** Drops the long answers held for the next call: nothing read for a session outlives it. */
export function forgetHeldAnswers(): void {
  heldAnswers.clear();
}

/** The answer's bytes: the held answer's but its last byte and the rest received, when the shell sent only the rest. */
function readLongAnswer(command: string, args: string, held: HeldAnswer | undefined, response: Response, received: Uint8Array): AnswerBytes {
  heldAnswers.delete(command);
  const continues = response.headers.get('x-vorlith-continues');
  let answer: AnswerBytes;
  if (continues === null) answer = AnswerBytes.of(received);
  else if (held !== undefined && continues === String(held.bytes.length - 1) && received.length > 0) answer = held.bytes.continuedBy(received);
  else throw 'internal';
  const digest = response.headers.get('x-vorlith-digest');
  if (digest !== null && answer.length > 0) heldAnswers.set(command, { args, bytes: answer, digest });
  return answer;
}

async function invokeOverRoute(command: string, body: BodyInit, headers: Record<string, string>, jsonBytes = false): Promise<unknown> {
  const args = jsonBytes && typeof body === 'string' ? body : null;
  const held = args === null ? undefined : heldAnswers.get(command);
  const offered = held?.args === args ? held : undefined;
  if (offered) headers = { ...headers, 'x-vorlith-known': `${offered.bytes.length - 1} ${offered.digest}` };
  let response: Response;
  try {
    response = await fetch(byteRoute + encodeURIComponent(command), { method: 'POST', body, headers });
  } catch (error) {
    throw error instanceof Error ? error.message : 'internal';
  }
  if (!response.ok) throw (await response.text()) || 'internal';
  const type = response.headers.get('content-type') ?? '';
  if (type.startsWith('application/json') && !jsonBytes) return response.json();
  const received = new Uint8Array(await response.arrayBuffer());
  return args === null ? received : readLongAnswer(command, args, offered, response, received);
}

function makeShellChannel(post: (text: string) => void): NativeChannel {
  installReceiver();
  return {
    invoke(command, args, options) {
      const headers = { ...(options?.headers ?? {}) };
      if (args instanceof Uint8Array) {
        return invokeOverRoute(command, args as unknown as BodyInit, { ...headers, 'content-type': 'application/octet-stream' });
      }
      if (byteAnswerCommands.has(command) || longAnswerCommands.has(command)) {
        return invokeOverRoute(command, JSON.stringify(args ?? {}), { ...headers, 'content-type': 'application/json' }, options?.jsonBytes);
      }
      return new Promise((resolve, reject) => {
        const id = nextCall++;
        pending.set(id, { resolve, reject });
        try {
          post(JSON.stringify({ id, cmd: command, args: args ?? null }));
        } catch (error) {
          pending.delete(id);
          reject(error instanceof Error ? error.message : 'internal');
        }
      });
    },
    transformCallback(fn) {
      const id = nextHandler++;
      handlers.set(id, fn);
      return id;
    },
  };
}

let cached: { post: (text: string) => void; channel: NativeChannel } | null = null;

/** The shell's channel, or null when this window has none. Looked up on every call. */
export function nativeBridge(): NativeChannel | null {
  const post = typeof window === 'undefined' ? undefined : window.vorlithPost;
  if (typeof post !== 'function') return null;
  if (cached?.post !== post) cached = { post, channel: makeShellChannel((text) => post.call(window, text)) };
  return cached.channel;
}
