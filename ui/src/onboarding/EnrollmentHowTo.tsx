import { useI18n } from '../app/i18n/I18nProvider';
import { phoneVariant } from '../app/errors/platform';
import { KeyRound, Link, Lock, Network, ShieldCheck } from '../app/kit/Icons';
import { HowTo } from './OnboardingLayout';

export function EnrollmentHowTo() {
  const { t } = useI18n();
  return (
    <HowTo
      title={t('welcome.howTitle')}
      steps={[
        { icon: <Link size={18} />, title: t('welcome.step1'), hint: t('welcome.step1d') },
        { icon: <KeyRound size={18} />, title: t('welcome.step2'), hint: t(phoneVariant('welcome.step2d')) },
        { icon: <ShieldCheck size={18} />, title: t('welcome.step3'), hint: t('welcome.step3d') },
      ]}
      assurances={[
        { icon: <Network size={16} />, text: t('welcome.assure1') },
        { icon: <Lock size={16} />, text: t('welcome.assure2') },
      ]}
    />
  );
}
