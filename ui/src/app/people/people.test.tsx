import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render } from '@testing-library/react';
import { installFakeShell, type ShellAnswer, type ShellCall } from '../../test/fakeShell';
import { I18nProvider } from '../i18n/I18nProvider';
import { dicts } from '../i18n/tables';
import { ObjectUrlCache } from './objectUrlCache';
import { choosePresence, resetPresenceForTests, subscribePresence, presencePollMs, asPresence } from './presenceStore';
import { ownState } from './usePresence';
import { dotDiameter, PeerStatus, PresenceDot } from './PresenceDot';
import { UserAvatar } from './UserAvatar';
import { avatarCache } from './pictureCaches';

let shell: ReturnType<typeof installFakeShell> | null = null;
const start = (answer: (call: ShellCall) => ShellAnswer) => (shell = installFakeShell(answer));
const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

beforeEach(() => {
  vi.useFakeTimers();
  resetPresenceForTests();
  avatarCache.clear();
});
afterEach(() => {
  shell?.remove();
  shell = null;
  vi.useRealTimers();
});

const presence = { users: { u1: 'available', u2: 'dnd' }, mine: 'busy', in_call: false };

describe('presence store', () => {
  it('runs one timer for two subscribers and stops it with the last one', async () => {
    start((c) => (c.cmd === 'presence' ? { ok: true, value: presence } : { ok: true, value: null }));
    const first = subscribePresence();
    const second = subscribePresence();
    await flush();
    expect(shell!.named('presence')).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(presencePollMs));
    expect(shell!.named('presence')).toHaveLength(2);
    first();
    first();
    await act(() => vi.advanceTimersByTimeAsync(presencePollMs));
    expect(shell!.named('presence')).toHaveLength(3);
    second();
    await act(() => vi.advanceTimersByTimeAsync(presencePollMs * 3));
    expect(shell!.named('presence')).toHaveLength(3);
    const again = subscribePresence();
    await flush();
    expect(shell!.named('presence')).toHaveLength(4);
    again();
  });

  it('shows a choice at once and keeps it when the server refuses', async () => {
    start((c) => (c.cmd === 'set_presence' ? { ok: false, value: 'unreachable' } : { ok: true, value: presence }));
    const { container } = render(
      <I18nProvider lang="en" dicts={dicts}>
        <PeerStatus user="u2" />
      </I18nProvider>,
    );
    const failed = choosePresence('away').catch((e: unknown) => e);
    await flush();
    expect(await failed).toBe('unreachable');
    expect(shell!.named('presence')).toHaveLength(0);
    expect(container.textContent).toBe('');
  });

  it.each([
    [{ mine: 'invisible', in_call: true }, 'offline'],
    [{ mine: 'dnd', in_call: true }, 'in_call'],
    [{ mine: '', in_call: false }, 'available'],
    [{ mine: 'away', in_call: false }, 'away'],
  ])('own state of %j is %s', (over, state) => {
    expect(ownState({ users: {}, ...over })).toBe(state);
  });

  it.each([
    [null, null],
    [[], null],
    [{ users: { a: 'away', b: 7 }, mine: 3, in_call: 'yes' }, { users: { a: 'away' }, mine: '', in_call: false }],
  ])('keeps only the expected shape of %j', (value, expected) => {
    expect(asPresence(value)).toEqual(expected);
  });
});

describe('presence dot', () => {
  it.each([
    [24, 10],
    [28, 11],
    [32, 12],
    [10, 10],
    [40, 15],
  ])('at size %d is %d px', (size, d) => {
    expect(dotDiameter(size)).toBe(d);
    const { container } = render(<PresenceDot state="dnd" size={size} />);
    const dot = container.querySelector('.cl-dot.cl-dot-dnd') as HTMLElement;
    expect(dot.style.width).toBe(d + 'px');
    expect(dot.getAttribute('aria-hidden')).toBe('true');
  });
});

