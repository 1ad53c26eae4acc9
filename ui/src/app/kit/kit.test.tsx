import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { avatarHue, initials } from './avatarLook';
import { pushToast, toastLifetimeMs, type Toast } from './toastQueue';
import { Avatar, Button, Card, Field, Modal, QrCode, TextInput, ToastProvider, useToast } from '.';
import { qrDrawing } from './QrCode';

describe('avatar look', () => {
  it.each([
    ['', '?'],
    ['   ', '?'],
    ['Mira', 'M'],
    ['mira  ölund', 'MÖ'],
    ['Jean Luc Picard', 'JL'],
    ['\u{1F600} smile', '\u{1F600}S'],
  ])('initials of %j', (name, expected) => {
    expect(initials(name)).toBe(expected);
  });

  const hueOf = (name: string) => {
    let h = 0;
    for (const ch of name) h = (h * 31 + ch.charCodeAt(0)) % 360;
    return h;
  };
  it('keeps hues out of 250 to 330 by shifting them 100 on', () => {
    expect(avatarHue('')).toBe(0);
    // The first single character that lands on 300 is drawn at 40.
    const on300 = String.fromCharCode(300);
    expect(hueOf(on300)).toBe(300);
    expect(avatarHue(on300)).toBe(40);
    expect(avatarHue(String.fromCharCode(250))).toBe(350);
    expect(avatarHue(String.fromCharCode(330))).toBe(70);
    expect(avatarHue(String.fromCharCode(249))).toBe(249);
  });

  it('draws initials on the hue and falls back from a broken picture', () => {
    const { container, rerender } = render(<Avatar name="" size={40} />);
    const span = container.querySelector('.vr-avatar') as HTMLElement;
    expect(span.textContent).toBe('?');
    // hsl(0 55% 42%) as the browser stores it
    expect(span.style.background).toBe('rgb(166, 48, 48)');
    expect(span.style.fontSize).toBe('15.2px');
    rerender(<Avatar name="Mira Ölund" src="blob:x" />);
    fireEvent.error(container.querySelector('img')!);
    expect(container.textContent).toBe('MÖ');
    rerender(<Avatar name="Mira Ölund" src="blob:y" />);
    expect(container.querySelector('img')).not.toBeNull();
  });
});

describe('toasts', () => {
  const toast = (id: number): Toast => ({ id, tone: 'info', text: 't' + id });
  it('keeps at most four, dropping the oldest', () => {
    let list: Toast[] = [];
    for (let i = 1; i <= 5; i++) list = pushToast(list, toast(i));
    expect(list.map((t) => t.id)).toEqual([2, 3, 4, 5]);
  });

  describe('provider', () => {
    beforeEach(() => {
      vi.useFakeTimers();
    });
    afterEach(() => {
      vi.useRealTimers();
    });
    let show: ReturnType<typeof useToast> = () => undefined;
    function Grab() {
      show = useToast();
      return null;
    }
    it('shows the last four and removes each 4.5 s after its own call', () => {
      const { container } = render(
        <ToastProvider>
          <Grab />
        </ToastProvider>,
      );
      const shown = () => Array.from(container.querySelectorAll('.vr-toast')).map((n) => n.textContent);
      act(() => {
        for (let i = 1; i <= 5; i++) {
          show(i === 5 ? 'danger' : 'success', 'n' + i);
          vi.advanceTimersByTime(100);
        }
      });
      expect(shown()).toEqual(['n2', 'n3', 'n4', 'n5']);
      expect(container.querySelector('.vr-toast-danger')?.textContent).toBe('n5');
      // Now at 500 ms; n2 was shown at 100 ms.
      act(() => vi.advanceTimersByTime(toastLifetimeMs + 100 - 500 - 1));
      expect(shown()).toEqual(['n2', 'n3', 'n4', 'n5']);
      act(() => vi.advanceTimersByTime(1));
      expect(shown()).toEqual(['n3', 'n4', 'n5']);
      act(() => vi.advanceTimersByTime(200));
      expect(shown()).toEqual(['n5']);
      act(() => vi.advanceTimersByTime(100));
      expect(shown()).toEqual([]);
    });
    it('does nothing outside a provider', () => {
      render(<Grab />);
      expect(() => show('info', 'x')).not.toThrow();
    });
  });
});

