import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NativeApi, errorCode } from './nativeApi';
import { byteRoute, forgetHeldAnswers } from './channel';
import { AnswerBytes } from './answerBytes';
import { appOrigin, chooseBackend } from './origin';

interface Sent {
  id: number;
  cmd: string;
  args: unknown;
}

/** The shell's end of the channel: records calls, answers them through the page's receiver. */
function fakeShell(answer: (call: Sent) => { ok: boolean; value: unknown } | 'never' = () => ({ ok: true, value: null })) {
  const sent: Sent[] = [];
  window.vorlithPost = (text: string) => {
    const call = JSON.parse(text) as Sent;
    sent.push(call);
    const reply = answer(call);
    if (reply !== 'never') queueMicrotask(() => window.vorlithReceive!.reply(call.id, reply.ok, reply.value));
  };
  return sent;
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  delete window.vorlithPost;
  vi.unstubAllGlobals();
});

describe('backend choice', () => {
  it.each([
    [true, appOrigin, 'native'],
    [true, 'http://127.0.0.1:5173', 'native'],
    [false, 'http://127.0.0.1:5173', 'demo'],
    [false, appOrigin, 'missing'],
  ])('bridge %j on %s', (bridge, origin, expected) => {
    expect(chooseBackend(bridge, origin)).toBe(expected);
  });
});

describe('commands over the shell channel', () => {
  let sent: Sent[];
  beforeEach(() => {
    sent = fakeShell();
  });

  it.each([
    ['send without expiry', () => NativeApi.send('c1', 'hi'), 'send_message', { conversation: 'c1', body: 'hi', expiresIn: null }],
    ['openAdmin without a code', () => NativeApi.openAdmin(), 'open_admin', { code: null }],
    ['callFullscreen toggles', () => NativeApi.callFullscreen(), 'call_fullscreen', { on: null }],
    ['verifyAccount with the password alone', () => NativeApi.verifyAccount('pw'), 'verify_account', { password: 'pw', code: null }],
    ['changePassword', () => NativeApi.changePassword('n3w'), 'change_password', { new: 'n3w' }],
    ['appInfo sends no arguments', () => NativeApi.appInfo(), 'app_info', null],
  ])('%s', async (_name, call, cmd, args) => {
    await call();
    expect(sent.at(-1)).toMatchObject({ cmd, args });
  });

  it('passes answers and error strings through unchanged', async () => {
    sent = fakeShell((c) => (c.cmd === 'me' ? { ok: true, value: { user_id: 'u1' } } : { ok: false, value: 'not_signed_in' }));
    await expect(NativeApi.me()).resolves.toEqual({ user_id: 'u1' });
    await expect(NativeApi.conversations()).rejects.toBe('not_signed_in');
  });

  it('merges the native preferences over the defaults', async () => {
    sent = fakeShell(() => ({ ok: true, value: { theme: 'midnight', extra: 1 } }));
    const prefs = await NativeApi.getPrefs();
    expect(prefs).toMatchObject({ theme: 'midnight', sounds: true, extra: 1 });
  });

  it('swallows the failures of keyPin, keyCancel, unstage and emit', async () => {
    sent = fakeShell(() => ({ ok: false, value: 'boom' }));
    await expect(NativeApi.keyPin('1234')).resolves.toBeUndefined();
    await expect(NativeApi.keyCancel()).resolves.toBeUndefined();
    await expect(NativeApi.unstage('s1')).resolves.toBeUndefined();
    await expect(NativeApi.emit('call-state', { a: 1 })).resolves.toBeUndefined();
    expect(sent.map((s) => s.cmd)).toEqual(['key_pin', 'key_cancel', 'unstage', 'plugin:event|emit']);
  });

  it('ignores replies to calls that are not waiting', async () => {
    window.vorlithReceive!.reply(987654, true, 'forged');
    await expect(NativeApi.me()).resolves.toBeNull();
  });
});

describe('events over the shell channel', () => {
  it('hands the payload alone to the handler and unlistens with the event id', async () => {
    const sent = fakeShell((c) => (c.cmd === 'plugin:event|listen' ? { ok: true, value: 41 } : { ok: true, value: null }));
    const got: unknown[] = [];
    const off = NativeApi.listen('connection', (p) => got.push(p));
    const registration = sent[0].args as { event: string; target: unknown; handler: number };
    expect(registration).toMatchObject({ event: 'connection', target: { kind: 'Any' } });
    await flush();
    window.vorlithReceive!.event(registration.handler, { event: 'connection', payload: 'online' });
    expect(got).toEqual(['online']);
    off();
    expect(sent.at(-1)).toMatchObject({ cmd: 'plugin:event|unlisten', args: { event: 'connection', eventId: 41 } });
    window.vorlithReceive!.event(registration.handler, { payload: 'late' });
    expect(got).toEqual(['online']);
  });

  it('releases a registration whose id arrives after unlisten', async () => {
    let release: (() => void) | null = null;
    const sent = fakeShell((c) => {
      if (c.cmd !== 'plugin:event|listen') return { ok: true, value: null };
      release = () => window.vorlithReceive!.reply(c.id, true, 7);
      return 'never';
    });
    const off = NativeApi.listen('update', () => undefined);
    off();
    expect(sent.map((s) => s.cmd)).toEqual(['plugin:event|listen']);
    release!();
    await flush();
    expect(sent.at(-1)).toMatchObject({ cmd: 'plugin:event|unlisten', args: { eventId: 7 } });
  });

  it('never runs the handler when the registration fails', async () => {
    fakeShell(() => ({ ok: false, value: 'forbidden' }));
    const handler = vi.fn();
    const off = NativeApi.listen('x', handler);
    await Promise.resolve();
    expect(() => off()).not.toThrow();
    expect(handler).not.toHaveBeenCalled();
  });
});

