/// <reference lib="webworker" />
// The call's frame-encryption worker: keys and encoded-frame streams come
// from the page; drops and log lines go back to it.
import { FrameCrypto } from './frameCrypto';
import { pipeFrames } from './framePipe';

const scope = self as unknown as DedicatedWorkerGlobalScope & { onrtctransform?: (event: Event) => void };
const engine = new FrameCrypto({ report: (message) => scope.postMessage(message) });

scope.onmessage = (event: MessageEvent) => {
  const message = event.data as { type?: unknown; epoch?: unknown; key?: unknown; side?: unknown; readable?: unknown; writable?: unknown } | null;
  switch (message?.type) {
    case 'key':
      // The page transfers the key's buffer, so its only copy is here; the engine zeroes it after import.
      if (message.key instanceof ArrayBuffer) void engine.setKey(Number(message.epoch), new Uint8Array(message.key));
      break;
    case 'streams':
      if (message.readable instanceof ReadableStream && message.writable instanceof WritableStream) {
        void pipeFrames(engine, String(message.side), message.readable, message.writable);
      }
      break;
    case 'stats':
      scope.postMessage({ type: 'stats', ...engine.counters });
      break;
  }
};

scope.onrtctransform = (event: Event) => {
  const transformer = (event as Event & { transformer: { readable: ReadableStream; writable: WritableStream; options?: { side?: unknown } } }).transformer;
  void pipeFrames(engine, String(transformer.options?.side), transformer.readable, transformer.writable);
};
