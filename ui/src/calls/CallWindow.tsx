import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { NativeApi } from '../app/bridge/nativeApi';
import type { Prefs } from '../app/bridge/prefs';
import { describeError } from '../app/errors/describeError';
import { useI18n } from '../app/i18n/I18nProvider';
import { Avatar, Button, Callout, classNames } from '../app/kit';
import { Activity, Lock, Maximize, Mic, MicOff, Minimize, MonitorOff, MonitorUp, PhoneOff, Video, VideoOff } from '../app/kit/Icons';
import type { CallRoute } from '../app/root/routes';
import { darkThemeOf, documentLook } from '../app/root/theme';
import { callDurationText } from '../app/format/callDuration';
import { playToneLoop, ringbackPattern } from '../app/sounds/tones';
import { callCapabilities } from './CallSession';
import { CallControl, CallTile, ShareChooser } from './CallParts';
import { CallStatsPanel } from './CallStatsPanel';
import { gridClass, otherPeople, participantName, pick, stageTile, statusKey, tilesOf, type CallSummary } from './callLayout';
import type { ScreenSurface } from './callTypes';
import { releaseEngine, useCallEngine } from './useCallEngine';
import { useCallStateReport, useLeaveGuard, useSecondTick } from './useCallWindowEvents';

const closeAfterEndMs = 1500;

function useSummary(conversation: string) {
  const [summary, setSummary] = useState<CallSummary | null>(null);
  const [me, setMe] = useState<string | null>(null);
  const load = useCallback(() => {
    NativeApi.conversations().then(
      (list) => {
        const found = Array.isArray(list) ? (list as (CallSummary & { id?: unknown })[]).find((c) => c?.id === conversation) : undefined;
        setSummary(found ?? null);
      },
      () => undefined,
    );
  }, [conversation]);
  useEffect(() => {
    load();
    NativeApi.me().then(
      (answer) => {
        const id = (answer as { id?: unknown } | null)?.id;
        setMe(typeof id === 'string' ? id : null);
      },
      () => undefined,
    );
  }, [load]);
  return { summary, me, reload: load };
}

