// The shell's end of the native channel for tests: records every call and
// answers through the page's receiver, as the real shell does. The three
// event commands behave as the shell's: listen gives an id, unlisten ends
// that registration, and a page may emit only "call-state".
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
  window.vorlithPost = (text: string) => {
    const call = JSON.parse(text) as ShellCall;
    calls.push(call);
    const reply = eventCommand(call) ?? answer(call);
    if (reply !== 'never') {
      const r = reply;
      queueMicrotask(() => window.vorlithReceive!.reply(call.id, r.ok, r.value));
    }
  };
  return {
    calls,
    named: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    /** Delivers an event to every page handler registered for it, as the program's own events arrive. */
    emit: deliver,
    remove() {
      delete window.vorlithPost;
    },
  };
}
