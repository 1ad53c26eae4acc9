import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { installFakeShell, type ShellCall, type ShellAnswer } from '../test/fakeShell';
import { en } from '../app/i18n/en';
import { dicts } from '../app/i18n/tables';
import { I18nProvider } from '../app/i18n/I18nProvider';
import { ToastProvider } from '../app/kit';
import { prefDefaults } from '../app/bridge/prefs';
import { resetPresenceForTests } from '../app/people/presenceStore';
import { MessengerScreen } from './MessengerScreen';
import { stageLocalFiles } from './stageFiles';
import { appStatus } from '../test/appStatus';

const info = appStatus({ connected: true, signed_in: true });

const member = (id: string, name: string) => ({ user_id: id, display_name: name, read_seq: 0 });
const conv = (id: string, kind: string, title: string) => ({ id, kind, title, topic: '', members: [member('me', 'Inès'), member('u-' + id, title)], last_message: null, unread: 0, ready: true });
const msg = (id: string, body: string, seq = 1) => ({ id, seq, sender_user: 'u-x', sender_name: 'Teodor', body, sent_at: Date.UTC(2026, 11, 14, 9, seq), mine: false, kind: 'text', verified: true });

type Pending = { call: ShellCall; answer: (ok: boolean, value: unknown) => void };
let shell: ReturnType<typeof installFakeShell> | null = null;
let held: Pending[] = [];

/** Commands the test answers by hand are held; every other one gets the default answer. */
function start(answers: Record<string, unknown>, hold: string[] = []) {
  held = [];
  shell = installFakeShell((call): ShellAnswer => {
    if (hold.includes(call.cmd)) {
      held.push({ call, answer: (ok, value) => shell!.reply(call.id, ok, value) });
      return 'never';
    }
    const value = answers[call.cmd];
    if (value instanceof Error) return { ok: false, value: value.message };
    return { ok: true, value: typeof value === 'function' ? value(call) : (value ?? null) };
  });
  return render(
    <I18nProvider lang="en" dicts={dicts} platform="linux">
      <ToastProvider>
        <MessengerScreen info={info} prefs={{ ...prefDefaults }} onSettings={() => undefined} onSignedOut={() => undefined} />
      </ToastProvider>
    </I18nProvider>,
  );
}
const flush = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
const answerHeld = async (cmd: string, index: number, ok: boolean, value: unknown) => {
  const pending = held.filter((h) => h.call.cmd === cmd)[index];
  await act(async () => pending.answer(ok, value));
};

beforeEach(() => {
  resetPresenceForTests();
  Element.prototype.scrollIntoView = vi.fn();
});
afterEach(() => {
  shell?.remove();
  shell = null;
  vi.useRealTimers();
});

const list = [conv('c1', 'direct', 'Teodor Vask'), conv('c2', 'channel', 'harbour-ops')];