export function CallWindow({ call, prefs }: { call: CallRoute; prefs: Prefs }) {
  const { t } = useI18n();
  const { engine, view, startError } = useCallEngine(call.conversation, call.video, prefs);
  const { summary, me, reload } = useSummary(call.conversation);
  const [actionError, setActionError] = useState<string | null>(null);
  const [pinned, setPinned] = useState<string | null>(null);
  const [full, setFull] = useState(false);
  const [choosing, setChoosing] = useState(false);
  const [statsOpen, setStatsOpen] = useState(() => !NativeApi.native && new URLSearchParams(window.location.search).has('stats'));
  const canShare = useMemo(() => callCapabilities().screen, []);
  useSecondTick();

  const failure = startError ?? view?.failure ?? null;
  const error = failure ? describeError(t, failure) : actionError;
  const title = summary?.title || call.title;
  const live = view !== null && view.status !== 'ended';
  const direct = call.kind === 'direct';

  useCallStateReport(view, title);
  useLeaveGuard(live);

  useEffect(() => {
    document.title = title ? `${title} · Vorlith` : 'Vorlith';
  }, [title]);

  const close = useCallback(() => {
    releaseEngine(engine);
    void NativeApi.callClose().catch(() => undefined);
  }, [engine]);

  const hangUp = useCallback(async () => {
    await engine?.leave().catch(() => undefined);
    close();
  }, [engine, close]);

  const hangUpRef = useRef(hangUp);
  hangUpRef.current = hangUp;
  useEffect(() => NativeApi.listen('call-hangup', () => void hangUpRef.current()), []);

  useEffect(
    () =>
      NativeApi.listen('messenger-changed', () => {
        reload();
        void engine?.refreshKey().catch(() => undefined);
      }),
    [engine, reload],
  );

  const { audio_output, output_volume, noise_suppression } = prefs;
  useEffect(() => engine?.applyPrefs(), [engine, audio_output, output_volume, noise_suppression]);

  // A call that ended by itself closes its window; a failure stays until the user closes it.
  const endedQuietly = view?.status === 'ended' && !failure;
  useEffect(() => {
    if (!endedQuietly) return;
    const timer = setTimeout(close, closeAfterEndMs);
    return () => clearTimeout(timer);
  }, [endedQuietly, close]);

  const ringing = direct && !error && live && view.others === 0;
  useEffect(() => (ringing ? playToneLoop(ringbackPattern, 0.12) : undefined), [ringing]);

  const fullscreen = useCallback((on: boolean | null) => {
    NativeApi.callFullscreen(on).then(
      (answer) => setFull(answer === true),
      () => setFull(false),
    );
  }, []);

  useEffect(() => {
    if (!full || choosing) return;
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && fullscreen(false);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [full, choosing, fullscreen]);

  // The stage is dark in every theme: so are the kit's parts on it.
  const stageTheme = darkThemeOf(documentLook(prefs).theme);
  const act = (action: Promise<void> | undefined) => action?.catch((e: unknown) => setActionError(describeError(t, e instanceof Error ? e.message : String(e))));

  if (failure && (!view || view.status === 'ended')) {
    return (
      <div className="cw cw-ended" data-theme={stageTheme}>
        {/* A start failure, or a call that had started and was lost. */}
        <Callout tone="danger" title={t(startError ? 'call.failed' : 'call.lost')}>
          {error}
        </Callout>
        <Button variant="primary" onClick={close}>
          {t('call.close')}
        </Button>
      </div>
    );
  }

  const tiles = tilesOf(view);
  const stage = stageTile(tiles, pinned);
  const rest = tiles.filter((tile) => tile !== stage);
  const nameOf = (participant: string | undefined) => (participant ? participantName(summary, participant) : '…');
  const labelOf = (tile: (typeof tiles)[number]) => (tile.screen ? t('call.screenOf', { name: nameOf(tile.participant) }) : nameOf(tile.participant));
  const status = t(statusKey(view, call.kind), { n: view?.others ?? 0 });
  const tileProps = (tile: (typeof tiles)[number], onStage: boolean) => ({
    stream: tile.stream,
    label: labelOf(tile),
    screen: tile.screen,
    stage: onStage,
    onPick: () => setPinned(pick(tiles, pinned, tile.key)),
    onFullscreen: () => {
      if (onStage) fullscreen(null);
      else {
        setPinned(tile.key);
        fullscreen(true);
      }
    },
  });
  const people = otherPeople(summary, me);

  return (
    <div className={classNames('cw', full && 'full')} data-theme={stageTheme}>
      {!full && (
        <header className="cw-head">
          <strong>{title}</strong>
          <span>
            {status}
            {view && ` · ${callDurationText(view.since, Date.now())}`}
            {' · '}
            <Lock size={12} aria-hidden="true" /> {t('call.e2e')}
          </span>
        </header>
      )}
      <main className="cw-stage">
        {stage ? (
          <div className={classNames('cw-spot', rest.length > 0 && !full && 'with-strip')}>
            <CallTile {...tileProps(stage, true)} />
            {rest.length > 0 && !full && (
              <div className="cw-strip">
                {rest.map((tile) => (
                  <CallTile key={tile.key} {...tileProps(tile, false)} />
                ))}
              </div>
            )}
          </div>
        ) : tiles.length > 0 ? (
          <div className={classNames('cw-grid', gridClass(tiles.length))}>
            {tiles.map((tile) => (
              <CallTile key={tile.key} {...tileProps(tile, false)} />
            ))}
          </div>
        ) : (
          <div className="cw-people">
            {people.length > 0 ? (
              people.map((p) => (
                <div key={p.user} className="cw-person">
                  <Avatar name={p.name} size={96} />
                  <span>{p.name}</span>
                </div>
              ))
            ) : (
              <div className="cw-person">
                <Avatar name={title || '?'} size={96} />
                <span>{status}</span>
              </div>
            )}
          </div>
        )}
        {view?.screen && (
          <div className="cw-sharing">
            <span>{t('call.youShare')}</span>
            <button type="button" onClick={() => act(engine?.setScreen(false))}>
              {t('call.stopShare')}
            </button>
          </div>
        )}
        {view?.self && <CallTile className="cw-self" stream={view.self} label={t('call.you')} mirrored={prefs.mirror_self} />}
        {(error || view?.cantDecrypt) && (
          <Callout tone="danger" className="cw-error">
            {error ?? t('call.cantDecrypt')}
          </Callout>
        )}
        {statsOpen && engine && <CallStatsPanel engine={engine} nameOf={nameOf} onClose={() => setStatsOpen(false)} />}
      </main>
      <nav className="cw-bar">
        <CallControl
          icon={view?.muted ? <MicOff size={22} /> : <Mic size={22} />}
          label={view?.muted ? t('call.unmute') : t('call.mute')}
          active={view?.muted}
          pressed={view?.muted ?? false}
          onClick={() => engine?.setMuted(!view?.muted)}
        />
        <CallControl
          icon={view?.camera ? <Video size={22} /> : <VideoOff size={22} />}
          label={view?.camera ? t('call.cameraOff') : t('call.cameraOn')}
          pressed={view?.camera ?? false}
          onClick={() => act(engine?.setCamera(!view?.camera))}
        />
        {canShare && (
          <CallControl
            icon={view?.screen ? <MonitorOff size={22} /> : <MonitorUp size={22} />}
            label={view?.screen ? t('call.stopShare') : t('call.share')}
            active={view?.screen}
            expanded={choosing}
            onClick={() => (view?.screen ? act(engine?.setScreen(false)) : setChoosing(true))}
          />
        )}
        <CallControl icon={<Activity size={22} />} label={t('call.stats')} active={statsOpen} pressed={statsOpen} onClick={() => setStatsOpen(!statsOpen)} />
        <CallControl icon={full ? <Minimize size={22} /> : <Maximize size={22} />} label={full ? t('call.exitFull') : t('call.fullscreen')} onClick={() => fullscreen(null)} />
        <CallControl icon={<PhoneOff size={22} />} label={t('call.leave')} danger onClick={() => void hangUp()} />
      </nav>
      <ShareChooser
        open={choosing}
        onClose={() => setChoosing(false)}
        onPick={(surface: ScreenSurface) => {
          setChoosing(false);
          act(engine?.setScreen(true, surface));
        }}
      />
    </div>
  );
}
