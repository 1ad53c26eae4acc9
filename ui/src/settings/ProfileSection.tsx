import { useState } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useStartOnce } from '../app/forms/useOnce';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, Callout, Card, useToast } from '../app/kit';
import { UserAvatar } from '../app/people';
import { ImageUp, Trash2 } from '../app/kit/Icons';
import { readProfile, type ProfileInfo } from './records';

export function ProfileSection({ signedIn, fallbackName }: { signedIn: boolean; fallbackName: string }) {
  const { t } = useI18n();
  const toast = useToast();
  const [profile, setProfile] = useState<ProfileInfo | null>(null);
  const [running, setRunning] = useState<'pick' | 'remove' | null>(null);
  useStartOnce(() => {
    if (!signedIn) return;
    NativeApi.profile().then(
      (answer) => setProfile(readProfile(answer)),
      () => undefined,
    );
  });
  if (!signedIn) return <Callout tone="info">{t('profile.signIn')}</Callout>;

  const run = async (kind: 'pick' | 'remove') => {
    setRunning(kind);
    try {
      if (kind === 'pick') {
        const at = await NativeApi.pickAvatar();
        // A cancelled file dialog answers null: nothing changed.
        if (typeof at === 'string') {
          setProfile((p) => p && { ...p, avatar_at: at });
          toast('success', t('profile.saved'));
        }
      } else {
        await NativeApi.removeAvatar();
        setProfile((p) => p && { ...p, avatar_at: null });
        toast('success', t('profile.removed'));
      }
    } catch (e) {
      toast('danger', describeError(t, errorCode(e)));
    } finally {
      setRunning(null);
    }
  };

  const name = profile?.display_name || fallbackName;
  const hasPicture = Boolean(profile?.avatar_at);
  return (
    <Card title={t('profile.picture')} description={t('profile.pictureDesc')}>
      <div className="cl-profile">
        <UserAvatar user={profile?.user_id ?? null} at={profile?.avatar_at ?? null} name={name} size={88} />
        <div className="cl-profile-main">
          <strong>{name}</strong>
          <div className="cl-profile-actions">
            <Button variant="primary" icon={<ImageUp size={16} />} loading={running === 'pick'} disabled={!profile || running !== null} onClick={() => void run('pick')}>
              {t(hasPicture ? 'profile.change' : 'profile.add')}
            </Button>
            {hasPicture && (
              <Button variant="ghost" icon={<Trash2 size={16} />} loading={running === 'remove'} disabled={running !== null} onClick={() => void run('remove')}>
                {t('profile.remove')}
              </Button>
            )}
          </div>
          <p className="vr-hint">{t('profile.formats')}</p>
        </div>
      </div>
    </Card>
  );
}
