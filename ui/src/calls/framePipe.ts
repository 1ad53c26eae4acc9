import { frameKind, type FrameCrypto } from './frameCrypto';

export type Side = 'send' | 'receive';

interface EncodedFrame {
  data: ArrayBuffer;
  type?: string;
}

/**
 * The transform of one sender ("send") or receiver (any other side): frames
 * are handled strictly in order; a frame that must not pass is left out.
 */
export function frameTransform(engine: FrameCrypto, side: string): TransformStream<EncodedFrame, EncodedFrame> {
  const sending = side === 'send';
  return new TransformStream({
    async transform(frame, controller) {
      const kind = frameKind(frame);
      const data = new Uint8Array(frame.data);
      if (sending) {
        const sealed = await engine.encrypt(data, kind);
        if (!sealed) return;
        frame.data = sealed.buffer as ArrayBuffer;
      } else {
        const opened = await engine.decrypt(data, kind);
        if ('drop' in opened) return;
        // Both answers own their whole buffer.
        frame.data = opened.data.buffer as ArrayBuffer;
      }
      controller.enqueue(frame);
    },
  });
}

/** Pipes one stream pair through its side's transform; a broken pipe just ends that stream. */
export function pipeFrames(engine: FrameCrypto, side: string, readable: ReadableStream, writable: WritableStream): Promise<void> {
  return readable.pipeThrough(frameTransform(engine, side)).pipeTo(writable).catch(() => undefined);
}
