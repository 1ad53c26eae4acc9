import { useI18n } from '../app/i18n/I18nProvider';
import { Field, TextInput } from '../app/kit';

/** The chosen password and its confirmation, side by side, with the server's minimum. */
export function NewPasswordFields({ min, password, confirm, onPassword, onConfirm, disabled }: { min: number; password: string; confirm: string; onPassword: (v: string) => void; onConfirm: (v: string) => void; disabled?: boolean }) {
  const { t } = useI18n();
  return (
    <div className="vr-grid-2">
      <Field label={t('field.newPassword')} hint={t('hint.password', { min })}>
        {(id) => <TextInput id={id} type="password" autoComplete="new-password" required minLength={min} autoFocus disabled={disabled} value={password} onChange={(e) => onPassword(e.target.value)} />}
      </Field>
      <Field label={t('field.confirmPassword')}>
        {(id) => <TextInput id={id} type="password" autoComplete="new-password" required disabled={disabled} value={confirm} onChange={(e) => onConfirm(e.target.value)} />}
      </Field>
    </div>
  );
}