describe('picture cache', () => {
  const blob = (size: number) => new Blob([new Uint8Array(size)]);

  it('revokes the least recently used entries past the count, never one still held', async () => {
    vi.useRealTimers();
    const revoked = vi.spyOn(URL, 'revokeObjectURL');
    let n = 0;
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => 'blob:' + n++);
    const cache = new ObjectUrlCache({ entries: 2 });
    const held = cache.hold('a', async () => blob(1));
    expect(await held.url).toBe('blob:0');
    for (const key of ['b', 'c', 'd']) {
      const h = cache.hold(key, async () => blob(1));
      await h.url;
      h.release();
    }
    // a is held: b, then c made room.
    expect(revoked.mock.calls.map((c) => c[0])).toEqual(['blob:1', 'blob:2']);
    held.release();
    expect(revoked.mock.calls.map((c) => c[0])).toEqual(['blob:1', 'blob:2']);
    const e = cache.hold('e', async () => blob(1));
    await e.url;
    e.release();
    expect(revoked.mock.calls.map((c) => c[0])).toEqual(['blob:1', 'blob:2', 'blob:0']);
    expect(cache.size).toBe(2);
  });

  it('bounds the bytes, shares a pending request, and asks again after a failure', async () => {
    vi.useRealTimers();
    const revoked = vi.spyOn(URL, 'revokeObjectURL');
    vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => 'blob:' + (b as Blob).size);
    const cache = new ObjectUrlCache({ entries: 10, bytes: 100 });
    const load = vi.fn(async () => blob(60));
    const one = cache.hold('x', load);
    const two = cache.hold('x', load);
    expect(await one.url).toBe(await two.url);
    expect(load).toHaveBeenCalledTimes(1);
    one.release();
    two.release();
    const big = cache.hold('y', async () => blob(50));
    await big.url;
    expect(revoked).toHaveBeenCalledWith('blob:60');
    big.release();
    const failing = vi.fn(async (): Promise<Blob> => {
      throw 'no_preview';
    });
    await expect(cache.hold('z', failing).url).rejects.toBe('no_preview');
    await expect(cache.hold('z', failing).url).rejects.toBe('no_preview');
    expect(failing).toHaveBeenCalledTimes(2);
  });

  it('clears everything, revoking a shown URL only when its view lets go', async () => {
    vi.useRealTimers();
    const revoked = vi.spyOn(URL, 'revokeObjectURL');
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => 'blob:shown');
    const cache = new ObjectUrlCache({ entries: 5 });
    const shown = cache.hold('a', async () => blob(1));
    await shown.url;
    cache.clear();
    expect(revoked).not.toHaveBeenCalled();
    expect(cache.size).toBe(0);
    shown.release();
    expect(revoked).toHaveBeenCalledWith('blob:shown');
  });
});

describe('user avatar', () => {
  it('asks once per stamp, ignores a late picture of an older stamp, and asks nothing without a stamp', async () => {
    vi.useRealTimers();
    vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => 'blob:' + (b as Blob).type + '/' + (b as Blob).size);
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => undefined);
    const pending: Record<string, (v: unknown) => void> = {};
    start((c) => {
      if (c.cmd !== 'avatar') return { ok: true, value: null };
      return 'never';
    });
    // Byte answers travel over the byte route: answer them by hand.
    const fetchSpy = vi.spyOn(window, 'fetch').mockImplementation((_input, init) => {
      const args = JSON.parse(String(init?.body)) as { at: string };
      return new Promise((resolve) => {
        pending[args.at] = (size) => resolve(new Response(new Uint8Array(size as number), { headers: { 'content-type': 'application/octet-stream' } }));
      });
    });
    const { container, rerender } = render(<UserAvatar user="u1" at="t1" name="Mira Ölund" />);
    rerender(<UserAvatar user="u1" at="t1" name="Mira Ölund" />);
    expect(fetchSpy).toHaveBeenCalledTimes(1);
    rerender(<UserAvatar user="u1" at="t2" name="Mira Ölund" />);
    expect(fetchSpy).toHaveBeenCalledTimes(2);
    await act(async () => pending.t1(3));
    expect(container.querySelector('img')).toBeNull();
    expect(container.textContent).toBe('MÖ');
    await act(async () => pending.t2(4));
    expect(container.querySelector('img')?.getAttribute('src')).toBe('blob:image/png/4');
    rerender(<UserAvatar user="u2" at={null} name="Teodor" presence="away" />);
    expect(fetchSpy).toHaveBeenCalledTimes(2);
    expect(container.querySelector('.cl-avatar-dot .cl-dot-away')).not.toBeNull();
  });
});
