// The short two-note ping for new messages, synthesised by the page. Its
// audio context lives only while a ping sounds: an open one keeps an output
// stream, its rendering thread and the browser's audio service busy while
// the window is idle.
const noteSeconds = 0.4;
const secondNoteAt = 0.12;

let context: AudioContext | null = null;
// Pings of the open context whose last note has not ended yet.
let sounding = 0;

function pageAudio(): AudioContext {
  context ??= new AudioContext();
  void context.resume().catch(() => undefined);
  return context;
}

function note(audio: AudioContext, frequency: number, start: number): OscillatorNode {
  const oscillator = audio.createOscillator();
  const gain = audio.createGain();
  oscillator.type = 'sine';
  oscillator.frequency.value = frequency;
  gain.gain.setValueAtTime(0.0001, start);
  gain.gain.exponentialRampToValueAtTime(0.12, start + 0.02);
  gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.35);
  oscillator.connect(gain).connect(audio.destination);
  oscillator.start(start);
  oscillator.stop(start + noteSeconds);
  return oscillator;
}

/** Plays the message ping once; never fails. */
export function playMessagePing(): void {
  try {
    const audio = pageAudio();
    const now = audio.currentTime;
    note(audio, 880, now);
    const last = note(audio, 1318.5, now + secondNoteAt);
    sounding += 1;
    // Closed when the last note of the last ping has ended, by the audio
    // clock: a device that starts late delays the notes, not the close.
    last.onended = () => {
      sounding -= 1;
      if (sounding > 0 || context !== audio) return;
      context = null;
      void audio.close().catch(() => undefined);
    };
  } catch {
    // No sound device or no audio interface: the ping is a nicety.
  }
}
