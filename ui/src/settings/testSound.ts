import type { Prefs } from '../app/bridge/prefs';
import { routeAudioOutput } from '../calls/media';

/**
 * A short 880 Hz tone played through a media element, so it takes the chosen
 * output device and volume exactly as a call's sound does. Answers false when
 * the web view refused to play it.
 */
export async function playTestSound(prefs: Prefs): Promise<boolean> {
  let ctx: AudioContext | null = null;
  try {
    ctx = new AudioContext();
    const destination = ctx.createMediaStreamDestination();
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.frequency.value = 880;
    const element = new Audio();
    element.srcObject = destination.stream;
    // The tone starts once the device is chosen, so none of it plays elsewhere.
    await routeAudioOutput(element, prefs);
    const now = ctx.currentTime;
    gain.gain.setValueAtTime(0.0001, now);
    gain.gain.exponentialRampToValueAtTime(0.2, now + 0.02);
    gain.gain.exponentialRampToValueAtTime(0.0001, now + 0.6);
    osc.connect(gain).connect(destination);
    osc.start(now);
    osc.stop(now + 0.65);
    await element.play();
    const done = ctx;
    setTimeout(() => {
      element.srcObject = null;
      void done.close().catch(() => undefined);
    }, 1000);
    return true;
  } catch {
    void ctx?.close().catch(() => undefined);
    return false;
  }
}
