import { useCallback, useEffect, useState } from 'react';
import { NativeApi, errorCode } from '../app/bridge/nativeApi';
import type { Prefs } from '../app/bridge/prefs';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Button, EmptyState, classNames, useToast } from '../app/kit';
import { SquarePen, Upload, WifiOff } from '../app/kit/Icons';
import { subscribePresence } from '../app/people';
import { playMessagePing } from '../app/sounds/ping';
import type { AppStatus } from '../app/root/appStatus';
import { AdminCodeDialog, useAdministration } from './AdminCodeDialog';
import { CallBanner } from './CallBanner';
import { UpdateBanner } from '../updates/UpdateBanner';
import { ConversationPane } from './ConversationPane';
import { NewConversationDialog } from './NewConversationDialog';
import { cancelIdle, whenIdle } from './idle';
import { pageAttended } from './pageFocus';
import type { ChatMessage, SearchHit, StagedFile } from './records';
import { SideBar } from './SideBar';
import { prepareTimeFormats } from './timeline';
import { useCallState } from './useCallState';
import { useConversationData } from './useConversationData';
import { useFileDrop } from './useFileDrop';
import { useLatest } from './useLatest';
import { useMessageSearch } from './useMessageSearch';
import { useFilePolicy, useOrgPolicies, useProfile } from './useOrgPolicies';
import { Watermark } from './Watermark';

/** The ping for new messages elsewhere, while the user is looking at the window. */
export function shouldPing(payload: unknown, selectedId: string | null, prefs: Prefs): boolean {
  if (!Array.isArray(payload) || prefs.sounds !== true || !pageAttended()) return false;
  return payload.some((notice) => notice !== null && typeof notice === 'object' && (notice as { conversation?: unknown }).conversation !== selectedId);
}

