import { useCallback, useState } from 'react';
import { sixDigits } from '../app/forms/sixDigits';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, Field, Modal, TextInput, useToast } from '../app/kit';

export interface AdminCode {
  code: string;
  error: string | null;
}

/** Opening the administration window, asking for an authenticator code when the server wants one. */
export function useAdministration(closeMenu: () => void) {
  const { t } = useI18n();
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const [adminCode, setAdminCode] = useState<AdminCode | null>(null);
  const open = useCallback(
    async (code: string | null) => {
      closeMenu();
      setBusy(true);
      try {
        await NativeApi.openAdmin(code);
        setAdminCode(null);
      } catch (error) {
        const failure = errorCode(error);
        if (failure === 'totp_required') setAdminCode({ code: '', error: null });
        else if (failure === 'invalid_totp' && code !== null) setAdminCode({ code: '', error: describeError(t, 'invalid_totp') });
        else if (failure !== 'key_cancelled') {
          setAdminCode(null);
          toast('danger', describeError(t, failure));
        }
      } finally {
        setBusy(false);
      }
    },
    [closeMenu, t, toast],
  );
  return { busy, adminCode, setAdminCode, open };
}

export function AdminCodeDialog(props: { state: AdminCode; busy: boolean; onChange: (state: AdminCode | null) => void; onOpen: (code: string) => void }) {
  const { state, busy, onChange, onOpen } = props;
  const { t } = useI18n();
  const close = () => {
    if (!busy) onChange(null);
  };
  return (
    <Modal
      open
      onClose={close}
      title={t('adminCode.title')}
      closeLabel={t('action.close')}
      footer={
        <>
          <Button variant="ghost" disabled={busy} onClick={close}>
            {t('action.cancel')}
          </Button>
          <Button variant="primary" type="submit" form="cl-admin-code" loading={busy} disabled={state.code.length !== 6}>
            {t('adminCode.open')}
          </Button>
        </>
      }
    >
      <form
        id="cl-admin-code"
        className="vr-stack"
        onSubmit={(event) => {
          event.preventDefault();
          if (state.code.length === 6 && !busy) onOpen(state.code);
        }}
      >
        <p className="cl-dialog-text">{t('adminCode.desc')}</p>
        <Field label={t('totp.code')} error={state.error}>
          {(id) => (
            <TextInput
              id={id}
              className="cl-code-input"
              inputMode="numeric"
              autoComplete="one-time-code"
              placeholder="123456"
              autoFocus
              value={state.code}
              onChange={(event) => onChange({ code: sixDigits(event.target.value), error: null })}
            />
          )}
        </Field>
      </form>
    </Modal>
  );
}
