import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DemoBackend, readDemoOptions } from './demoBackend';

const demo = (search = '') => new DemoBackend(readDemoOptions(search));

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

/** Runs a demo call to its end, timers included. */
async function run(backend: DemoBackend, command: string, args?: Record<string, unknown>): Promise<{ ok: boolean; value?: unknown; error?: unknown }> {
  const settled = backend.call(command, args).then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );
  await vi.runAllTimersAsync();
  return settled;
}

describe('demo backend', () => {
  it.each([
    ['', 'welcome', false],
    ['?demo=chat', 'chat', true],
    ['?demo=nonsense', 'welcome', false],
  ])('query %j starts in %s', async (search, state, signedIn) => {
    const backend = demo(search);
    expect(backend.options.demo).toBe(state);
    expect((await run(backend, 'app_info')).value).toMatchObject({ enrolled: state !== 'welcome', signed_in: signedIn, platform: 'linux' });
  });

  it.each([
    ['vorlith://enroll/vre1.abc', true],
    ['vorlith://enroll/vre2.abc', false],
    ['https://example.org', false],
  ])('link %j valid %j', async (link, valid) => {
    expect((await run(demo(), 'inspect_enrollment_link', { link })).value).toMatchObject({ valid, expired: false });
  });

  it.each([
    ['ABCD-EFGH-JKLM', { ok: true }],
    ['aaaa-bcde-fghj', { ok: false, error: 'setup_code_mismatch' }],
    ['ABCD-EFGH-JKL', { ok: false, error: 'invalid_code' }],
  ])('setup_check of %j', async (code, outcome) => {
    expect(await run(demo(), 'setup_check', { address: '10.0.0.2', code })).toMatchObject(outcome);
  });

  it('enrolls into pending, or into setup after an owner was created', async () => {
    const plain = demo();
    const steps: unknown[] = [];
    plain.listen('enroll-progress', (s) => steps.push(s));
    expect((await run(plain, 'enroll', { link: 'x' })).value).toMatchObject({ enrolled: true, status: 'pending' });
    expect(steps).toEqual(['tunnel', 'key', 'attestation', 'certificate', 'done']);
    expect(await run(plain, 'connect')).toEqual({ ok: false, error: 'unreachable' });

    const owner = demo();
    await run(owner, 'setup_owner', { owner: {} });
    expect((await run(owner, 'enroll', { link: 'x' })).value).toMatchObject({ status: 'active' });
    expect((await run(owner, 'auth_state')).value).toMatchObject({ has_password: false, registration_open: true });
  });

  it('asks for an authenticator code in code mode and refuses all zeros', async () => {
    const backend = demo('?demo=signin&policy=password_totp');
    expect((await run(backend, 'sign_in', { password: 'x' })).value).toMatchObject({ step: 'totp' });
    expect(await run(backend, 'sign_in_totp', { code: '000000' })).toEqual({ ok: false, error: 'invalid_totp' });
    await run(backend, 'sign_in_totp', { code: '123456' });
    expect((await run(backend, 'app_info')).value).toMatchObject({ signed_in: true });
  });

  it('keeps the minimum of two keys', async () => {
    const backend = demo('?demo=chat');
    expect(await run(backend, 'remove_security_key', { id: 'k-1' })).toEqual({ ok: false, error: 'min_keys' });
    await run(backend, 'add_security_key', { name: 'Third', platform: false });
    expect(await run(backend, 'remove_security_key', { id: 'k-1' })).toEqual({ ok: true, value: null });
  });

  it('reacts, removes empty reactions and tells the listeners', async () => {
    const backend = demo('?demo=chat');
    const changed = vi.fn();
    backend.listen('messenger-changed', changed);
    const [, , liked] = (await run(backend, 'messages', { conversation: 'c1' })).value as { id: string }[];
    await run(backend, 'react', { conversation: 'c1', message: liked.id, emoji: '👍', on: false });
    const after = (await run(backend, 'messages', { conversation: 'c1' })).value as { id: string; reactions?: unknown[] }[];
    expect(after[2].reactions).toEqual([]);
    expect(changed).toHaveBeenCalledWith(null);
  });

  it('stops calling a listener once it unlistens', () => {
    const backend = demo();
    const handler = vi.fn();
    const off = backend.listen('x', handler);
    backend.emit('x', 1);
    off();
    backend.emit('x', 2);
    expect(handler.mock.calls).toEqual([[1]]);
  });
});