export function MessengerScreen({ info, prefs, onSettings, onSignedOut }: { info: AppStatus; prefs: Prefs; onSettings: () => void; onSignedOut: () => void }) {
  const { t, lang } = useI18n();
  const toast = useToast();
  const [paneOpen, setPaneOpen] = useState(false);
  const [searchText, setSearchText] = useState('');
  const [highlightId, setHighlightId] = useState<string | null>(null);
  const [newDialogOpen, setNewDialogOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [connection, setConnection] = useState('online');
  const [staged, setStagedMap] = useState<Record<string, StagedFile[]>>({});
  const [composerText, setComposerText] = useState('');
  const [joining, setJoining] = useState(false);

  useEffect(() => subscribePresence(), []);
  useEffect(() => {
    const handle = whenIdle(() => prepareTimeFormats(lang));
    return () => cancelIdle(handle);
  }, [lang]);
  useEffect(
    () =>
      NativeApi.listen('history-status', (payload) => {
        const restored = (payload as { restored?: unknown } | null)?.restored;
        if (typeof restored === 'number' && restored > 0) toast('success', t('history.restored', { n: restored }));
      }),
    [toast, t],
  );
  const callState = useCallState();
  const profile = useProfile();
  const orgPolicies = useOrgPolicies();
  const data = useConversationData();
  const { conversations, selectedId, select, messages, loadConversations, loadMessages, appendMessage } = data;
  const filePolicy = useFilePolicy();
  const latestPrefs = useLatest(prefs);
  const latestSignedOut = useLatest(onSignedOut);

  useEffect(() => {
    void loadConversations();
    const offs = [
      // The open conversation's messages are asked for first: their answer, drawn at once, is what is watched.
      NativeApi.listen('messenger-changed', () => {
        loadMessages();
        void loadConversations();
      }),
      NativeApi.listen('connection', (payload) => setConnection(typeof payload === 'string' ? payload : 'offline')),
      NativeApi.listen('call-accept', (payload) => {
        if (typeof payload !== 'string') return;
        select(payload);
        setPaneOpen(true);
      }),
      NativeApi.listen('incoming', (payload) => {
        if (shouldPing(payload, data.selected.current, latestPrefs.current)) playMessagePing();
      }),
      NativeApi.listen('signed-out', () => latestSignedOut.current()),
    ];
    return () => offs.forEach((off) => off());
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const addStaged = useCallback((conversation: string, file: StagedFile) => {
    setStagedMap((map) => ({ ...map, [conversation]: [...(map[conversation] ?? []), file] }));
  }, []);
  const dragging = useFileDrop(selectedId, filePolicy.max_upload_mb, addStaged);
  const hits = useMessageSearch(searchText, conversations);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  const admin = useAdministration(closeMenu);

  const selected = conversations.find((c) => c.id === selectedId) ?? null;
  const pick = useCallback(
    (id: string) => {
      select(id);
      setPaneOpen(true);
    },
    [select],
  );
  const pickHit = useCallback(
    (hit: SearchHit) => {
      pick(hit.conversation);
      setHighlightId(hit.message.id);
    },
    [pick],
  );
  const onHighlighted = useCallback(() => setHighlightId(null), []);
  const onSent = useCallback((message: ChatMessage) => selected && appendMessage(message, selected.id), [selected, appendMessage]);
  const setStaged = useCallback(
    (change: (old: StagedFile[]) => StagedFile[]) => {
      if (selectedId === null) return;
      setStagedMap((map) => ({ ...map, [selectedId]: change(map[selectedId] ?? []) }));
    },
    [selectedId],
  );
  const openCall = async (video: boolean) => {
    if (!selected) return;
    setJoining(true);
    try {
      await NativeApi.callOpen(selected.id, selected.title, selected.kind, video);
    } catch (error) {
      toast('danger', describeError(t, errorCode(error)));
    } finally {
      setJoining(false);
    }
  };
  const signOut = () => {
    NativeApi.signOut()
      .catch(() => undefined)
      .then(onSignedOut);
  };

  const callEntry = callState ? conversations.find((c) => c.id === callState.conversation) : undefined;
  const ownName = profile?.display_name || info.user || '';

  return (
    <div className={classNames('cl-chat', paneOpen && 'open')}>
      <SideBar
        serverName={info.server_name ?? ''}
        online={connection === 'online'}
        menu={{
          user: info.user ?? '',
          device: info.device_name ?? '',
          profile,
          open: menuOpen,
          setOpen: setMenuOpen,
          adminBusy: admin.busy,
          onSettings,
          onAdmin: () => void admin.open(null),
          onSignOut: signOut,
        }}
        searchText={searchText}
        setSearchText={setSearchText}
        conversations={conversations}
        hits={hits}
        selectedId={selectedId}
        me={profile?.user_id ?? null}
        onPick={pick}
        onHit={pickHit}
        onNew={() => setNewDialogOpen(true)}
      />
      <main className="cl-pane">
        <UpdateBanner />
        {callState && <CallBanner call={callState} title={callEntry?.title ?? callState.title} direct={callEntry?.kind === 'direct'} />}
        {connection !== 'online' && (
          <div className="cl-offline" role="status">
            <WifiOff size={15} aria-hidden="true" /> {t('chat.offline')}
          </div>
        )}
        {selected && dragging && (
          <div className="cl-drop" aria-hidden="true">
            <Upload size={28} />
            <b>{t('chat.dropTitle', { name: selected.title })}</b>
            <span className="vr-hint">{t('chat.dropHint')}</span>
          </div>
        )}
        {selected ? (
          <ConversationPane
            conv={selected}
            me={profile?.user_id ?? null}
            messages={messages}
            allowCopy={orgPolicies?.allow_external_clipboard ?? true}
            allowEphemeral={orgPolicies?.allow_ephemeral ?? false}
            inCall={callState !== null}
            joining={joining}
            highlight={highlightId}
            policy={filePolicy}
            staged={staged[selected.id] ?? noStaged}
            composerText={composerText}
            setComposerText={setComposerText}
            onCall={(video) => void openCall(video)}
            onBack={() => setPaneOpen(false)}
            onLeft={() => {
              select(null);
              setPaneOpen(false);
              void loadConversations();
            }}
            onHighlighted={onHighlighted}
            onSent={onSent}
            setStaged={setStaged}
          />
        ) : (
          <div className="cl-pane-empty">
            <EmptyState
              icon={<SquarePen size={22} />}
              title={t('chat.emptyTitle')}
              action={
                <Button variant="primary" icon={<SquarePen size={16} />} onClick={() => setNewDialogOpen(true)}>
                  {t('chat.new')}
                </Button>
              }
            >
              {t('chat.emptyHint')}
            </EmptyState>
          </div>
        )}
        {orgPolicies?.watermark && <Watermark name={ownName} device={info.device_name ?? ''} prefs={prefs} />}
      </main>
      {newDialogOpen && (
        <NewConversationDialog
          onClose={() => setNewDialogOpen(false)}
          onCreated={(id) => {
            setNewDialogOpen(false);
            void loadConversations().then(() => pick(id));
          }}
        />
      )}
      {admin.adminCode && <AdminCodeDialog state={admin.adminCode} busy={admin.busy} onChange={admin.setAdminCode} onOpen={(code) => void admin.open(code)} />}
    </div>
  );
}

const noStaged: StagedFile[] = [];
