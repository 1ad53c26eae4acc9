// A stand-in for the native shell's channel, installed before the page's own
// scripts: it answers commands from a table, records every call, and lets the
// test deliver events the way the shell pushes them.

/**
 * `answers` maps a command to `{ value }` or `{ error }`; a command not listed
 * answers null. Commands named in `forward` go to the test through the
 * page's `__relay` binding (which answers `{ value }` or `{ error }`). The
 * page's `window.__bridge` holds the record.
 */
export async function installBridge(page, answers, forward = []) {
  await page.addInitScript(({ table, forwarded }) => {
    const calls = [];
    const handlers = new Map();
    let nextListen = 1;
    const reply = (id, ok, value) => queueMicrotask(() => window.vorlithReceive?.reply(id, ok, value));
    window.__bridge = {
      calls,
      named: (cmd) => calls.filter((c) => c.cmd === cmd),
      emit(event, payload) {
        for (const handler of handlers.get(event) ?? []) window.vorlithReceive?.event(handler, { event, payload });
      },
    };
    window.vorlithPost = (text) => {
      const { id, cmd, args } = JSON.parse(text);
      calls.push({ cmd, args, at: Math.round(performance.now()) });
      if (cmd === 'plugin:event|listen') {
        handlers.set(args.event, [...(handlers.get(args.event) ?? []), args.handler]);
        return reply(id, true, nextListen++);
      }
      if (forwarded.includes(cmd)) {
        window.__relay(cmd, args).then(
          (answer) => ('error' in answer ? reply(id, false, answer.error) : reply(id, true, answer.value ?? null)),
          (e) => reply(id, false, String(e)),
        );
        return;
      }
      const answer = table[cmd];
      if (answer && 'error' in answer) return reply(id, false, answer.error);
      reply(id, true, answer ? answer.value : null);
    };
    // A JSON call over the byte route, for a command the test answers, gets
    // its answer as the shell's response; any other request goes on.
    const routePrefix = '/.vorlith/invoke/';
    const realFetch = window.fetch;
    window.fetch = async (input, init) => {
      const url = new URL(String(input), location.href);
      const cmd = decodeURIComponent(url.pathname.slice(routePrefix.length));
      const json = new Headers(init?.headers).get('content-type')?.startsWith('application/json');
      if (!url.pathname.startsWith(routePrefix) || !json || !(cmd in table || forwarded.includes(cmd))) return realFetch(input, init);
      const args = JSON.parse(String(init.body));
      calls.push({ cmd, args, at: Math.round(performance.now()) });
      const answer = forwarded.includes(cmd) ? await window.__relay(cmd, args).catch((e) => ({ error: String(e) })) : table[cmd];
      if ('error' in answer) return new Response(answer.error, { status: 400 });
      return Response.json(answer.value ?? null);
    };
  }, { table: answers, forwarded: forward });
}

/** A signed-in desktop's status, for pages that ask for it before anything else. */
export const signedInStatus = {
  version: '0.2.40',
  platform: 'linux',
  enrolled: true,
  status: 'active',
  server_name: 'Harbourline',
  server_host: 'msg.harbourline.example',
  user: 'ines.marlow',
  device_name: 'ines-thinkpad',
  verification_code: null,
  key_protection: 'tpm-attested',
  connected: true,
  signed_in: true,
};