describe('messenger screen answers', () => {
  it('selects the first conversation without opening the pane, and keeps a late answer for another conversation out', async () => {
    const { container } = start({ conversations: list, profile: { user_id: 'me', display_name: 'Inès' } }, ['messages']);
    await flush();
    expect(container.querySelector('.cl-chat')).not.toHaveClass('open');
    fireEvent.click(screen.getByRole('button', { name: /harbour-ops/ }));
    expect(container.querySelector('.cl-chat')).toHaveClass('open');
    await answerHeld('messages', 1, true, [msg('m2', 'ops message')]);
    // The answer for the conversation no longer selected comes last and is dropped.
    await answerHeld('messages', 0, true, [msg('m1', 'teodor message')]);
    expect(screen.getByText('ops message')).toBeInTheDocument();
    expect(screen.queryByText('teodor message')).toBeNull();
  });

  it('keeps the list and the open conversation when a reload fails, and a new selection stays empty', async () => {
    let fail = false;
    start({
      conversations: () => (fail ? Promise.reject('unreachable') : list),
      messages: (c: ShellCall) => (fail ? Promise.reject('unreachable') : c.args?.conversation === 'c1' ? [msg('m1', 'kept text')] : []),
    });
    await flush();
    expect(screen.getByText('kept text')).toBeInTheDocument();
    fail = true;
    act(() => shell!.emit('messenger-changed', null));
    await flush();
    expect(shell!.named('messages')).toHaveLength(2);
    expect(screen.getByText('kept text')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /harbour-ops/ })).toBeInTheDocument();
    expect(screen.queryByText(en['chat.noConversations'])).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /harbour-ops/ }));
    await flush();
    expect(screen.queryByText('kept text')).toBeNull();
  });

  it('shows an appended message at once and an earlier one changed in the same reload when the page is idle', async () => {
    let answer = [msg('m1', 'first', 1), msg('m2', 'second', 2), msg('m3', 'third', 3)];
    start({ conversations: list, messages: () => answer });
    await flush();
    expect(screen.getByText('third')).toBeInTheDocument();
    vi.useFakeTimers();
    answer = [msg('m1', 'first', 1), msg('m2', 'second, edited', 2), msg('m3', 'third', 3), msg('m4', 'fourth', 4)];
    act(() => shell!.emit('messenger-changed', null));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('fourth')).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(screen.getByText('second, edited')).toBeInTheDocument();
    expect(screen.queryByText('second')).toBeNull();
    // A change that adds nothing is read whole at once.
    answer = [msg('m1', 'first', 1), msg('m2', 'second, edited', 2), msg('m3', 'third, edited', 3), msg('m4', 'fourth', 4)];
    act(() => shell!.emit('messenger-changed', null));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('third, edited')).toBeInTheDocument();
  });

  it.each([
    ['the last one edited', (l: ReturnType<typeof msg>[]) => [...l.slice(0, 3), { ...l[3], body: 'fourth, edited' }], 'fourth, edited', 'fourth'],
    ['one in the middle deleted', (l: ReturnType<typeof msg>[]) => [l[0], { ...l[1], deleted: true }, ...l.slice(2)], en['msg.deleted'], 'second'],
    ['a reaction on the first', (l: ReturnType<typeof msg>[]) => [{ ...l[0], reactions: [{ emoji: '🎉', users: ['me'] }] }, ...l.slice(1)], '🎉', null],
  ])('shows a change after a reload that appended to the last answer read: %s', async (_name, change, shown, gone) => {
    let answer = [msg('m1', 'first', 1), msg('m2', 'second', 2), msg('m3', 'third', 3)];
    start({ conversations: list, messages: () => answer });
    await flush();
    answer = [...answer, msg('m4', 'fourth', 4)];
    act(() => shell!.emit('messenger-changed', null));
    await flush();
    expect(screen.getByText('fourth')).toBeInTheDocument();
    answer = change(answer);
    act(() => shell!.emit('messenger-changed', null));
    await flush();
    expect(screen.getByText(shown)).toBeInTheDocument();
    if (gone !== null) expect(screen.queryByText(gone)).toBeNull();
  });

  it('shows an earlier message changed in the reload that appended one though a message was sent before the page was idle', async () => {
    let answer = [msg('m1', 'first', 1), msg('m2', 'second', 2), msg('m3', 'third', 3)];
    start({ conversations: list, messages: () => answer, send_message: () => msg('m5', 'sent now', 5) });
    await flush();
    vi.useFakeTimers();
    answer = [msg('m1', 'first', 1), msg('m2', 'second, edited', 2), msg('m3', 'third', 3), msg('m4', 'fourth', 4)];
    act(() => shell!.emit('messenger-changed', null));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('fourth')).toBeInTheDocument();
    fireEvent.change(screen.getByRole('textbox', { name: en['chat.message'] }), { target: { value: 'sent now' } });
    fireEvent.keyDown(screen.getByRole('textbox', { name: en['chat.message'] }), { key: 'Enter' });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('sent now')).toBeInTheDocument();
    answer = [...answer, msg('m5', 'sent now', 5)];
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(screen.getByText('second, edited')).toBeInTheDocument();
    expect(screen.getByText('sent now')).toBeInTheDocument();
  });

  it('reads a burst of changes twice at most, the second time after the last of them, though the first read fails', async () => {
    start({ conversations: list }, ['messages']);
    await flush();
    await answerHeld('messages', 0, true, [msg('m1', 'first', 1)]);
    const changed = async (times: number) => {
      for (let i = 0; i < times; i++) act(() => shell!.emit('messenger-changed', null));
      await flush();
    };
    await changed(5);
    expect(shell!.named('messages')).toHaveLength(2);
    await answerHeld('messages', 1, false, 'unreachable');
    await flush();
    expect(screen.getByText('first')).toBeInTheDocument();
    expect(shell!.named('messages')).toHaveLength(3);
    // A change while the second read runs is read once more after it; the last answer is what shows.
    await changed(3);
    await answerHeld('messages', 2, true, [msg('m1', 'first', 1), msg('m2', 'second', 2)]);
    expect(screen.getByText('second')).toBeInTheDocument();
    await flush();
    expect(shell!.named('messages')).toHaveLength(4);
    await answerHeld('messages', 3, true, [msg('m1', 'first', 1), msg('m2', 'second, edited', 2), msg('m3', 'third', 3)]);
    await flush();
    expect(shell!.named('messages')).toHaveLength(4);
    expect(screen.getByText('third')).toBeInTheDocument();
    expect(screen.queryByText('second')).toBeNull();
  });

  it('applies only the newest search answer', async () => {
    vi.useFakeTimers();
    start({ conversations: list }, ['search_messages']);
    await act(() => vi.advanceTimersByTimeAsync(0));
    const box = screen.getByRole('searchbox', { name: en['chat.search'] });
    fireEvent.change(box, { target: { value: 'crane' } });
    await act(() => vi.advanceTimersByTimeAsync(200));
    fireEvent.change(box, { target: { value: 'crane 2' } });
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(held.map((h) => h.call.args?.query)).toEqual(['crane', 'crane 2']);
    const hit = (body: string) => [{ conversation: 'c2', conversation_title: 'harbour-ops', kind: 'channel', message: msg('h-' + body, body) }];
    await answerHeld('search_messages', 1, true, hit('newer answer'));
    await answerHeld('search_messages', 0, true, hit('older answer'));
    expect(screen.getByText('newer answer')).toBeInTheDocument();
    expect(screen.queryByText('older answer')).toBeNull();
  });
});

