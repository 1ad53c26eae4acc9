import { useState, type FormEvent } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, Callout, Field, SegmentedControl, TextInput } from '../app/kit';
import { Fingerprint, Shield, Usb } from '../app/kit/Icons';
import { NewPasswordFields } from './NewPasswordFields';
import type { AccountInfo } from './records';

type Method = 'hello' | 'key';
type Props = { needsPassword: boolean; state: AccountInfo | null; hello: boolean; onDone: () => void };

export function FirstKeySetupStep({ needsPassword, state, hello, onDone }: Props) {
  const { t } = useI18n();
  const [method, setMethod] = useState<Method>(hello ? 'hello' : 'key');
  const useHello = hello && method === 'hello';
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [keyName, setKeyName] = useState(() => t(useHello ? 'account.helloName' : 'key.defaultName'));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const min = state?.password_min ?? 14;

  const chooseMethod = (next: Method) => {
    // Only a name the user has not touched follows the method.
    if (keyName === t('account.helloName') || keyName === t('key.defaultName')) setKeyName(t(next === 'hello' ? 'account.helloName' : 'key.defaultName'));
    setMethod(next);
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (needsPassword && password !== confirm) {
      setError(t('err.password_mismatch'));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await NativeApi.firstSetup(needsPassword ? password : null, keyName.trim(), useHello);
      onDone();
    } catch (e) {
      setError(describeError(t, errorCode(e)));
    } finally {
      setBusy(false);
    }
  };

  const subtitle = needsPassword ? (hello ? 'setup.subtitlePasswordHello' : 'setup.subtitlePassword') : hello ? 'setup.subtitleKeyHello' : 'setup.subtitleKey';
  return (
    <form className="vr-stack" onSubmit={submit}>
      <h1 className="cl-auth-title">{t('setup.title')}</h1>
      <p className="vr-hint">{t(subtitle)}</p>
      {hello && (
        <Field label={t('setup.method')}>
          {() => (
            <SegmentedControl
              ariaLabel={t('setup.method')}
              value={method}
              options={[
                { value: 'hello', label: <><Fingerprint size={14} /> {t('setup.methodHello')}</> },
                { value: 'key', label: <><Usb size={14} /> {t('setup.methodKey')}</> },
              ]}
              onChange={chooseMethod}
            />
          )}
        </Field>
      )}
      <Callout tone="info" icon={<Shield size={18} />}>
        {t(useHello ? 'setup.whyHello' : 'setup.why')}
      </Callout>
      {error && <Callout tone="danger">{error}</Callout>}
      {needsPassword && <NewPasswordFields min={min} password={password} confirm={confirm} onPassword={setPassword} onConfirm={setConfirm} />}
      <Field label={t('key.name')} hint={t(useHello ? 'setup.nameHintHello' : 'key.nameHint')}>
        {(id) => <TextInput id={id} maxLength={64} required value={keyName} onChange={(e) => setKeyName(e.target.value)} />}
      </Field>
      <Button variant="primary" type="submit" className="cl-auth-submit" loading={busy} icon={useHello ? <Fingerprint size={16} /> : <Usb size={16} />}>
        {t(useHello ? 'setup.submitHello' : 'setup.submit')}
      </Button>
      {busy && <p className="vr-hint">{t(useHello ? 'setup.touchHello' : 'setup.touch')}</p>}
    </form>
  );
}
