// The shell's end of the native channel for tests: records every call and
// answers through the page's receiver, as the real shell will.
export interface ShellCall {
  id: number;
  cmd: string;
  args: Record<string, unknown> | null;
}

export type ShellAnswer = { ok: boolean; value: unknown } | 'never';

export function installFakeShell(answer: (call: ShellCall) => ShellAnswer = () => ({ ok: true, value: null })) {
  const calls: ShellCall[] = [];
  const handlers = new Map<string, number[]>();
  let nextEventId = 1;
  window.vorlithPost = (text: string) => {
    const call = JSON.parse(text) as ShellCall;
    calls.push(call);
    let reply: ShellAnswer;
    if (call.cmd === 'plugin:event|listen') {
      const { event, handler } = call.args as { event: string; handler: number };
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      reply = { ok: true, value: nextEventId++ };
    } else {
      reply = answer(call);
    }
    if (reply !== 'never') {
      const r = reply;
      queueMicrotask(() => window.vorlithReceive!.reply(call.id, r.ok, r.value));
    }
  };
  return {
    calls,
    named: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    /** Delivers an event to every page handler registered for it. */
    emit(event: string, payload: unknown) {
      for (const h of handlers.get(event) ?? []) window.vorlithReceive!.event(h, { event, payload });
    },
    remove() {
      delete window.vorlithPost;
    },
  };
}
