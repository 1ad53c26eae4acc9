import { useRef, useState } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, classNames, useToast } from '../app/kit';
import { Paperclip, Send, X } from '../app/kit/Icons';
import { LifetimeChoice } from './Expiry';
import { expiryLabel } from './expiry';
import { formatFileSize, pastedFileName } from './files';
import { ProgressBar } from './FileAttachmentView';
import { asStagedFiles, shownFileName, type ChatMessage, type ConversationSummary, type StagedFile } from './records';
import { firstTooBig, sendAll } from './sendLoop';
import { stageLocalFiles } from './stageFiles';
import { uploadLimitBytes, type FilePolicy } from './useOrgPolicies';

export function StagedFiles(props: { staged: readonly StagedFile[]; limitBytes: number; sending: boolean; progress: Readonly<Record<string, number>>; onRemove: (file: StagedFile) => void }) {
  const { staged, limitBytes, sending, progress, onRemove } = props;
  const { t, lang } = useI18n();
  if (staged.length === 0) return null;
  return (
    <ul className="cl-staged" aria-label={t('chat.attach')}>
      {staged.map((file) => {
        const name = shownFileName(file.name);
        return (
          <li key={file.id} className={classNames('cl-staged-file', file.size > limitBytes && 'too-big')}>
            <Paperclip size={14} aria-hidden="true" />
            <bdi className="cl-staged-name" title={name}>
              {name}
            </bdi>
            <span className="cl-staged-size">{formatFileSize(file.size, lang)}</span>
            {sending && progress[file.id] !== undefined ? (
              <ProgressBar fraction={progress[file.id]} />
            ) : (
              <button type="button" className="cl-staged-remove" aria-label={t('chat.removeFile', { name })} disabled={sending} onClick={() => onRemove(file)}>
                <X size={14} />
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}

export function Composer(props: {
  conv: ConversationSummary;
  text: string;
  setText: (text: string) => void;
  staged: readonly StagedFile[];
  setStaged: (change: (old: StagedFile[]) => StagedFile[]) => void;
  policy: FilePolicy;
  allowEphemeral: boolean;
  lifetime: number | null;
  setLifetime: (seconds: number | null) => void;
  progress: Readonly<Record<string, number>>;
  onSent: (message: ChatMessage) => void;
}) {
  const { conv, text, setText, staged, setStaged, policy, allowEphemeral, lifetime, setLifetime, progress, onSent } = props;
  const { t } = useI18n();
  const toast = useToast();
  const [sending, setSending] = useState(false);
  const busy = useRef(false);
  const limit = uploadLimitBytes(policy);
  const effectiveLifetime = allowEphemeral ? lifetime : null;
  const append = (files: StagedFile[]) => setStaged((old) => [...old, ...files]);
  const fail = (error: unknown) => toast('danger', describeError(t, errorCode(error)));

  const send = async () => {
    const body = text.trim();
    if (busy.current || (body === '' && staged.length === 0)) return;
    const tooBig = firstTooBig(staged, limit);
    if (tooBig) {
      toast('danger', t('chat.fileTooLarge', { name: shownFileName(tooBig.name), max: policy.max_upload_mb }));
      return;
    }
    busy.current = true;
    setSending(true);
    try {
      await sendAll(conv.id, body, staged, effectiveLifetime, {
        onSent,
        clearText: () => setText(''),
        unstageSent: (id) => setStaged((old) => old.filter((f) => f.id !== id)),
      });
    } catch (error) {
      fail(error);
    } finally {
      busy.current = false;
      setSending(false);
    }
  };

  const attach = () => NativeApi.pickFiles().then((files) => append(asStagedFiles(files)), fail);

  const paste = (event: React.ClipboardEvent<HTMLTextAreaElement>) => {
    const files = Array.from(event.clipboardData.files);
    if (files.length === 0 || !conv.ready) return;
    event.preventDefault();
    const now = Date.now();
    void stageLocalFiles(
      files.map((file) => ({ file, name: pastedFileName(file.name, file.type, now, t('chat.pastedName')) })),
      { t, toast, maxUploadMb: policy.max_upload_mb, append: (file) => append([file]) },
    );
  };

  const placeholder =
    effectiveLifetime !== null
      ? t('eph.placeholder', { time: expiryLabel(t, effectiveLifetime) })
      : t(conv.kind === 'channel' ? 'chat.placeholderChannel' : 'chat.placeholder', { name: conv.title });

  return (
    <>
      <StagedFiles
        staged={staged}
        limitBytes={limit}
        sending={sending}
        progress={progress}
        onRemove={(file) => {
          void NativeApi.unstage(file.id);
          setStaged((old) => old.filter((f) => f.id !== file.id));
        }}
      />
      <form
        className="cl-composer"
        onSubmit={(event) => {
          event.preventDefault();
          void send();
        }}
      >
        <Button variant="ghost" icon={<Paperclip size={18} />} aria-label={t('chat.attach')} title={t('chat.attach')} disabled={!conv.ready || sending} onClick={() => void attach()} />
        {allowEphemeral && <LifetimeChoice value={lifetime} onChange={setLifetime} />}
        <textarea
          className="cl-composer-input"
          rows={1}
          aria-label={t('chat.message')}
          placeholder={placeholder}
          disabled={!conv.ready}
          value={text}
          onChange={(event) => setText(event.target.value)}
          onPaste={paste}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
              event.preventDefault();
              void send();
            }
          }}
        />
        <Button
          type="submit"
          variant="primary"
          icon={<Send size={16} />}
          aria-label={t('chat.send')}
          loading={sending}
          disabled={!conv.ready || (text.trim() === '' && staged.length === 0)}
        />
      </form>
      <div className="cl-composer-hint">{t(conv.ready ? 'chat.enterHint' : 'chat.preparing')}</div>
    </>
  );
}
