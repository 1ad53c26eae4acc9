import { Avatar } from '../kit';
import { holdAvatar } from './pictureCaches';
import { PresenceDot } from './PresenceDot';
import { useHeldUrl } from './useHeldUrl';
import { useUserPresence } from './usePresence';

export function useAvatarUrl(user: string | null | undefined, at: string | null | undefined): string | null {
  const key = user && at ? user + '/' + at : null;
  return useHeldUrl(key, () => holdAvatar(user!, at!)).url;
}

/**
 * A colleague's picture, or their initials until it arrives. presence: true
 * draws the dot from the page's presence, a text draws that state.
 */
export function UserAvatar(props: { user: string | null | undefined; at?: string | null; name: string; size?: number; presence?: boolean | string; className?: string }) {
  const { user, at, name, size = 32, presence, className } = props;
  // Only a colleague with a picture holds one: a long message list draws hundreds of avatars, most of them initials.
  const avatar = user && at ? <PictureAvatar user={user} at={at} name={name} size={size} className={className} /> : <Avatar name={name} size={size} className={className} />;
  if (presence === undefined || presence === false) return avatar;
  return (
    <span className="cl-avatar-dot" style={{ width: size, height: size }}>
      {avatar}
      <AvatarDot user={user} presence={presence} size={size} />
    </span>
  );
}

function PictureAvatar({ user, at, name, size, className }: { user: string; at: string; name: string; size: number; className?: string }) {
  const url = useAvatarUrl(user, at);
  return <Avatar name={name} size={size} src={url} className={className} />;
}

// Only avatars with a dot watch presence: a long message list draws hundreds without one.
function AvatarDot({ user, presence, size }: { user: string | null | undefined; presence: true | string; size: number }) {
  const polled = useUserPresence(presence === true ? user : null);
  const state = typeof presence === 'string' ? presence : polled;
  return state === null ? null : <PresenceDot state={state} size={size} />;
}