describe('kit components', () => {
  it('a loading button shows the spinner instead of its icon and cannot be clicked', () => {
    const click = vi.fn();
    render(
      <Button loading icon={<i data-testid="icon" />} onClick={click}>
        Go
      </Button>,
    );
    const button = screen.getByRole('button', { name: 'Go' });
    expect(button).toBeDisabled();
    expect(button.querySelector('.vr-spinner')).not.toBeNull();
    expect(screen.queryByTestId('icon')).toBeNull();
    fireEvent.click(button);
    expect(click).not.toHaveBeenCalled();
    expect(button.className).toBe('vr-btn vr-btn-secondary');
  });

  it('a field with error and hint shows only the error and binds its label', () => {
    render(
      <Field label="PIN" hint="hint" error="bad">
        {(id) => <TextInput id={id} />}
      </Field>,
    );
    expect(screen.getByText('bad')).toHaveClass('vr-error-text');
    expect(screen.queryByText('hint')).toBeNull();
    expect(screen.getByLabelText('PIN')).toHaveClass('vr-input');
  });

  it('a card without title and actions has no header; unpadded has a bare body', () => {
    const { container } = render(<Card padded={false}>x</Card>);
    expect(container.querySelector('.vr-card-header')).toBeNull();
    expect(container.querySelector('.vr-card-body')).toBeNull();
  });

  it('a modal focuses its first control, closes on Escape once and only on presses that start on the overlay', () => {
    const close = vi.fn();
    render(
      <>
        <button>outside</button>
        <Modal open onClose={close} title="T">
          <input aria-label="first" />
        </Modal>
      </>,
    );
    expect(screen.getByLabelText('first')).toHaveFocus();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(close).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(screen.getByRole('dialog'));
    expect(close).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(document.querySelector('.vr-overlay')!);
    expect(close).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(close).toHaveBeenCalledTimes(3);
  });

  it('a modal gives the focus back when it closes', () => {
    const { rerender } = render(
      <>
        <button>opener</button>
        <Modal open={false} onClose={() => undefined} />
      </>,
    );
    screen.getByText('opener').focus();
    rerender(
      <>
        <button>opener</button>
        <Modal open onClose={() => undefined}>
          <button>inside</button>
        </Modal>
      </>,
    );
    expect(screen.getByText('inside')).toHaveFocus();
    rerender(
      <>
        <button>opener</button>
        <Modal open={false} onClose={() => undefined} />
      </>,
    );
    expect(screen.getByText('opener')).toHaveFocus();
  });
});

describe('QR code', () => {
  const uri = 'otpauth://totp/ORVANE:ines.marlow?secret=KFMQZT4RWUCL6NAVOGIE5SBDYXHJ3TPR&issuer=ORVANE';
  it.each([
    ['a short text in the smallest symbol', 'A', 21],
    ['the key URI of an authenticator (91 bytes: version 6)', uri, 41],
  ])('%s: 4-unit modules inside a 3-unit margin', (_name, text, count) => {
    const drawing = qrDrawing(text)!;
    expect(drawing.count).toBe(count);
    expect(drawing.side).toBe(count * 4 + 6);
    const corners = [...drawing.path.matchAll(/M(\d+) (\d+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
    expect(corners.every(([x, y]) => (x - 3) % 4 === 0 && (y - 3) % 4 === 0 && x < 3 + count * 4 && y < 3 + count * 4)).toBe(true);
    // The top-left finder pattern starts at the first module.
    expect(corners[0]).toEqual([3, 3]);
  });

  it('is an image named "QR code", scaling with its box on its own white ground', () => {
    const { container } = render(<QrCode text={uri} />);
    const box = screen.getByRole('img', { name: 'QR code' });
    expect(box).toHaveClass('cl-qr');
    const svg = container.querySelector('svg')!;
    expect(svg.getAttribute('viewBox')).toBe('0 0 170 170');
    expect(svg.hasAttribute('width') || svg.hasAttribute('height')).toBe(false);
    expect(container.querySelector('rect')!.getAttribute('fill')).toBe('#ffffff');
  });

  it('draws nothing, without throwing, for a text no symbol can hold', () => {
    expect(qrDrawing('x'.repeat(3000))).toBeNull();
    render(<QrCode text={'x'.repeat(3000)} />);
    expect(screen.getByRole('img', { name: 'QR code' })).toBeEmptyDOMElement();
  });
});
