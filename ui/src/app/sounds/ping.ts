// The short two-note ping for new messages, synthesised by the page.
let context: AudioContext | null = null;

function pageAudio(): AudioContext {
  context ??= new AudioContext();
  void context.resume().catch(() => undefined);
  return context;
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
  oscillator.stop(start + 0.4);
}

/** Plays the message ping once; never fails. */
export function playMessagePing(): void {
  try {
    const audio = pageAudio();
    const now = audio.currentTime;
    note(audio, 880, now);
    note(audio, 1318.5, now + 0.12);
  } catch {
    // No sound device or no audio interface: the ping is a nicety.
  }
}
