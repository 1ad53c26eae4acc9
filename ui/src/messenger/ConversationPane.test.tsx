import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { installFakeShell } from '../test/fakeShell';
import { dicts } from '../app/i18n/tables';
import { en } from '../app/i18n/en';
import { I18nProvider } from '../app/i18n/I18nProvider';
import { ToastProvider } from '../app/kit';
import { prefDefaults } from '../app/bridge/prefs';
import { ConversationPane, type PaneProps } from './ConversationPane';
import { asConversation, asMessages } from './records';
import { Watermark } from './Watermark';

let shell: ReturnType<typeof installFakeShell> | null = null;
beforeEach(() => {
  Element.prototype.scrollIntoView = vi.fn();
  shell = installFakeShell();
});
afterEach(() => {
  shell?.remove();
  vi.useRealTimers();
});

const wrap = (children: React.ReactNode) => (
  <I18nProvider lang="en" dicts={dicts} platform="linux">
    <ToastProvider>{children}</ToastProvider>
  </I18nProvider>
);

function pane(raw: unknown[], convOver: Record<string, unknown> = {}) {
  const conv = asConversation({ id: 'c1', kind: 'channel', title: 'ops', members: [{ user_id: 'other', display_name: 'Mira', read_seq: 1e12 }], ready: true, ...convOver })!;
  const props: PaneProps = {
    conv,
    me: 'me',
    messages: asMessages(raw),
    allowCopy: true,
    allowEphemeral: false,
    inCall: false,
    joining: false,
    highlight: null,
    policy: { max_upload_mb: 512, allow_downloads: true },
    staged: [],
    composerText: '',
    setComposerText: () => undefined,
    onCall: () => undefined,
    onBack: () => undefined,
    onLeft: () => undefined,
    onHighlighted: () => undefined,
    onSent: () => undefined,
    setStaged: () => undefined,
  };
  return render(wrap(<ConversationPane {...props} />));
}

const base = { seq: 1, sender_user: 'other', sender_name: 'Mira', body: 'hello', sent_at: Date.UTC(2026, 11, 14, 9), verified: true };

describe('odd records render without throwing', () => {
  it.each([
    ['reactions absent', { id: 'a', kind: 'text' }, 'hello'],
    ['a file message without a file', { id: 'b', kind: 'file', body: 'caption only' }, 'caption only'],
    ['a call message without a record', { id: 'c', kind: 'call', body: '' }, null],
    ['an unknown kind', { id: 'd', kind: 'poll', body: 'shown as text' }, 'shown as text'],
    ['read_seq beyond every seq', { id: 'e', kind: 'text', mine: true, sender_user: 'me', body: 'mine' }, 'mine'],
    ['a body of markup', { id: 'f', kind: 'text', body: '<img src=x onerror=alert(1)>' }, '<img src=x onerror=alert(1)>'],
  ])('%s', (_name, over, text) => {
    const { container } = pane([{ ...base, ...over }]);
    if (text) expect(screen.getByText(text)).toBeInTheDocument();
    expect(container.querySelector('.cl-messages img')).toBeNull();
  });

  it('renders a direct conversation whose members lack the own user, with an undecryptable row and no actions', () => {
    const { container } = pane([{ ...base, id: 'seq-4', kind: 'undecryptable', reactions: [{ emoji: '👍', users: ['other'] }] }], { kind: 'direct', title: 'Mira' });
    expect(screen.getByText(en['chat.undecryptable'])).toBeInTheDocument();
    expect(container.querySelector('.cl-msg-actions')).toBeNull();
    expect(container.querySelector('.cl-reaction')).toHaveAttribute('title', 'Mira');
  });
});

describe('long conversations', () => {
  it('draws the newest rows first and an older one as soon as a highlight needs it', async () => {
    const raw = Array.from({ length: 500 }, (_, i) => ({ ...base, id: 'm' + i, seq: i + 1, body: 'message ' + i, sent_at: base.sent_at + i * 600000 }));
    const onHighlighted = vi.fn();
    const conv = asConversation({ id: 'c1', kind: 'channel', title: 'ops', members: [], ready: true })!;
    const props = { conv, me: 'me', messages: asMessages(raw), allowCopy: true, allowEphemeral: false, inCall: false, joining: false, policy: { max_upload_mb: 1, allow_downloads: true }, staged: [], composerText: '', setComposerText: () => undefined, onCall: () => undefined, onBack: () => undefined, onLeft: () => undefined, onSent: () => undefined, setStaged: () => undefined, onHighlighted };
    const { container, rerender } = render(wrap(<ConversationPane {...props} highlight={null} />));
    expect(container.querySelectorAll('.cl-msg').length).toBeLessThan(200);
    expect(container.querySelector('#msg-m499')).not.toBeNull();
    expect(container.querySelector('#msg-m5')).toBeNull();
    rerender(wrap(<ConversationPane {...props} highlight="m5" />));
    await act(async () => undefined);
    expect(container.querySelector('#msg-m5')).toHaveClass('flash');
    expect(container.querySelector('#msg-m499')).not.toBeNull();
    expect(onHighlighted).toHaveBeenCalledTimes(1);
  });
});

describe('watermark', () => {
  it('moves to the new date at midnight', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    vi.setSystemTime(new Date(2026, 11, 16, 23, 59, 50));
    const { container } = render(wrap(<Watermark name="Inès" device="pc" prefs={{ ...prefDefaults }} />));
    const tile = () => decodeURIComponent((container.querySelector('.cl-watermark') as HTMLElement).style.backgroundImage);
    expect(tile()).toContain('12/16/2026');
    await act(() => vi.advanceTimersByTimeAsync(11000));
    expect(tile()).toContain('12/17/2026');
    expect(tile()).toContain('fill="#ffffff"');
  });
});
