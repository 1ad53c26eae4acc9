import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render } from '@testing-library/react';
import { installFakeShell, type ShellCall } from '../../test/fakeShell';
import { policyRetryMs, useIdleLock } from './useIdleLock';

function Lock({ enabled, onLocked }: { enabled: boolean; onLocked: (m: number) => void }) {
  useIdleLock(enabled, onLocked);
  return null;
}

const minute = 60000;
let shell: ReturnType<typeof installFakeShell>;
let policy: (call: ShellCall) => { ok: boolean; value: unknown };

beforeEach(() => {
  vi.useFakeTimers();
  policy = () => ({ ok: true, value: { idle_lock_minutes: 5 } });
  shell = installFakeShell((call) => (call.cmd === 'org_policies' ? policy(call) : { ok: true, value: null }));
});
afterEach(() => {
  shell.remove();
  vi.useRealTimers();
});

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

describe('idle lock', () => {
  it('never locks when the policy says 0', async () => {
    policy = () => ({ ok: true, value: { idle_lock_minutes: 0 } });
    const onLocked = vi.fn();
    render(<Lock enabled onLocked={onLocked} />);
    await advance(120 * minute);
    expect(shell.named('sign_out')).toHaveLength(0);
    expect(onLocked).not.toHaveBeenCalled();
  });

  it('signs out at the first tick at or after the period and reports the minutes once', async () => {
    const onLocked = vi.fn();
    render(<Lock enabled onLocked={onLocked} />);
    await advance(5 * minute - 1);
    expect(shell.named('sign_out')).toHaveLength(0);
    await advance(1);
    expect(shell.named('sign_out')).toHaveLength(1);
    expect(onLocked).toHaveBeenCalledWith(5);
    await advance(10 * minute);
    expect(shell.named('sign_out')).toHaveLength(1);
  });

  it('still locks when the sign-out fails', async () => {
    shell.remove();
    shell = installFakeShell((call) => (call.cmd === 'org_policies' ? policy(call) : { ok: false, value: 'not_connected' }));
    const onLocked = vi.fn();
    render(<Lock enabled onLocked={onLocked} />);
    await advance(5 * minute);
    expect(onLocked).toHaveBeenCalledWith(5);
  });

  it('counts key presses always and pointer movement at most every 10 s', async () => {
    const onLocked = vi.fn();
    render(<Lock enabled onLocked={onLocked} />);
    for (let t = 0; t < 20 * minute; t += 5000) {
      fireEvent.pointerMove(window);
      await advance(5000);
    }
    expect(onLocked).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: 'a' });
    await advance(4 * minute);
    fireEvent.keyDown(window, { key: 'a' });
    await advance(4 * minute);
    expect(onLocked).not.toHaveBeenCalled();
  });

  it('ignores a movement 5 s after one that counted', async () => {
    const onLocked = vi.fn();
    render(<Lock enabled onLocked={onLocked} />);
    await advance(298000);
    fireEvent.pointerMove(window);
    await advance(5000);
    fireEvent.pointerMove(window);
    // Locked at the tick of 600 s only if the second movement did not count.
    await advance(600000 - 303000);
    expect(onLocked).toHaveBeenCalledWith(5);
  });

  it('a running call in another window keeps it unlocked; the closing null does not', async () => {
    const onLocked = vi.fn();
    render(<Lock enabled onLocked={onLocked} />);
    await advance(0);
    for (let s = 0; s < 10 * 60; s++) {
      shell.emit('call-state', { status: 'connected' });
      await advance(1000);
    }
    expect(onLocked).not.toHaveBeenCalled();
    for (let s = 0; s < 6 * 60; s++) {
      shell.emit('call-state', null);
      await advance(1000);
    }
    expect(onLocked).toHaveBeenCalledWith(5);
  });

  it('transfers and the administration window count as activity', async () => {
    const onLocked = vi.fn();
    render(<Lock enabled onLocked={onLocked} />);
    await advance(4 * minute);
    shell.emit('transfer', { id: 's1', done: 1, total: 4 });
    await advance(4 * minute);
    shell.emit('admin-activity', null);
    await advance(4 * minute);
    expect(onLocked).not.toHaveBeenCalled();
  });

  it('keeps the last known period when a later read fails, and retries every minute', async () => {
    const onLocked = vi.fn();
    const { rerender } = render(<Lock enabled onLocked={onLocked} />);
    await advance(0);
    rerender(<Lock enabled={false} onLocked={onLocked} />);
    policy = () => ({ ok: false, value: 'not_connected' });
    rerender(<Lock enabled onLocked={onLocked} />);
    await advance(2 * policyRetryMs + 1);
    expect(shell.named('org_policies')).toHaveLength(4);
    await advance(5 * minute);
    expect(onLocked).toHaveBeenCalledWith(5);
  });

  it('arms itself once a retried read succeeds', async () => {
    policy = () => ({ ok: false, value: 'unreachable' });
    const onLocked = vi.fn();
    render(<Lock enabled onLocked={onLocked} />);
    await advance(10 * minute);
    expect(onLocked).not.toHaveBeenCalled();
    policy = () => ({ ok: true, value: { idle_lock_minutes: 15 } });
    await advance(policyRetryMs);
    expect(onLocked).not.toHaveBeenCalled();
    await advance(4 * minute);
    expect(onLocked).toHaveBeenCalledWith(15);
  });

  it('stops its timer, listeners and retries when disabled', async () => {
    policy = () => ({ ok: false, value: 'unreachable' });
    const onLocked = vi.fn();
    const { rerender } = render(<Lock enabled onLocked={onLocked} />);
    await advance(0);
    rerender(<Lock enabled={false} onLocked={onLocked} />);
    const reads = shell.named('org_policies').length;
    await advance(30 * minute);
    expect(shell.named('org_policies')).toHaveLength(reads);
    expect(shell.named('plugin:event|unlisten')).toHaveLength(3);
    expect(onLocked).not.toHaveBeenCalled();
  });
});