describe('raw bodies over the app route', () => {
  it('sends clipboard bytes with the name percent-encoded and reads JSON back', async () => {
    fakeShell();
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ id: 's1' }), { headers: { 'content-type': 'application/json' } }));
    vi.stubGlobal('fetch', fetchMock);
    const blob = new Blob([new Uint8Array([1, 2, 3])], { type: 'image/png' });
    await expect(NativeApi.stageClipboard(blob, 'my shot.png')).resolves.toEqual({ id: 's1' });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe(byteRoute + 'stage_clipboard');
    expect((init.headers as Record<string, string>)['x-name']).toBe('my%20shot.png');
    expect(Array.from(init.body as Uint8Array)).toEqual([1, 2, 3]);
  });

  it('reads byte answers as bytes and failures as the error string', async () => {
    fakeShell();
    const fetchMock = vi
      .fn()
      .mockResolvedValueOnce(new Response(new Uint8Array([137, 80]), { headers: { 'content-type': 'image/png' } }))
      .mockResolvedValueOnce(new Response('not_found', { status: 404 }));
    vi.stubGlobal('fetch', fetchMock);
    await expect(NativeApi.avatar('u1', 't')).resolves.toEqual(new Uint8Array([137, 80]));
    await expect(NativeApi.filePreview('c1', 'm1')).rejects.toBe('not_found');
  });
});

describe('long answers over the app route', () => {
  it('asks for messages with the arguments as JSON, never through the binding, and gives the answer’s bytes unread or the error string', async () => {
    const sent = fakeShell();
    const answer = [{ id: 'm1', body: 'hello' }];
    const fetchMock = vi
      .fn()
      .mockResolvedValueOnce(Response.json(answer))
      .mockResolvedValueOnce(new Response('unknown_conversation', { status: 400 }));
    vi.stubGlobal('fetch', fetchMock);
    const bytes = await NativeApi.messages('c 1');
    expect(bytes).toBeInstanceOf(AnswerBytes);
    expect(JSON.parse(bytes.text())).toEqual(answer);
    await expect(NativeApi.messages('c2')).rejects.toBe('unknown_conversation');
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe(byteRoute + 'messages');
    expect((init.headers as Record<string, string>)['content-type']).toBe('application/json');
    expect(JSON.parse(init.body as string)).toEqual({ conversation: 'c 1' });
    expect(sent).toEqual([]);
  });
});

describe('long answers sent as the rest of the last one', () => {
  const headersOf = (call: unknown[]) => (call[1] as RequestInit).headers as Record<string, string>;
  const long = (value: unknown, headers: Record<string, string>) => new Response(JSON.stringify(value), { headers: { 'content-type': 'application/json', ...headers } });
  afterEach(forgetHeldAnswers);

  it('offers the held answer for the same arguments only, and rebuilds an answer sent as its rest', async () => {
    fakeShell();
    const fetchMock = vi
      .fn()
      .mockResolvedValueOnce(long([{ id: 'a' }], { 'x-vorlith-digest': 'd1' }))
      .mockResolvedValueOnce(new Response(',{"id":"b"}]', { headers: { 'content-type': 'application/json', 'x-vorlith-continues': '11', 'x-vorlith-digest': 'd2' } }))
      .mockResolvedValueOnce(long([], {}))
      .mockResolvedValueOnce(long([{ id: 'a' }], {}));
    vi.stubGlobal('fetch', fetchMock);
    const first = await NativeApi.messages('c1');
    expect(first.text()).toBe('[{"id":"a"}]');
    const second = await NativeApi.messages('c1');
    expect(second.text()).toBe('[{"id":"a"},{"id":"b"}]');
    expect(second.restAfter(first)).not.toBeNull();
    await NativeApi.messages('c2');
    await NativeApi.messages('c1');
    const offers = fetchMock.mock.calls.map((call) => headersOf(call)['x-vorlith-known']);
    // The second offers the first; the third is another conversation's; the fourth's held answer was replaced by the third.
    expect(offers).toEqual([undefined, '11 d1', undefined, undefined]);
  });

  it('refuses a rest that does not follow what it offered, then offers nothing', async () => {
    fakeShell();
    const rest = () => new Response(']', { headers: { 'content-type': 'application/json', 'x-vorlith-continues': '3', 'x-vorlith-digest': 'd' } });
    const fetchMock = vi.fn().mockResolvedValueOnce(long([{ id: 'a' }], { 'x-vorlith-digest': 'd1' })).mockResolvedValueOnce(rest()).mockResolvedValueOnce(rest());
    vi.stubGlobal('fetch', fetchMock);
    await NativeApi.messages('c1');
    await expect(NativeApi.messages('c1')).rejects.toBe('internal');
    await expect(NativeApi.messages('c1')).rejects.toBe('internal');
    expect(headersOf(fetchMock.mock.calls[2])['x-vorlith-known']).toBeUndefined();
  });

  it('holds nothing after sign-out', async () => {
    fakeShell();
    const fetchMock = vi.fn(async () => long([{ id: 'a' }], { 'x-vorlith-digest': 'd1' }));
    vi.stubGlobal('fetch', fetchMock);
    await NativeApi.messages('c1');
    forgetHeldAnswers();
    await NativeApi.messages('c1');
    expect(headersOf(fetchMock.mock.calls[1])['x-vorlith-known']).toBeUndefined();
  });
});

describe('errorCode', () => {
  it.each([
    ['key_cancelled', 'key_cancelled'],
    [new Error('boom'), 'boom'],
    [{ code: 1 }, 'internal'],
    [undefined, 'internal'],
  ])('%j', (value, expected) => {
    expect(errorCode(value)).toBe(expected);
  });
});
