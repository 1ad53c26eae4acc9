import { useEffect, useRef, useState } from 'react';
import type { Prefs } from '../app/bridge/prefs';
import { cameraConstraints, microphoneConstraints } from '../calls/media';
import { meterLevel } from './avDevices';

const meterWindow = 1024;

function stopTracks(stream: MediaStream | null) {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

/**
 * While on, the microphone's level (0 to 1) each animation frame; a change
 * of any of the four microphone preferences restarts the capture.
 */
export function useMicrophoneTest(on: boolean, prefs: Prefs, onGranted: () => void, onRefused: () => void): number {
  const [level, setLevel] = useState(0);
  const callbacks = useRef({ onGranted, onRefused });
  callbacks.current = { onGranted, onRefused };
  const { audio_input, echo_cancellation, noise_suppression, auto_gain } = prefs;
  useEffect(() => {
    if (!on) return;
    let gone = false;
    let stream: MediaStream | null = null;
    let ctx: AudioContext | null = null;
    let frame = 0;
    const constraints = microphoneConstraints({ ...prefs, audio_input, echo_cancellation, noise_suppression, auto_gain });
    navigator.mediaDevices.getUserMedia({ audio: constraints, video: false }).then(
      (captured) => {
        if (gone) return stopTracks(captured);
        stream = captured;
        callbacks.current.onGranted();
        ctx = new AudioContext();
        const analyser = ctx.createAnalyser();
        analyser.fftSize = meterWindow;
        ctx.createMediaStreamSource(captured).connect(analyser);
        const samples = new Float32Array(meterWindow);
        const tick = () => {
          analyser.getFloatTimeDomainData(samples);
          setLevel(meterLevel(samples));
          frame = requestAnimationFrame(tick);
        };
        frame = requestAnimationFrame(tick);
      },
      () => !gone && callbacks.current.onRefused(),
    );
    return () => {
      gone = true;
      cancelAnimationFrame(frame);
      stopTracks(stream);
      void ctx?.close().catch(() => undefined);
      setLevel(0);
    };
    // prefs is read only for the four keys named here.
  }, [on, audio_input, echo_cancellation, noise_suppression, auto_gain]); // eslint-disable-line react-hooks/exhaustive-deps
  return level;
}

/** While on, the camera's stream; a change of camera or quality restarts it. */
export function useCameraPreview(on: boolean, prefs: Prefs, onGranted: () => void, onRefused: () => void): MediaStream | null {
  const [stream, setStream] = useState<MediaStream | null>(null);
  const callbacks = useRef({ onGranted, onRefused });
  callbacks.current = { onGranted, onRefused };
  const { video_input, video_quality } = prefs;
  useEffect(() => {
    if (!on) return;
    let gone = false;
    let captured: MediaStream | null = null;
    navigator.mediaDevices.getUserMedia({ video: cameraConstraints({ ...prefs, video_input, video_quality }), audio: false }).then(
      (s) => {
        if (gone) return stopTracks(s);
        captured = s;
        setStream(s);
        callbacks.current.onGranted();
      },
      () => !gone && callbacks.current.onRefused(),
    );
    return () => {
      gone = true;
      stopTracks(captured);
      setStream(null);
    };
  }, [on, video_input, video_quality]); // eslint-disable-line react-hooks/exhaustive-deps
  return stream;
}
