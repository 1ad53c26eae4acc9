import { useState, type FormEvent } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { codeOf, describeError } from '../app/errors/describeError';
import { CodeInput } from '../app/forms/CodeInput';
import { longEnough, passwordMismatch } from '../app/forms/passwords';
import { isCompleteCode } from '../app/forms/sixDigits';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, Field, Modal, TextInput } from '../app/kit';
import { KeyRound, ShieldCheck } from '../app/kit/Icons';
import type { KeyRecord, KeysRecord } from './records';

export type AccountAction = { kind: 'password' } | { kind: 'add'; platform: boolean } | { kind: 'remove'; key: KeyRecord };
type FieldError = { field: 'current' | 'code' | 'new'; text: string } | null;
type Phase = 'idle' | 'proof' | 'work';

// A cancelled key prompt is the user's own choice: nothing to report.
const silentCodes = new Set(['key_cancelled', 'cancelled']);

type Props = {
  action: AccountAction;
  keys: KeysRecord;
  byApp: boolean;
  proved: boolean;
  onProved: () => void;
  onProofLost: () => void;
  onClose: () => void;
  onDone: (result: string) => void;
  fail: (error: string) => void;
};

export function AccountChangeDialog({ action, keys, byApp, proved, onProved, onProofLost, onClose, onDone, fail }: Props) {
  const { t } = useI18n();
  const [needsProof, setNeedsProof] = useState(!proved);
  const [current, setCurrent] = useState('');
  const [code, setCode] = useState('');
  const [next, setNext] = useState('');
  const [confirm, setConfirm] = useState('');
  const [keyName, setKeyName] = useState(() => (action.kind === 'add' && action.platform ? t('account.helloName') : ''));
  const [phase, setPhase] = useState<Phase>('idle');
  const [fieldError, setFieldError] = useState<FieldError>(null);
  const idle = phase === 'idle';

  const proofReady = !needsProof || (current !== '' && (!byApp || isCompleteCode(code)));
  const workReady =
    action.kind === 'password' ? longEnough(next, keys.password_min) && next === confirm : action.kind === 'add' ? keyName.trim() !== '' : true;
  const canSubmit = proofReady && workReady;

  const perform = async (): Promise<string> => {
    if (action.kind === 'password') {
      await NativeApi.changePassword(next);
      return t('account.passwordChanged');
    }
    if (action.kind === 'add') {
      const name = keyName.trim();
      await NativeApi.addSecurityKey(name, action.platform);
      return t('account.keyAdded', { name });
    }
    await NativeApi.removeSecurityKey(action.key.id);
    return t('account.keyRemoved', { name: action.key.name });
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!canSubmit || !idle) return;
    setFieldError(null);
    try {
      if (needsProof) {
        setPhase('proof');
        await NativeApi.verifyAccount(current, byApp ? code : null);
        onProved();
        setNeedsProof(false);
      }
      setPhase('work');
      onDone(await perform());
    } catch (e) {
      const error = errorCode(e);
      const failure = codeOf(error);
      if (failure === 'verification_required') {
        onProofLost();
        setNeedsProof(true);
      }
      if (failure === 'invalid_credentials') setFieldError({ field: 'current', text: describeError(t, failure) });
      else if (failure === 'invalid_totp' || failure === 'totp_required') {
        setFieldError({ field: 'code', text: describeError(t, failure) });
        setCode('');
      } else if (['password_too_short', 'password_weak', 'password_unchanged'].includes(failure)) setFieldError({ field: 'new', text: describeError(t, failure) });
      else if (!silentCodes.has(failure)) fail(error);
    }
    setPhase('idle');
  };

  const title =
    action.kind === 'password'
      ? t('account.changePassword')
      : action.kind === 'add'
        ? t(action.platform ? 'account.addHello' : 'account.addKey')
        : t('account.removeTitle', { name: action.key.name });
  const text =
    action.kind === 'password'
      ? t('account.passwordDialogDesc')
      : action.kind === 'add'
        ? t(action.platform ? 'account.addHelloDesc' : 'account.addKeyDesc')
        : t(action.key.allowed ? 'account.removeDesc' : 'account.removeRefusedDesc');
  const status =
    phase === 'proof' && !byApp ? t('account.touchExisting') : phase === 'work' && action.kind === 'add' ? t(action.platform ? 'account.touchHello' : 'account.touchNew') : '';
  const errorOf = (field: 'current' | 'code' | 'new') => (fieldError?.field === field ? fieldError.text : undefined);

  return (
    <Modal
      open
      title={title}
      closeLabel={t('action.close')}
      onClose={() => idle && onClose()}
      footer={
        <>
          <Button variant="ghost" disabled={!idle} onClick={onClose}>
            {t('action.cancel')}
          </Button>
          <Button variant={action.kind === 'remove' ? 'danger' : 'primary'} type="submit" form="vr-account-change" loading={!idle} disabled={!canSubmit}>
            {t(action.kind === 'password' ? 'account.savePassword' : action.kind === 'add' ? 'account.register' : 'account.remove')}
          </Button>
        </>
      }
    >
      <form id="vr-account-change" className="vr-stack" onSubmit={submit}>
        <p className="cl-dialog-text">{text}</p>
        {needsProof ? (
          <>
            <Field label={t('account.current')} hint={t(byApp ? 'account.proofHintTotp' : 'account.proofHint')} error={errorOf('current')}>
              {(id) => <TextInput id={id} type="password" autoComplete="current-password" disabled={!idle} value={current} onChange={(e) => setCurrent(e.target.value)} />}
            </Field>
            {byApp && (
              <Field label={t('totp.code')} hint={t('account.totpHint')} error={errorOf('code')}>
                {(id) => <CodeInput id={id} disabled={!idle} value={code} onCode={setCode} />}
              </Field>
            )}
          </>
        ) : (
          <div className="cl-proved">
            <ShieldCheck size={16} />
            <span>{t('account.proved')}</span>
          </div>
        )}
        {action.kind === 'password' && (
          <>
            <Field label={t('account.new')} hint={t('account.newHint', { min: keys.password_min })} error={errorOf('new')}>
              {(id) => <TextInput id={id} type="password" autoComplete="new-password" disabled={!idle} value={next} onChange={(e) => setNext(e.target.value)} />}
            </Field>
            <Field label={t('account.confirm')} error={passwordMismatch(next, confirm) ? t('err.password_mismatch') : undefined}>
              {(id) => <TextInput id={id} type="password" autoComplete="new-password" disabled={!idle} value={confirm} onChange={(e) => setConfirm(e.target.value)} />}
            </Field>
          </>
        )}
        {action.kind === 'add' && (
          <Field label={t('account.keyName')} hint={t('account.keyNameHint')}>
            {(id) => (
              <TextInput
                id={id}
                maxLength={64}
                placeholder={t(action.platform ? 'account.helloName' : 'account.keyNamePlaceholder')}
                disabled={!idle}
                value={keyName}
                onChange={(e) => setKeyName(e.target.value)}
              />
            )}
          </Field>
        )}
        <div className="cl-account-status" role="status" aria-live="polite">
          {status && (
            <>
              <KeyRound size={16} />
              <span>{status}</span>
            </>
          )}
        </div>
      </form>
    </Modal>
  );
}
