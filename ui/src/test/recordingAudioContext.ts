/** Records what is scheduled; its clock is the fake timers' clock, from when its device starts. */
export class RecordingContext {
  static last: RecordingContext;
  /** How long the next contexts' device takes to start. */
  static startDelayMs = 0;
  readonly startDelayMs = RecordingContext.startDelayMs;
  state = 'running';
  closed = false;
  starts: { hz: number; at: number }[] = [];
  readonly destination = {};
  readonly epoch = Date.now();
  constructor() {
    RecordingContext.last = this;
  }
  get currentTime() {
    return Math.max(0, Date.now() - this.epoch - this.startDelayMs) / 1000;
  }
  private untilStarted() {
    return Math.max(0, this.epoch + this.startDelayMs - Date.now());
  }
  createGain() {
    return { gain: this.param(), connect: (n: unknown) => n };
  }
  createDelay() {
    return { delayTime: this.param(), connect: (n: unknown) => n };
  }
  createOscillator() {
    const osc = {
      type: '',
      frequency: { value: 0 },
      onended: null as null | (() => void),
      connect: (n: unknown) => n,
      start: (at: number) => this.starts.push({ hz: osc.frequency.value, at }),
      // Ends when the clock reaches its stop time, as a real node does.
      stop: (at: number) => setTimeout(() => osc.onended?.(), this.untilStarted() + Math.max(0, at - this.currentTime) * 1000),
    };
    return osc;
  }
  resume() {
    return Promise.resolve();
  }
  close() {
    this.closed = true;
    return Promise.resolve();
  }
  private param() {
    return { value: 0, setValueAtTime: () => undefined, exponentialRampToValueAtTime: () => undefined };
  }
}
