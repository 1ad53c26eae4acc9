// Loaded as is into the call's audio context; registers the voice gate.
import { VoiceGate } from './voiceGate';

declare const sampleRate: number;
declare function registerProcessor(name: string, processor: new () => object): void;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}

class VoiceGateProcessor extends AudioWorkletProcessor {
  private readonly gate = new VoiceGate();

  constructor() {
    super();
    this.port.onmessage = (event) => this.gate.receive(event.data);
  }

  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    return this.gate.process(inputs[0], outputs[0], sampleRate);
  }
}

registerProcessor('vor-voice-gate', VoiceGateProcessor);
