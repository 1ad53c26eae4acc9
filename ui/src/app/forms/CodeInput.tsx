import type { InputHTMLAttributes } from 'react';
import { TextInput } from '../kit';
import { sixDigits } from './sixDigits';

/** The text input of a six-digit code: every change passes through the one filter. */
export function CodeInput({ value, onCode, ...rest }: Omit<InputHTMLAttributes<HTMLInputElement>, 'onChange' | 'value'> & { value: string; onCode: (code: string) => void }) {
  return (
    <TextInput
      {...rest}
      className="cl-code-input"
      inputMode="numeric"
      autoComplete="one-time-code"
      placeholder="123456"
      value={value}
      onChange={(e) => onCode(sixDigits(e.target.value))}
    />
  );
}
