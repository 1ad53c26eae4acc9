import { useEffect, useState } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, Callout, Field, Modal, SegmentedControl, TextInput, classNames } from '../app/kit';
import { Check, Lock, Search } from '../app/kit/Icons';
import { UserAvatar } from '../app/people';
import { useNewestOnly } from './useLatest';

export const directoryDelayMs = 200;

export interface DirectoryUser {
  id: string;
  username: string;
  display_name: string;
  department: string;
  job_title: string;
  avatar_at: string | null;
}

function asDirectory(value: unknown): DirectoryUser[] | null {
  if (!Array.isArray(value)) return null;
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  return value
    .filter((v): v is Record<string, unknown> => v !== null && typeof v === 'object' && typeof (v as { id?: unknown }).id === 'string')
    .map((v) => ({
      id: v.id as string,
      username: text(v.username),
      display_name: text(v.display_name),
      department: text(v.department),
      job_title: text(v.job_title),
      avatar_at: text(v.avatar_at) || null,
    }));
}

export function personDetail(person: DirectoryUser): string {
  const extra = [person.job_title, person.department].filter((s) => s !== '').join(', ');
  return '@' + person.username + (extra ? ' · ' + extra : '');
}

/** The directory for the query as typed, asked 200 ms after the last change; only the newest answer counts. */
function useDirectory(query: string): DirectoryUser[] {
  const [people, setPeople] = useState<DirectoryUser[]>([]);
  const newest = useNewestOnly();
  useEffect(() => {
    const isNewest = newest();
    const timer = setTimeout(() => {
      NativeApi.directory(query).then(
        (value) => {
          const list = asDirectory(value);
          if (list && isNewest()) setPeople(list);
        },
        () => undefined,
      );
    }, directoryDelayMs);
    return () => clearTimeout(timer);
  }, [query]); // eslint-disable-line react-hooks/exhaustive-deps
  return people;
}

function useOwnId(): string | null {
  const [ownId, setOwnId] = useState<string | null>(null);
  useEffect(() => {
    NativeApi.me().then(
      (me) => {
        const id = (me as { user_id?: unknown } | null)?.user_id;
        if (typeof id === 'string') setOwnId(id);
      },
      () => undefined,
    );
  }, []);
  return ownId;
}

export function NewConversationDialog({ onClose, onCreated }: { onClose: () => void; onCreated: (id: string) => void }) {
  const { t } = useI18n();
  const [kind, setKind] = useState<'direct' | 'channel'>('direct');
  const [query, setQuery] = useState('');
  const [selection, setSelection] = useState<string[]>([]);
  const [name, setName] = useState('');
  const [topic, setTopic] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ownId = useOwnId();
  const people = useDirectory(query).filter((p) => p.id !== ownId);
  const canCreate = kind === 'direct' ? selection.length === 1 : name.trim() !== '';

  const pick = (id: string) => {
    if (kind === 'direct') setSelection([id]);
    else setSelection((old) => (old.includes(id) ? old.filter((x) => x !== id) : [...old, id]));
  };
  const create = async () => {
    setBusy(true);
    setError(null);
    try {
      const id = await NativeApi.createConversation(kind, name.trim(), topic.trim(), selection);
      if (typeof id !== 'string') throw 'bad_answer';
      onCreated(id);
    } catch (failure) {
      setError(describeError(t, errorCode(failure)));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      open
      width={560}
      onClose={onClose}
      title={t('new.title')}
      closeLabel={t('action.close')}
      footer={
        <>
          <Button onClick={onClose}>{t('action.cancel')}</Button>
          <Button variant="primary" loading={busy} disabled={!canCreate} onClick={() => void create()}>
            {t(kind === 'direct' ? 'new.startDirect' : 'new.createChannel')}
          </Button>
        </>
      }
    >
      <div className="vr-stack">
        <SegmentedControl
          ariaLabel={t('new.title')}
          options={[
            { value: 'direct', label: t('new.direct') },
            { value: 'channel', label: t('new.channel') },
          ]}
          value={kind}
          onChange={(value) => {
            setKind(value);
            setSelection([]);
          }}
        />
        {error !== null && <Callout tone="danger">{error}</Callout>}
        {kind === 'channel' && (
          <div className="vr-grid-2">
            <Field label={t('new.name')}>
              {(id) => <TextInput id={id} maxLength={80} placeholder={t('new.namePlaceholder')} autoFocus value={name} onChange={(e) => setName(e.target.value)} />}
            </Field>
            <Field label={t('new.topic')}>{(id) => <TextInput id={id} maxLength={300} value={topic} onChange={(e) => setTopic(e.target.value)} />}</Field>
          </div>
        )}
        <div className="cl-search">
          <Search size={15} aria-hidden="true" />
          <TextInput
            key={kind}
            placeholder={t('new.searchPeople')}
            aria-label={t('new.searchPeople')}
            autoFocus={kind === 'direct'}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
        </div>
        <div className="cl-people">
          {people.length === 0 && <div className="vr-hint">{t('new.nobody')}</div>}
          {people.map((person) => {
            const on = selection.includes(person.id);
            return (
              <button key={person.id} type="button" className={classNames('cl-person', on && 'on')} aria-pressed={on} onClick={() => pick(person.id)}>
                <UserAvatar user={person.id} at={person.avatar_at} name={person.display_name} size={32} presence />
                <span className="cl-person-main">
                  <b>
                    <bdi>{person.display_name}</bdi>
                  </b>
                  <span className="vr-hint">
                    <bdi>{personDetail(person)}</bdi>
                  </span>
                </span>
                {on && <Check size={16} className="cl-person-check" aria-hidden="true" />}
              </button>
            );
          })}
        </div>
        <div className="vr-hint cl-new-hint">
          <Lock size={12} aria-hidden="true" /> {t('new.e2eHint')}
        </div>
      </div>
    </Modal>
  );
}
