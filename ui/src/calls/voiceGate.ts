// The voice gate: follows the background level by minimum tracking over the
// last 2 s and lets the sound through in full only while it rises well above
// it. Closed, it lowers the sound instead of cutting it.

export const gateConstants = {
  windowSeconds: 0.25,
  windowsKept: 8,
  openingFactor: 2,
  minimumLevel: 0.003,
  closedGain: 0.08,
  holdSeconds: 0.35,
  attackSeconds: 0.004,
  releaseSeconds: 0.15,
} as const;

const c = gateConstants;

export class VoiceGate {
  enabled = true;
  gain = 1;
  private hold = 0;
  private readonly minima: number[] = [];
  private windowMinimum = Infinity;
  private windowElapsed = 0;
  floor = 0.001;

  /** A message of the gate's port: only a boolean `enabled` means anything. */
  receive(message: unknown) {
    const enabled = (message as { enabled?: unknown } | null)?.enabled;
    if (typeof enabled === 'boolean') this.enabled = enabled;
  }

  /** One rendering block; always answers true, so the processor stays alive. */
  process(input: readonly Float32Array[] | undefined, output: Float32Array[] | undefined, sampleRate: number): boolean {
    if (!input || input.length === 0 || !output || output.length === 0) return true;
    const n = input[0].length;
    if (n === 0) return true;
    const block = n / sampleRate;

    let sum = 0;
    for (const channel of input) for (let i = 0; i < n; i++) sum += channel[i] * channel[i];
    const rms = Math.sqrt(sum / (n * input.length)) + 1e-9;

    this.windowMinimum = Math.min(this.windowMinimum, rms);
    this.windowElapsed += block;
    if (this.windowElapsed >= c.windowSeconds) {
      this.minima.push(this.windowMinimum);
      while (this.minima.length > c.windowsKept) this.minima.shift();
      this.windowMinimum = Infinity;
      this.windowElapsed = 0;
      this.floor = Math.max(1e-5, Math.min(...this.minima));
    }

    let target = 1;
    if (this.enabled) {
      if (rms > Math.max(this.floor * c.openingFactor, c.minimumLevel)) this.hold = c.holdSeconds;
      else this.hold -= block;
      target = this.hold > 0 ? 1 : c.closedGain;
    }

    const tau = target > this.gain ? c.attackSeconds : c.releaseSeconds;
    const g0 = this.gain;
    const g1 = g0 + (target - g0) * (1 - Math.exp(-block / tau));
    this.gain = g1;

    for (let ch = 0; ch < output.length; ch++) {
      const source = input[Math.min(ch, input.length - 1)];
      const sink = output[ch];
      for (let i = 0; i < n; i++) sink[i] = source[i] * (g0 + ((g1 - g0) * i) / n);
    }
    return true;
  }
}
