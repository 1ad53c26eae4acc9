import { useI18n } from '../app/i18n/I18nProvider';
import { Badge, classNames } from '../app/kit';
import type { BadgeTone } from '../app/kit/Blocks';

const levelTones: Record<string, BadgeTone> = {
  yubikey_only: 'success',
  fido2_any: 'info',
  fido2_or_windows_hello: 'warning',
  password_totp: 'danger',
};

export function AuthLevelChoice({ levels, value, onChange, disabled }: { levels: string[]; value: string; onChange: (level: string) => void; disabled: boolean }) {
  const { t } = useI18n();
  return (
    <div className="cl-levels" role="radiogroup" aria-label={t('setupsrv.level')}>
      <div className="cl-levels-label vr-label">{t('setupsrv.level')}</div>
      {levels.map((level, index) => (
        <button
          key={level}
          type="button"
          role="radio"
          aria-checked={level === value}
          className={classNames('cl-level', level === value && 'active')}
          disabled={disabled}
          onClick={() => onChange(level)}
        >
          <span className="cl-level-head">
            <Badge tone={levelTones[level] ?? 'neutral'}>{t(`level.badge.${level}`)}</Badge>
            <strong>{t(`level.title.${level}`)}</strong>
            {index === 0 && <span className="cl-level-reco">{t('setupsrv.recommended')}</span>}
          </span>
          <span className="vr-hint">{t(`level.desc.${level}`)}</span>
        </button>
      ))}
      <p className="vr-hint">{t('setupsrv.levelAdvice')}</p>
    </div>
  );
}
