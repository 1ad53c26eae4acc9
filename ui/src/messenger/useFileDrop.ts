import { useEffect, useState } from 'react';
import { useI18n } from '../app/i18n/I18nProvider';
import { useToast } from '../app/kit';
import { shownFileName, type StagedFile } from './records';
import { stageLocalFiles } from './stageFiles';
import { useLatest } from './useLatest';

const carriesFiles = (event: DragEvent) => Array.from(event.dataTransfer?.types ?? []).includes('Files');

/** A drop anywhere must never make the web view navigate to the dropped file. */
export function blockDropNavigation(): () => void {
  const block = (event: DragEvent) => event.preventDefault();
  window.addEventListener('dragover', block);
  window.addEventListener('drop', block);
  return () => {
    window.removeEventListener('dragover', block);
    window.removeEventListener('drop', block);
  };
}

/** Whether the item can be read as a file: folders are not sent. */
function isFolder(item: DataTransferItem | undefined): boolean {
  return item?.webkitGetAsEntry?.()?.isDirectory === true;
}

/**
 * Files dragged onto the window: true while a drag of files is over it and a
 * conversation is selected; dropped files are staged as bytes into that
 * conversation, folders skipped with a word each.
 */
export function useFileDrop(selectedId: string | null, maxUploadMb: number, append: (conversation: string, file: StagedFile) => void): boolean {
  const { t } = useI18n();
  const toast = useToast();
  const [over, setOver] = useState(false);
  const latest = useLatest({ selectedId, maxUploadMb, append, t, toast });
  useEffect(() => {
    let depth = 0;
    const enter = (event: DragEvent) => {
      if (!carriesFiles(event)) return;
      depth++;
      setOver(true);
    };
    const leave = (event: DragEvent) => {
      if (!carriesFiles(event)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) setOver(false);
    };
    const drop = (event: DragEvent) => {
      event.preventDefault();
      depth = 0;
      setOver(false);
      const { selectedId: conversation, maxUploadMb: limit, append: add, t: tr, toast: say } = latest.current;
      const transfer = event.dataTransfer;
      if (!transfer || conversation === null) return;
      const items = Array.from(transfer.items ?? []);
      const files = Array.from(transfer.files).flatMap((file, i) => {
        if (isFolder(items.filter((item) => item.kind === 'file')[i])) {
          say('info', tr('chat.dropSkipped', { name: shownFileName(file.name) }));
          return [];
        }
        return [{ file, name: file.name || 'file' }];
      });
      void stageLocalFiles(files, { t: tr, toast: say, maxUploadMb: limit, append: (staged) => add(conversation, staged) });
    };
    window.addEventListener('dragenter', enter);
    window.addEventListener('dragleave', leave);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragenter', enter);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('drop', drop);
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  return over && selectedId !== null;
}
