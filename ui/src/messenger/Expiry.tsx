import { useState } from 'react';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, classNames } from '../app/kit';
import { Check, Timer } from '../app/kit/Icons';
import { countdownText, expiryChoices, expiryLabel } from './expiry';

/** Computed whenever the row draws: the list reload after the purge removes the message. */
export function ExpiryCountdown({ expiresAt }: { expiresAt: number }) {
  const { t } = useI18n();
  const text = countdownText(t, expiresAt, Date.now());
  return (
    <span className="cl-expiry" title={text} aria-label={text}>
      <Timer size={12} aria-hidden="true" /> {text}
    </span>
  );
}

export function LifetimeChoice({ value, onChange }: { value: number | null; onChange: (seconds: number | null) => void }) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  return (
    <div className="cl-life">
      <Button
        variant="ghost"
        className={classNames(value !== null && 'cl-life-on')}
        icon={<Timer size={16} />}
        aria-expanded={open}
        aria-label={t('eph.choose')}
        title={value !== null ? t('eph.active', { time: expiryLabel(t, value) }) : t('eph.choose')}
        onClick={() => setOpen((o) => !o)}
      />
      {open && (
        <div className="cl-life-menu" role="menu">
          {expiryChoices.map((choice) => (
            <button
              key={String(choice)}
              type="button"
              role="menuitemradio"
              aria-checked={choice === value}
              onClick={() => {
                onChange(choice);
                setOpen(false);
              }}
            >
              <span>{choice === null ? t('eph.off') : expiryLabel(t, choice)}</span>
              {choice === value && <Check size={14} aria-hidden="true" />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
