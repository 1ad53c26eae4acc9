/** Records what is scheduled; its clock is the fake timers' clock. */
export class RecordingContext {
  static last: RecordingContext;
  state = 'running';
  closed = false;
  starts: { hz: number; at: number }[] = [];
  readonly destination = {};
  readonly epoch = Date.now();
  constructor() {
    RecordingContext.last = this;
  }
  get currentTime() {
    return (Date.now() - this.epoch) / 1000;
  }
  createGain() {
    return { gain: this.param(), connect: (n: unknown) => n };
  }
  createDelay() {
    return { delayTime: this.param(), connect: (n: unknown) => n };
  }
  createOscillator() {
    const osc = { type: '', frequency: { value: 0 }, connect: (n: unknown) => n, start: (at: number) => this.starts.push({ hz: osc.frequency.value, at }), stop: () => undefined };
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