describe('administration', () => {
  const openAdmin = async () => {
    fireEvent.click(screen.getByRole('button', { name: en['chat.account'] }));
    fireEvent.click(screen.getByRole('menuitem', { name: en['chat.admin'] }));
    await flush();
  };

  it.each([
    ['totp_required', true, null],
    ['key_cancelled', false, null],
    ['unreachable', false, en['err.unreachable']],
  ])('a first refusal %s: dialog %s, toast %s', async (code, dialog, toast) => {
    start({ conversations: [], profile: { user_id: 'me', display_name: 'Inès', can_admin: true }, open_admin: new Error(code) });
    await flush();
    await openAdmin();
    expect(screen.queryByRole('dialog') !== null).toBe(dialog);
    if (toast) expect(screen.getByText(toast)).toBeInTheDocument();
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('asks for six digits, keeps the dialog with the error after a wrong code, and closes on success', async () => {
    let answer: string | null = 'totp_required';
    start({
      conversations: [],
      profile: { user_id: 'me', display_name: 'Inès', can_admin: true },
      open_admin: () => (answer ? Promise.reject(answer) : null),
    });
    await flush();
    await openAdmin();
    const dialog = screen.getByRole('dialog');
    const field = within(dialog).getByLabelText(en['totp.code']);
    const open = within(dialog).getByRole('button', { name: en['adminCode.open'] });
    fireEvent.change(field, { target: { value: '12a34 5' } });
    expect(field).toHaveValue('12345');
    expect(open).toBeDisabled();
    fireEvent.change(field, { target: { value: '1234567' } });
    expect(field).toHaveValue('123456');
    answer = 'invalid_totp';
    fireEvent.click(open);
    await flush();
    expect(within(screen.getByRole('dialog')).getByText(en['err.invalid_totp'])).toBeInTheDocument();
    expect(within(screen.getByRole('dialog')).getByLabelText(en['totp.code'])).toHaveValue('');
    expect(shell!.named('open_admin').map((c) => c.args?.code)).toEqual([null, '123456']);
    answer = null;
    fireEvent.change(within(screen.getByRole('dialog')).getByLabelText(en['totp.code']), { target: { value: '654321' } });
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: en['adminCode.open'] }));
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('sending', () => {
  it('sends three files, the caption with the first; the second failing stops the loop and keeps the rest', async () => {
    const staged = ['a.pdf', 'b.pdf', 'c.pdf'].map((name, i) => ({ id: 's' + i, name, size: 10, mime: 'application/pdf' }));
    let picked = false;
    start({
      conversations: [conv('c1', 'direct', 'Teodor Vask')],
      messages: [],
      pick_files: () => (picked ? [] : ((picked = true), staged)),
      send_file: (c: ShellCall) => (c.args?.id === 's1' ? Promise.reject('file_unreadable') : { ...msg('sent-' + c.args?.id, String(c.args?.caption)), kind: 'text' }),
    });
    await flush();
    fireEvent.click(screen.getByRole('button', { name: en['chat.attach'] }));
    await flush();
    fireEvent.change(screen.getByRole('textbox', { name: en['chat.message'] }), { target: { value: '  the plans  ' } });
    fireEvent.click(screen.getByRole('button', { name: en['chat.send'] }));
    await flush();
    await flush();
    expect(shell!.named('send_file').map((c) => [c.args?.id, c.args?.caption])).toEqual([
      ['s0', 'the plans'],
      ['s1', ''],
    ]);
    expect(shell!.named('send_message')).toHaveLength(0);
    expect(screen.getByText('the plans')).toBeInTheDocument();
    expect(screen.getByRole('textbox', { name: en['chat.message'] })).toHaveValue('');
    const left = within(screen.getByRole('list', { name: en['chat.attach'] })).getAllByRole('listitem');
    expect(left.map((li) => li.textContent)).toEqual([expect.stringContaining('b.pdf'), expect.stringContaining('c.pdf')]);
    expect(screen.getByText(en['err.file_unreadable'] ?? 'file_unreadable', { exact: false })).toBeInTheDocument();
  });

  it('keeps a text the native side refuses', async () => {
    start({ conversations: [conv('c1', 'direct', 'Teodor Vask')], messages: [], send_message: new Error('invalid_message') });
    await flush();
    const long = 'x'.repeat(20001);
    fireEvent.change(screen.getByRole('textbox', { name: en['chat.message'] }), { target: { value: long } });
    fireEvent.keyDown(screen.getByRole('textbox', { name: en['chat.message'] }), { key: 'Enter' });
    await flush();
    expect(shell!.named('send_message')[0].args).toEqual({ conversation: 'c1', body: long, expiresIn: null });
    expect(screen.getByText(en['err.invalid_message'])).toBeInTheDocument();
    expect(screen.getByRole('textbox', { name: en['chat.message'] })).toHaveValue(long);
  });

  it('refuses a file over the limit before reading a byte of it', async () => {
    const read = vi.spyOn(Blob.prototype, 'arrayBuffer');
    const toast = vi.fn();
    start({}); // the channel the staging would use
    const big = new File([new Uint8Array(2 * 1024 * 1024 + 1)], 'big.bin');
    const small = new File([new Uint8Array(3)], 'small.bin');
    const appended: unknown[] = [];
    await stageLocalFiles(
      [
        { file: big, name: 'big.bin' },
        { file: small, name: 'small.bin' },
      ],
      { t: (k, p) => k + JSON.stringify(p ?? {}), toast, maxUploadMb: 2, append: (f) => appended.push(f) },
    );
    expect(toast).toHaveBeenCalledWith('danger', 'chat.fileTooLarge{"name":"big.bin","max":2}');
    expect(read).toHaveBeenCalledTimes(1);
    expect(read.mock.contexts[0]).toBe(small);
  });
});
