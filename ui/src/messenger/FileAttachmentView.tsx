import { useState } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, Modal, useToast } from '../app/kit';
import { Download, ImageOff } from '../app/kit/Icons';
import { holdPreview, previewableTypes } from '../app/people';
import { useHeldUrl } from '../app/people/useHeldUrl';
import { fileKindIcon, formatFileSize, previewLimitBytes } from './files';
import { shownFileName, type ChatMessage, type FileRef } from './records';

export const isPreviewable = (file: FileRef) => previewableTypes.includes(file.mime) && file.size <= previewLimitBytes;

export function ProgressBar({ fraction }: { fraction: number }) {
  const percent = Math.round(Math.min(1, Math.max(0, fraction)) * 100);
  return (
    <span className="cl-bar" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
      <span style={{ width: percent + '%' }} />
    </span>
  );
}

function useSave(conversation: string, message: string) {
  const { t } = useI18n();
  const toast = useToast();
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    try {
      const path = await NativeApi.saveFile(conversation, message);
      if (typeof path === 'string') toast('success', t('chat.saved', { path }));
    } catch (error) {
      toast('danger', describeError(t, errorCode(error)));
    } finally {
      setSaving(false);
    }
  };
  return { saving, save };
}

export function FileAttachmentView(props: {
  conversation: string;
  message: ChatMessage;
  file: FileRef;
  allowSave: boolean;
  progress: number | undefined;
  onImageLoad: () => void;
}) {
  const { conversation, message, file, allowSave, progress, onImageLoad } = props;
  const { t, lang } = useI18n();
  const name = shownFileName(file.name);
  const previewable = isPreviewable(file);
  const preview = useHeldUrl(previewable ? conversation + '/' + message.id : null, () => holdPreview(conversation, message.id, file.mime));
  const [broken, setBroken] = useState(false);
  const [viewerOpen, setViewerOpen] = useState(false);
  const { saving, save } = useSave(conversation, message.id);
  const failed = preview.failed || broken;
  const saveButton = allowSave && (
    <Button size="sm" variant="ghost" className="cl-file-save" icon={<Download size={15} />} loading={saving} aria-label={t('chat.saveName', { name })} title={t('chat.save')} onClick={() => void save()} />
  );
  const bar = saving && progress !== undefined && <ProgressBar fraction={progress} />;
  const size = formatFileSize(file.size, lang);

  if (previewable && !failed) {
    return (
      <div className="cl-file-image">
        <button type="button" className="cl-file-thumb" aria-label={t('chat.openImage', { name })} disabled={!preview.url} onClick={() => setViewerOpen(true)}>
          {preview.url ? <img src={preview.url} alt={name} onLoad={onImageLoad} onError={() => setBroken(true)} /> : <span className="cl-file-loading" />}
        </button>
        <div className="cl-file-caption">
          <bdi className="cl-file-name" title={name}>
            {name}
          </bdi>
          <span className="cl-file-size">{size}</span>
          {saveButton}
        </div>
        {bar}
        {viewerOpen && preview.url && (
          <Modal
            open
            width={1000}
            onClose={() => setViewerOpen(false)}
            title={<bdi>{name}</bdi>}
            closeLabel={t('action.close')}
            footer={
              allowSave ? (
                <Button icon={<Download size={16} />} loading={saving} onClick={() => void save()}>
                  {t('chat.save')}
                </Button>
              ) : undefined
            }
          >
            <img className="cl-file-full" src={preview.url} alt={name} />
          </Modal>
        )}
      </div>
    );
  }

  const Icon = failed ? ImageOff : fileKindIcon(file.mime);
  return (
    <div className="cl-file">
      <span className="cl-file-icon" aria-hidden="true">
        <Icon size={22} />
      </span>
      <div className="cl-file-main">
        <bdi className="cl-file-name" title={name}>
          {name}
        </bdi>
        <span className="cl-file-size">
          {size}
          {failed && ' · ' + t('chat.previewFailed')}
        </span>
        {bar}
      </div>
      {saveButton}
    </div>
  );
}
