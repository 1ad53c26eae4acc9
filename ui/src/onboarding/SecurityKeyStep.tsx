import { useRef, useState } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { codeOf, describeError } from '../app/errors/describeError';
import { useLaterCall, useStartOnce } from '../app/forms/useOnce';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, Callout, classNames } from '../app/kit';
import { Fingerprint, KeyRound, Usb } from '../app/kit/Icons';

/** Codes after which the pending challenge is gone: the password form gets a fresh one. */
export const returnCodes = new Set(['challenge_expired', 'key_verification_failed']);
export const returnDelayMs = 2500;

type Props = { hello: boolean; quick?: string; onDone: () => void; onBack: () => void };

export function SecurityKeyStep({ hello, quick, onDone, onBack }: Props) {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const attempts = useRef(0);
  const later = useLaterCall();
  const isQuick = quick !== undefined;

  const attempt = async () => {
    setBusy(true);
    setError(null);
    try {
      // The first quick attempt uses the challenge the screen's own quick sign-in produced.
      if (isQuick && attempts.current > 0) await NativeApi.signInQuick();
      if (isQuick) attempts.current += 1;
      // eslint-disable-next-line react-hooks/rules-of-hooks -- a command named like a hook
      await NativeApi.useSecurityKey();
      onDone();
    } catch (e) {
      const code = errorCode(e);
      if (isQuick && code === 'password_required') {
        onBack();
        return;
      }
      setError(describeError(t, code));
      if (!isQuick && returnCodes.has(codeOf(code))) later(onBack, returnDelayMs);
    } finally {
      setBusy(false);
    }
  };
  useStartOnce(() => void attempt());

  const title = isQuick ? t('signin.title', { name: quick }) : hello ? t('key.titleHello') : t('key.title');
  return (
    <div className="vr-stack">
      <h1 className="cl-auth-title">{title}</h1>
      {isQuick && <p className="vr-hint">{hello ? t('quick.noteHello') : t('quick.note')}</p>}
      <p className="vr-hint">{hello ? t('key.subtitleHello') : t('key.subtitle')}</p>
      <div className="cl-key-visual" aria-hidden="true">
        <span className={classNames('cl-key-pulse', busy && 'active')} />
        {hello ? <Fingerprint size={34} /> : <Usb size={34} />}
      </div>
      {error && <Callout tone="danger">{error}</Callout>}
      {!busy && (
        // Outside quick sign-in the native side took the challenge at the first
        // attempt: a new one needs the password again.
        <Button variant="primary" className="cl-auth-submit" icon={<KeyRound size={16} />} onClick={isQuick ? () => void attempt() : onBack}>
          {hello ? t('key.retryHello') : t('key.retry')}
        </Button>
      )}
      <Button variant="ghost" disabled={busy} onClick={onBack}>
        {isQuick ? t('quick.usePassword') : t('action.back')}
      </Button>
    </div>
  );
}
