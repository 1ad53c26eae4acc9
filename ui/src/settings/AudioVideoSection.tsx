import { useCallback, useEffect, useRef, useState } from 'react';
import type { Prefs } from '../app/bridge/prefs';
import { useI18n } from '../app/i18n/I18nProvider';
import { describeError } from '../app/errors/describeError';
import { Button, Card, Field, SegmentedControl, Select, SwitchRow } from '../app/kit';
import { Camera, Mic, ScreenShare, Volume2 } from '../app/kit/Icons';
import { canRouteOutput } from '../calls/media';
import { deviceChoices, noDevices, readDevices, type DeviceLists } from './avDevices';
import { playMessagePing } from '../app/sounds/ping';
import { playTestSound } from './testSound';
import { useCameraPreview, useMicrophoneTest } from './useDeviceTests';

export type SetPref = <K extends keyof Prefs>(key: K, value: Prefs[K]) => void;

function DeviceSelect({ devices, noun, value, onChange }: { devices: MediaDeviceInfo[]; noun: string; value: string; onChange: (id: string) => void }) {
  const { t } = useI18n();
  return (
    <Field label={t('av.device')}>
      {(id) => (
        <Select id={id} value={value} onChange={(e) => onChange(e.target.value)}>
          <option value="">{t('av.default')}</option>
          {deviceChoices(devices, noun).map((d) => (
            <option key={d.value} value={d.value}>
              {d.label}
            </option>
          ))}
        </Select>
      )}
    </Field>
  );
}

function LevelMeter({ level }: { level: number }) {
  const { t } = useI18n();
  const percent = Math.round(100 * level);
  return (
    <div className="cl-meter" role="meter" aria-label={t('av.level')} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
      <span style={{ width: percent + '%' }} />
    </div>
  );
}

function Preview({ stream, mirror }: { stream: MediaStream; mirror: boolean }) {
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.srcObject = stream;
  }, [stream]);
  return <video ref={ref} className={mirror ? 'cl-av-preview mirror' : 'cl-av-preview'} autoPlay muted playsInline />;
}

/** Settings section "av": devices, processing, volume and the device tests. */
export function AudioVideoSection({ prefs, setPref }: { prefs: Prefs; setPref: SetPref }) {
  const { t } = useI18n();
  const [devices, setDevices] = useState<DeviceLists>(noDevices);
  const [testing, setTesting] = useState(false);
  const [previewing, setPreviewing] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const reread = useCallback(() => {
    void readDevices().then(setDevices);
  }, []);
  useEffect(() => {
    reread();
    const media = navigator.mediaDevices;
    media?.addEventListener?.('devicechange', reread);
    return () => media?.removeEventListener?.('devicechange', reread);
  }, [reread]);

  const level = useMicrophoneTest(testing, prefs, reread, () => {
    setError(describeError(t, 'call_mic_denied'));
    setTesting(false);
  });
  const preview = useCameraPreview(previewing, prefs, reread, () => {
    setError(describeError(t, 'call_camera_denied'));
    setPreviewing(false);
  });

  const volume = Number(prefs.output_volume);
  return (
    <div className="vr-stack cl-av">
      {!devices.named && <p className="vr-hint">{t('av.namesHidden')}</p>}
      {error && <p className="vr-hint cl-av-error">{error}</p>}
      <Card title={<><Mic size={16} /> {t('av.microphone')}</>}>
        <DeviceSelect devices={devices.microphones} noun={t('av.microphone')} value={prefs.audio_input} onChange={(id) => setPref('audio_input', id)} />
        <div className="cl-av-row">
          <Button size="sm" variant={testing ? 'secondary' : 'primary'} onClick={() => setTesting(!testing)}>
            {testing ? t('av.stopTest') : t('av.testMic')}
          </Button>
          <LevelMeter level={level} />
        </div>
        <SwitchRow label={t('av.echo')} description={t('av.echoDesc')} checked={prefs.echo_cancellation} onChange={(on) => setPref('echo_cancellation', on)} />
        <SwitchRow label={t('av.noise')} description={t('av.noiseDesc')} checked={prefs.noise_suppression} onChange={(on) => setPref('noise_suppression', on)} />
        <SwitchRow label={t('av.gain')} description={t('av.gainDesc')} checked={prefs.auto_gain} onChange={(on) => setPref('auto_gain', on)} />
      </Card>
      <Card title={<><Volume2 size={16} /> {t('av.speaker')}</>}>
        {canRouteOutput() ? (
          <DeviceSelect devices={devices.outputs} noun={t('av.speaker')} value={prefs.audio_output} onChange={(id) => setPref('audio_output', id)} />
        ) : (
          <p className="vr-hint">{t('av.outputSystem')}</p>
        )}
        <Field label={t('av.volume', { n: volume })}>
          {(id) => (
            <input
              id={id}
              className="cl-range"
              type="range"
              min={0}
              max={100}
              step={5}
              value={volume}
              onChange={(e) => setPref('output_volume', Number(e.target.value))}
            />
          )}
        </Field>
        <div className="cl-av-row">
          <Button size="sm" onClick={() => void playTestSound(prefs).then((played) => played || playMessagePing())}>
            {t('av.testSound')}
          </Button>
        </div>
      </Card>
      <Card title={<><Camera size={16} /> {t('av.camera')}</>}>
        <DeviceSelect devices={devices.cameras} noun={t('av.camera')} value={prefs.video_input} onChange={(id) => setPref('video_input', id)} />
        <Field label={t('av.quality')}>
          {() => (
            <SegmentedControl
              ariaLabel={t('av.quality')}
              value={prefs.video_quality === 'sd' ? 'sd' : 'hd'}
              options={[
                { value: 'hd', label: t('av.hd') },
                { value: 'sd', label: t('av.sd') },
              ]}
              onChange={(value) => setPref('video_quality', value)}
            />
          )}
        </Field>
        <SwitchRow label={t('av.mirror')} description={t('av.mirrorDesc')} checked={prefs.mirror_self} onChange={(on) => setPref('mirror_self', on)} />
        <div className="cl-av-row">
          <Button size="sm" variant={previewing ? 'secondary' : 'primary'} onClick={() => setPreviewing(!previewing)}>
            {previewing ? t('av.stopPreview') : t('av.preview')}
          </Button>
        </div>
        {preview && <Preview stream={preview} mirror={prefs.mirror_self} />}
      </Card>
      <Card title={<><ScreenShare size={16} /> {t('av.screen')}</>}>
        <Field label={t('av.screenContent')}>
          {() => (
            <SegmentedControl
              ariaLabel={t('av.screenContent')}
              value={prefs.screen_content === 'motion' ? 'motion' : 'detail'}
              options={[
                { value: 'detail', label: t('av.screenDetail') },
                { value: 'motion', label: t('av.screenMotion') },
              ]}
              onChange={(value) => setPref('screen_content', value)}
            />
          )}
        </Field>
        <p className="vr-hint">{t('av.screenDesc')}</p>
      </Card>
    </div>
  );
}
