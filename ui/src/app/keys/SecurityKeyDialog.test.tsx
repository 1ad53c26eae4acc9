import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { installFakeShell } from '../../test/fakeShell';
import { I18nProvider } from '../i18n/I18nProvider';
import { dicts } from '../i18n/tables';
import { en } from '../i18n/en';
import { SecurityKeyDialog } from './SecurityKeyDialog';

let shell: ReturnType<typeof installFakeShell>;
const flush = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

beforeEach(async () => {
  shell = installFakeShell();
  render(
    <I18nProvider lang="en" dicts={dicts}>
      <SecurityKeyDialog />
    </I18nProvider>,
  );
  await flush();
});
afterEach(() => shell.remove());

const send = (event: string, payload: unknown) => act(() => shell.emit(event, payload));
const prompt = (p: Partial<{ new: boolean; retries: number | null; wrong: boolean; min_length: number; fingerprint_blocked: boolean }>) =>
  send('key-pin', { new: false, retries: null, wrong: false, min_length: 4, fingerprint_blocked: false, ...p });
const continueButton = () => screen.getByRole('button', { name: en['kd.continue'] });
const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

describe('security-key dialog', () => {
  it.each([
    ['insert', en['kd.insert']],
    ['touch', en['kd.touch']],
    ['fingerprint', en['kd.fingerprint']],
    ['fingerprint_retry', en['kd.fingerprint_retry']],
    ['working', en['kd.working']],
  ])('status %s shows its text', (status, text) => {
    send('key-status', status);
    expect(screen.getByRole('dialog')).toHaveTextContent(en['kd.title']);
    expect(screen.getByRole('status')).toHaveTextContent(text);
  });

  it('shows nothing until an event arrives and closes on done', () => {
    expect(screen.queryByRole('dialog')).toBeNull();
    send('key-status', 'touch');
    send('key-status', 'done');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('replaces the touch prompt by the PIN dialog, then shows working after Continue', async () => {
    send('key-status', 'touch');
    prompt({ retries: 2 });
    expect(screen.getByRole('dialog')).toHaveTextContent(en['kd.pinTitle']);
    expect(screen.getByText('2 attempts left before the key locks.')).toBeInTheDocument();
    expect(screen.getByLabelText(en['kd.pin'])).toHaveFocus();
    type(en['kd.pin'], '1234');
    fireEvent.click(continueButton());
    await flush();
    expect(shell.named('key_pin').map((c) => c.args)).toEqual([{ pin: '1234' }]);
    expect(screen.getByRole('status')).toHaveTextContent(en['kd.working']);
  });

  it.each([
    [6, 'abcde', true],
    [6, 'abcdef', false],
    [3, 'abc', true],
    [3, 'abcd', false],
    [4, '😀😀😀😀', false],
  ])('min_length %i with %j: Continue disabled %j', (min, pin, disabled) => {
    prompt({ min_length: min });
    type(en['kd.pin'], pin);
    expect(continueButton().hasAttribute('disabled')).toBe(disabled);
  });

  it('refuses two different new PINs and clears the message on edit', () => {
    prompt({ new: true, min_length: 4 });
    expect(screen.getByRole('dialog')).toHaveTextContent(en['kd.newTitle']);
    expect(screen.getByRole('dialog')).toHaveTextContent('At least 4 characters.');
    type(en['kd.newPin'], '123456');
    expect(continueButton()).toBeDisabled();
    type(en['kd.confirmPin'], '654321');
    fireEvent.click(continueButton());
    expect(screen.getByText(en['kd.mismatch'])).toBeInTheDocument();
    expect(shell.named('key_pin')).toHaveLength(0);
    type(en['kd.newPin'], '1234567');
    expect(screen.queryByText(en['kd.mismatch'])).toBeNull();
  });

  it('says one attempt in the singular', () => {
    prompt({ retries: 1 });
    expect(screen.getByText('1 attempt left before the key locks.')).toBeInTheDocument();
  });

  it('shows the wrong-PIN and blocked-fingerprint notes, and no hint for unknown retries or a new PIN', () => {
    prompt({ wrong: true, fingerprint_blocked: true, retries: null });
    expect(screen.getByText(en['kd.wrong'])).toBeInTheDocument();
    expect(screen.getByText(en['kd.fingerprintBlocked'])).toBeInTheDocument();
    expect(screen.queryByText(/attempts left/)).toBeNull();
    prompt({ new: true, retries: 3 });
    expect(screen.queryByText(/attempts left/)).toBeNull();
  });

  it('closes without sending anything when the operation ends', async () => {
    prompt({});
    send('key-status', 'done');
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(shell.named('key_pin')).toHaveLength(0);
    expect(shell.named('key_cancel')).toHaveLength(0);
  });

  it.each([
    ['PIN', () => prompt({})],
    ['status', () => send('key-status', 'insert')],
  ])('Escape in the %s dialog cancels the operation', async (_name, open) => {
    open();
    fireEvent.keyDown(window, { key: 'Escape' });
    await flush();
    expect(shell.named('key_cancel')).toHaveLength(1);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a new prompt empties the inputs', () => {
    prompt({});
    type(en['kd.pin'], '9999');
    prompt({ wrong: true });
    expect(screen.getByLabelText(en['kd.pin'])).toHaveValue('');
  });
});
