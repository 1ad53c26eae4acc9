// Page-wide presence and pictures: the messenger and settings share them.
export { choosePresence, choiceLabelKey, choiceState, presenceChoices, refreshPresence, subscribePresence } from './presenceStore';
export { useOwnPresence, usePresence, useUserPresence } from './usePresence';
export { PeerStatus, PresenceDot, dotDiameter } from './PresenceDot';
export { UserAvatar, useAvatarUrl } from './UserAvatar';
export { clearPictureCaches, holdPreview, previewableTypes } from './pictureCaches';
