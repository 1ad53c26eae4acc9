import { NativeApi } from '../bridge/nativeApi';
import { ObjectUrlCache, type Hold } from './objectUrlCache';

export const avatarCache = new ObjectUrlCache({ entries: 256 });
export const previewCache = new ObjectUrlCache({ entries: 32, bytes: 200 * 1024 * 1024 });

/** The raster types a preview may be shown as: never a script or a document. */
export const previewableTypes: readonly string[] = ['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/bmp'];

export function asBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  throw 'bad_answer';
}

function bytesBlob(value: unknown, type: string): Blob {
  return new Blob([asBytes(value) as BlobPart], { type });
}

/** A user's picture at one version, always typed as PNG whatever its format. */
export function holdAvatar(user: string, at: string): Hold {
  return avatarCache.hold(user + '/' + at, () => NativeApi.avatar(user, at).then((bytes) => bytesBlob(bytes, 'image/png')));
}

/** The decrypted picture of a file message, typed as the raster type it claims. */
export function holdPreview(conversation: string, message: string, mime: string): Hold {
  const type = previewableTypes.includes(mime) ? mime : 'image/png';
  return previewCache.hold(conversation + '/' + message, () =>
    NativeApi.filePreview(conversation, message).then((bytes) => bytesBlob(bytes, type)),
  );
}

/** Forgets every decrypted picture: the root calls it whenever nobody is signed in any more. */
export function clearPictureCaches(): void {
  avatarCache.clear();
  previewCache.clear();
}
