import { byteRoute } from '../app/bridge/channel';

// The shell's end of the native channel for tests: records every call and
// answers through the page's receiver, as the real shell does, or as the
// response of a JSON call over the byte route. The three event commands
// behave as the shell's: listen gives an id, unlisten ends that
// registration, and a page may emit only "call-state".
export interface ShellCall {
  id: number;
  cmd: string;
  args: Record<string, unknown> | null;
}

export type ShellAnswer = { ok: boolean; value: unknown } | 'never';

interface Registration {
  eventId: number;
  event: string;
  handler: number;
}

export function installFakeShell(answer: (call: ShellCall) => ShellAnswer = () => ({ ok: true, value: null })) {
  const calls: ShellCall[] = [];
  let registrations: Registration[] = [];
  let nextEventId = 1;
  const deliver = (event: string, payload: unknown) => {
    for (const r of registrations.filter((r) => r.event === event)) {
      window.vorlithReceive!.event(r.handler, { event, payload });
    }
  };
  const eventCommand = (call: ShellCall): ShellAnswer | undefined => {
    const args = (call.args ?? {}) as Record<string, unknown>;
    const event = String(args.event ?? '');
    switch (call.cmd) {
      case 'plugin:event|listen': {
        const eventId = nextEventId++;
        registrations.push({ eventId, event, handler: args.handler as number });
        return { ok: true, value: eventId };
      }
      case 'plugin:event|unlisten':
        registrations = registrations.filter((r) => r.eventId !== args.eventId);
        return { ok: true, value: null };
      case 'plugin:event|emit':
        if (event !== 'call-state') return { ok: false, value: `event not allowed from a page: ${event}` };
        queueMicrotask(() => deliver(event, args.payload ?? null));
        return { ok: true, value: null };
      default:
        return undefined;
    }
  };
  // Calls that came over the byte route, by id, until answered.
  const routed = new Map<number, (ok: boolean, value: unknown) => void>();
  const reply = (id: number, ok: boolean, value: unknown) => {
    const respond = routed.get(id);
    routed.delete(id);
    if (respond) respond(ok, value);
    else window.vorlithReceive!.reply(id, ok, value);
  };
  window.vorlithPost = (text: string) => {
    const call = JSON.parse(text) as ShellCall;
    calls.push(call);
    const answered = eventCommand(call) ?? answer(call);
    if (answered !== 'never') queueMicrotask(() => reply(call.id, answered.ok, answered.value));
  };
  let nextRouted = -1;
  const realFetch = globalThis.fetch;
  globalThis.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    const type = new Headers(init?.headers).get('content-type') ?? '';
    if (!url.startsWith(byteRoute) || !type.startsWith('application/json')) return realFetch(input, init);
    const call: ShellCall = { id: nextRouted--, cmd: decodeURIComponent(url.slice(byteRoute.length)), args: JSON.parse(String(init?.body)) };
    calls.push(call);
    return new Promise<Response>((resolve) => {
      // The shell's answer: the JSON value, or the error text with a failing status.
      routed.set(call.id, (ok, value) =>
        Promise.resolve(value).then(
          (v) => resolve(ok ? Response.json(v ?? null) : new Response(String(v), { status: 400 })),
          (e) => resolve(new Response(String(e), { status: 400 })),
        ),
      );
      const answered = answer(call);
      if (answered !== 'never') queueMicrotask(() => reply(call.id, answered.ok, answered.value));
    });
  };
  return {
    calls,
    named: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    /** Answers a call the test held ('never'), whichever way it came. */
    reply,
    /** Delivers an event to every page handler registered for it, as the program's own events arrive. */
    emit: deliver,
    remove() {
      delete window.vorlithPost;
      globalThis.fetch = realFetch;
    },
  };
}
