// The page's synthesised tones: patterns of notes, each a sine with a short
// bright overtone, repeated with an echo tail.

export interface Note {
  hz: number;
  at: number;
}

export interface TonePattern {
  notes: readonly Note[];
  period: number;
}

export const ringPattern: TonePattern = {
  notes: [
    { hz: 659.25, at: 0 },
    { hz: 830.61, at: 0.14 },
    { hz: 987.77, at: 0.28 },
    { hz: 1318.51, at: 0.42 },
    { hz: 987.77, at: 0.9 },
    { hz: 1318.51, at: 1.04 },
  ],
  period: 3,
};

export const ringbackPattern: TonePattern = {
  notes: [
    { hz: 523.25, at: 0 },
    { hz: 783.99, at: 0.32 },
  ],
  period: 3.5,
};

const partials = [
  { multiple: 1, peak: 1, length: 0.9 },
  { multiple: 4, peak: 0.18, length: 0.25 },
];
const silent = 0.0001;
const attack = 0.012;
const tail = 0.05;

const echoDelay = 0.18;
const echoFeedback = 0.22;
const lead = 0.05;
const horizon = 1;
const stepMs = 250;

/** One pass of a pattern's notes from `start` on. */
export function scheduleNotes(ctx: BaseAudioContext, destination: AudioNode, notes: readonly Note[], start: number, level: number): void {
  for (const note of notes) {
    const t = start + note.at;
    for (const partial of partials) {
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = note.hz * partial.multiple;
      gain.gain.setValueAtTime(silent, t);
      gain.gain.exponentialRampToValueAtTime(level * partial.peak, t + attack);
      gain.gain.exponentialRampToValueAtTime(silent, t + partial.length);
      osc.connect(gain).connect(destination);
      osc.start(t);
      osc.stop(t + partial.length + tail);
    }
  }
}

/**
 * Repeats a pattern with its echo until the answered stop is called. Passes
 * are scheduled at most a second ahead, so a stop silences the loop quickly.
 */
export function playToneLoop(pattern: TonePattern, level = 0.16): () => void {
  let ctx: AudioContext;
  try {
    ctx = new AudioContext();
  } catch {
    return () => undefined;
  }
  const input = ctx.createGain();
  const delay = ctx.createDelay(1);
  delay.delayTime.value = echoDelay;
  const feedback = ctx.createGain();
  feedback.gain.value = echoFeedback;
  input.connect(ctx.destination);
  input.connect(delay);
  delay.connect(feedback).connect(delay);
  delay.connect(ctx.destination);

  let next = ctx.currentTime + lead;
  const step = () => {
    if (ctx.state === 'suspended') void ctx.resume().catch(() => undefined);
    next = Math.max(next, ctx.currentTime + lead);
    while (next < ctx.currentTime + horizon) {
      scheduleNotes(ctx, input, pattern.notes, next, level);
      next += pattern.period;
    }
  };
  void ctx.resume().catch(() => undefined);
  step();
  const timer = setInterval(step, stepMs);
  return () => {
    clearInterval(timer);
    void ctx.close().catch(() => undefined);
  };
}
