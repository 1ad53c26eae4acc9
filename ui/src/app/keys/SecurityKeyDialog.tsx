import { useEffect, useState, type FormEvent } from 'react';
import { NativeApi } from '../bridge/nativeApi';
import { useI18n } from '../i18n/I18nProvider';
import { isPhone, phoneVariant } from '../errors/platform';
import { Button, Callout, Field, Modal, TextInput, classNames } from '../kit';
import { Fingerprint, KeyRound, Loader2, Nfc, Usb } from '../kit/Icons';

export interface PinPrompt {
  new: boolean;
  retries: number | null;
  wrong: boolean;
  min_length: number;
  fingerprint_blocked: boolean;
}

const codePoints = (text: string) => Array.from(text).length;

function asPrompt(payload: unknown): PinPrompt | null {
  if (payload === null || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  return {
    new: p.new === true,
    retries: typeof p.retries === 'number' ? p.retries : null,
    wrong: p.wrong === true,
    min_length: typeof p.min_length === 'number' ? p.min_length : 0,
    fingerprint_blocked: p.fingerprint_blocked === true,
  };
}

function StatusIcon({ status }: { status: string }) {
  switch (status) {
    case 'insert':
      return isPhone ? <Nfc size={28} /> : <Usb size={28} />;
    case 'touch':
      return <KeyRound size={28} />;
    case 'fingerprint':
    case 'fingerprint_retry':
      return <Fingerprint size={28} />;
    default:
      return <Loader2 size={28} className="cl-spin" />;
  }
}

function statusKey(status: string): string {
  return status === 'insert' ? phoneVariant('kd.insert') : 'kd.' + status;
}

/** The prompts of a running security-key operation, in every window. */
export function SecurityKeyDialog() {
  const { t } = useI18n();
  const [status, setStatus] = useState<string | null>(null);
  const [prompt, setPrompt] = useState<PinPrompt | null>(null);
  const [pin, setPin] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [mismatch, setMismatch] = useState(false);

  useEffect(() => {
    const offStatus = NativeApi.listen('key-status', (payload) => {
      if (payload === 'done') {
        setStatus(null);
        setPrompt(null);
      } else if (typeof payload === 'string') {
        setStatus(payload);
      }
    });
    const offPin = NativeApi.listen('key-pin', (payload) => {
      const next = asPrompt(payload);
      if (!next) return;
      setPin('');
      setConfirmation('');
      setMismatch(false);
      setPrompt(next);
    });
    return () => {
      offStatus();
      offPin();
    };
  }, []);

  const cancel = () => {
    setPrompt(null);
    setStatus(null);
    setPin('');
    setConfirmation('');
    void NativeApi.keyCancel();
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!prompt) return;
    if (prompt.new && pin !== confirmation) {
      setMismatch(true);
      return;
    }
    const chosen = pin;
    setPin('');
    setConfirmation('');
    setPrompt(null);
    setStatus('working');
    void NativeApi.keyPin(chosen);
  };

  if (prompt) {
    const tooShort = codePoints(pin) < Math.max(4, prompt.min_length);
    const disabled = tooShort || (prompt.new && confirmation === '');
    return (
      <Modal
        open
        onClose={cancel}
        width={460}
        closeLabel={t('action.close')}
        title={t(prompt.new ? 'kd.newTitle' : 'kd.pinTitle')}
        description={prompt.new ? t('kd.newDesc', { n: prompt.min_length }) : t(phoneVariant('kd.pinDesc'))}
        footer={
          <>
            <Button onClick={cancel}>{t('action.cancel')}</Button>
            <Button variant="primary" type="submit" form="vr-key-pin" icon={<KeyRound size={16} />} disabled={disabled}>
              {t('kd.continue')}
            </Button>
          </>
        }
      >
        <form id="vr-key-pin" className="vr-stack" onSubmit={submit}>
          {prompt.fingerprint_blocked && <Callout tone="warning">{t('kd.fingerprintBlocked')}</Callout>}
          {prompt.wrong && <Callout tone="danger">{t('kd.wrong')}</Callout>}
          <Field label={t(prompt.new ? 'kd.newPin' : 'kd.pin')} hint={prompt.retries !== null && !prompt.new ? t('kd.retries', { n: prompt.retries }) : undefined}>
            {(id) => (
              <TextInput
                id={id}
                type="password"
                autoComplete="off"
                autoFocus
                value={pin}
                onChange={(e) => {
                  setPin(e.target.value);
                  setMismatch(false);
                }}
              />
            )}
          </Field>
          {prompt.new && (
            <Field label={t('kd.confirmPin')} error={mismatch ? t('kd.mismatch') : undefined}>
              {(id) => (
                <TextInput
                  id={id}
                  type="password"
                  autoComplete="off"
                  value={confirmation}
                  onChange={(e) => {
                    setConfirmation(e.target.value);
                    setMismatch(false);
                  }}
                />
              )}
            </Field>
          )}
        </form>
      </Modal>
    );
  }

  if (status) {
    return (
      <Modal open onClose={cancel} width={420} closeLabel={t('action.close')} title={t('kd.title')} footer={<Button onClick={cancel}>{t('action.cancel')}</Button>}>
        <div className="cl-key-status" role="status" aria-live="polite">
          <span className={classNames('cl-key-icon', status)}>
            <StatusIcon status={status} />
          </span>
          <p>{t(statusKey(status))}</p>
        </div>
      </Modal>
    );
  }
  return null;
}
