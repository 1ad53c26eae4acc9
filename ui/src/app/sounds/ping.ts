// The short two-note ping for new messages, synthesised by the page. Its
// audio context lives only while a ping sounds: an open one keeps an output
// stream, its rendering thread and the browser's audio service busy while
// the window is idle.
const noteSeconds = 0.4;
const secondNoteAt = 0.12;
// Past the last note's end, so its tail is not cut.
const closeAfterMs = (secondNoteAt + noteSeconds) * 1000 + 150;

let context: AudioContext | null = null;
let closeTimer: ReturnType<typeof setTimeout> | undefined;

function pageAudio(): AudioContext {
  context ??= new AudioContext();
  void context.resume().catch(() => undefined);
  return context;
}

// A ping during another keeps the context open until the later one ends.
function closeWhenDone(audio: AudioContext): void {
  clearTimeout(closeTimer);
  closeTimer = setTimeout(() => {
    if (context === audio) context = null;
    void audio.close().catch(() => undefined);
  }, closeAfterMs);
}

function note(audio: AudioContext, frequency: number, start: number): void {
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
}

/** Plays the message ping once; never fails. */
export function playMessagePing(): void {
  try {
    const audio = pageAudio();
    closeWhenDone(audio);
    const now = audio.currentTime;
    note(audio, 880, now);
    note(audio, 1318.5, now + secondNoteAt);
  } catch {
    // No sound device or no audio interface: the ping is a nicety.
  }
}
