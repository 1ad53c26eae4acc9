import { useId, type ButtonHTMLAttributes, type InputHTMLAttributes, type ReactNode, type SelectHTMLAttributes, type TextareaHTMLAttributes } from 'react';
import { classNames } from './classNames';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: 'sm' | 'md';
  loading?: boolean;
  icon?: ReactNode;
}

export function Button({ variant = 'secondary', size = 'md', loading = false, icon, disabled, className, children, type, ...rest }: ButtonProps) {
  const hasLabel = children !== undefined && children !== null && children !== '' && children !== false;
  return (
    <button
      {...rest}
      type={type ?? 'button'}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
      className={classNames('vr-btn', 'vr-btn-' + variant, size === 'sm' && 'vr-btn-sm', className)}
    >
      {loading ? <span className="vr-spinner" aria-hidden="true" /> : icon}
      {hasLabel && <span>{children}</span>}
    </button>
  );
}

export function Field(props: { label?: ReactNode; hint?: ReactNode; error?: ReactNode; inline?: boolean; className?: string; children: (id: string) => ReactNode }) {
  const id = useId();
  const { label, hint, error, inline, className, children } = props;
  return (
    <div className={classNames('vr-field', inline && 'vr-field-inline', error ? 'vr-field-error' : null, className)}>
      {label !== undefined && (
        <label className="vr-label" htmlFor={id}>
          {label}
        </label>
      )}
      {children(id)}
      {error ? <div className="vr-error-text">{error}</div> : hint ? <div className="vr-hint">{hint}</div> : null}
    </div>
  );
}

export function TextInput({ className, ...rest }: InputHTMLAttributes<HTMLInputElement>) {
  return <input {...rest} className={classNames('vr-input', className)} />;
}

export function TextArea({ className, ...rest }: TextareaHTMLAttributes<HTMLTextAreaElement>) {
  return <textarea {...rest} className={classNames('vr-input vr-textarea', className)} />;
}

export function Select({ className, children, ...rest }: SelectHTMLAttributes<HTMLSelectElement>) {
  return (
    <select {...rest} className={classNames('vr-input vr-select', className)}>
      {children}
    </select>
  );
}

export function SwitchRow(props: { label: ReactNode; description?: ReactNode; checked: boolean; disabled?: boolean; onChange: (value: boolean) => void; className?: string }) {
  const id = useId();
  const { label, description, checked, disabled, onChange, className } = props;
  return (
    <div className={classNames('vr-switch-row', disabled && 'vr-disabled', className)}>
      <div>
        <label className="vr-switch-label" htmlFor={id}>
          {label}
        </label>
        {description !== undefined && <div className="vr-hint">{description}</div>}
      </div>
      <button
        id={id}
        type="button"
        role="switch"
        aria-checked={checked}
        disabled={disabled}
        className={classNames('vr-switch', checked && 'vr-switch-on')}
        onClick={() => onChange(!checked)}
      >
        <span className="vr-switch-thumb" />
      </button>
    </div>
  );
}

export function SegmentedControl<T extends string>(props: { ariaLabel: string; options: { value: T; label: ReactNode }[]; value: T; onChange: (value: T) => void; className?: string }) {
  const { ariaLabel, options, value, onChange, className } = props;
  return (
    <div className={classNames('vr-segmented', className)} role="radiogroup" aria-label={ariaLabel}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          className={classNames('vr-segment', o.value === value && 'vr-segment-on')}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}
