import gateModuleUrl from './voiceGate.worklet.ts?worker&url';

/**
 * The microphone's way to the call: with the gate enabled through a rumble
 * filter and the voice gate, else straight; always one mono output track
 * that survives rewiring.
 */
export class VoiceChain {
  private constructor(
    private readonly ctx: AudioContext,
    private readonly source: MediaStreamAudioSourceNode,
    private readonly filter: BiquadFilterNode,
    private readonly gate: AudioWorkletNode,
    private readonly destination: MediaStreamAudioDestinationNode,
    private on: boolean,
  ) {
    this.wire();
  }

  /** Nothing when the web view has no audio worklets; rejects when the graph cannot be built. */
  static async create(microphone: MediaStream, enabled: boolean, moduleUrl = gateModuleUrl): Promise<VoiceChain | null> {
    if (typeof AudioWorkletNode === 'undefined' || typeof AudioContext === 'undefined' || !('audioWorklet' in AudioContext.prototype)) return null;
    const ctx = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
    try {
      await ctx.audioWorklet.addModule(moduleUrl);
      if (ctx.state !== 'running') await ctx.resume().catch(() => undefined);
      if (ctx.state !== 'running') throw new Error('audio context ' + ctx.state);
      const source = ctx.createMediaStreamSource(microphone);
      const filter = new BiquadFilterNode(ctx, { type: 'highpass', frequency: 90, Q: 0.7 });
      const gate = new AudioWorkletNode(ctx, 'vor-voice-gate', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1] });
      const destination = ctx.createMediaStreamDestination();
      destination.channelCount = 1;
      const chain = new VoiceChain(ctx, source, filter, gate, destination, enabled);
      gate.port.postMessage({ enabled });
      return chain;
    } catch (e) {
      await ctx.close().catch(() => undefined);
      throw e;
    }
  }

  get track(): MediaStreamTrack {
    return this.destination.stream.getAudioTracks()[0];
  }

  get enabled(): boolean {
    return this.on;
  }

  setEnabled(on: boolean) {
    if (on === this.on) return;
    this.on = on;
    this.gate.port.postMessage({ enabled: on });
    this.wire();
  }

  close() {
    this.source.disconnect();
    this.track?.stop();
    void this.ctx.close().catch(() => undefined);
  }

  private wire() {
    this.source.disconnect();
    this.filter.disconnect();
    this.gate.disconnect();
    if (this.on) this.source.connect(this.filter).connect(this.gate).connect(this.destination);
    else this.source.connect(this.destination);
  }
}
