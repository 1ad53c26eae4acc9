import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import type { Translate } from '../app/i18n/translate';
import { asStagedFile, shownFileName, type StagedFile } from './records';

export interface StageContext {
  t: Translate;
  toast: (tone: 'danger' | 'info', text: string) => void;
  maxUploadMb: number;
  append: (file: StagedFile) => void;
}

/**
 * Stages local files one after the other under the given names. A file over
 * the upload limit is refused before a byte of it is read; a failure is said
 * for that file and the next one is tried.
 */
export async function stageLocalFiles(files: readonly { file: File; name: string }[], context: StageContext): Promise<void> {
  const { t, toast, maxUploadMb, append } = context;
  for (const { file, name } of files) {
    if (file.size > maxUploadMb * 1024 * 1024) {
      toast('danger', t('chat.fileTooLarge', { name: shownFileName(name), max: maxUploadMb }));
      continue;
    }
    try {
      const staged = asStagedFile(await NativeApi.stageClipboard(file, name));
      if (!staged) throw 'bad_answer';
      append(staged);
    } catch (error) {
      toast('danger', `${shownFileName(name)}: ${describeError(t, errorCode(error))}`);
    }
  }
}
