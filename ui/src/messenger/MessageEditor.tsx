import { useState } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, Modal, useToast } from '../app/kit';
import { Trash2 } from '../app/kit/Icons';
import type { ChatMessage } from './records';

export const editorRows = (body: string) => Math.min(8, body.split('\n').length + 1);

export function MessageEditor({ conversation, message, onDone }: { conversation: string; message: ChatMessage; onDone: () => void }) {
  const { t } = useI18n();
  const toast = useToast();
  const [text, setText] = useState(message.body);
  const [saving, setSaving] = useState(false);
  const save = async () => {
    const body = text.trim();
    if (body === '' || body === message.body) {
      onDone();
      return;
    }
    setSaving(true);
    try {
      await NativeApi.editMessage(conversation, message.id, body);
      onDone();
    } catch (error) {
      toast('danger', describeError(t, errorCode(error)));
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="cl-edit">
      <textarea
        className="vr-input vr-textarea"
        aria-label={t('msg.edit')}
        rows={editorRows(message.body)}
        autoFocus
        value={text}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
            event.preventDefault();
            void save();
          } else if (event.key === 'Escape') {
            event.preventDefault();
            event.stopPropagation();
            onDone();
          }
        }}
      />
      <div className="cl-edit-actions">
        <span className="vr-hint">{t('msg.editHint')}</span>
        <Button size="sm" variant="ghost" disabled={saving} onClick={onDone}>
          {t('action.cancel')}
        </Button>
        <Button size="sm" variant="primary" loading={saving} onClick={() => void save()}>
          {t('chat.save')}
        </Button>
      </div>
    </div>
  );
}

export function DeleteMessageDialog({ conversation, message, onClose }: { conversation: string; message: ChatMessage; onClose: () => void }) {
  const { t } = useI18n();
  const toast = useToast();
  const remove = () => {
    onClose();
    NativeApi.deleteMessage(conversation, message.id).catch((error: unknown) => toast('danger', describeError(t, errorCode(error))));
  };
  return (
    <Modal
      open
      onClose={onClose}
      title={t('msg.deleteTitle')}
      closeLabel={t('action.close')}
      footer={
        <>
          <Button variant="ghost" onClick={onClose}>
            {t('action.cancel')}
          </Button>
          <Button variant="danger" icon={<Trash2 size={16} />} onClick={remove}>
            {t('msg.delete')}
          </Button>
        </>
      }
    >
      <p className="cl-dialog-text">{t('msg.deleteBody')}</p>
    </Modal>
  );
}
