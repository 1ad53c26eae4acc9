// The call page's hot paths in Node: the frame worker's encryption and
// decryption per frame size, beside OpenSSL's AES-256-GCM on this machine,
// and the voice gate's cost per 128-frame block. Printed, never asserted.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');
const ts = createRequire(join(ui, 'package.json'))('typescript');

async function load(file) {
  const code = ts.transpileModule(readFileSync(join(ui, 'src', file), 'utf8'), {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  }).outputText;
  return import('data:text/javascript,' + encodeURIComponent(code));
}

const { FrameCrypto } = await load('calls/frameCrypto.ts');
const { VoiceGate } = await load('calls/voiceGate.ts');

async function perSecond(count, run) {
  const start = performance.now();
  for (let i = 0; i < count; i++) await run(i);
  const seconds = (performance.now() - start) / 1000;
  return { rate: count / seconds, micros: (seconds * 1e6) / count };
}

console.log('frame worker, one worker, frames in sequence (Node WebCrypto):');
const key = () => new Uint8Array(32).fill(7);

/** One size's figures, with fresh workers (a receiver must never see a frame twice). */
async function measure(size, kind, count) {
  const sender = new FrameCrypto();
  const receiver = new FrameCrypto();
  await sender.setKey(1, key());
  await receiver.setKey(1, key());
  const plain = new Uint8Array(size).fill(1);
  // The reference: WebCrypto's AES-GCM alone, on the same size in the same run.
  const bareKey = await crypto.subtle.importKey('raw', key(), 'AES-GCM', false, ['encrypt', 'decrypt']);
  const iv = new Uint8Array(12);
  const bareSealed = [];
  const bareEnc = await perSecond(count, async () => bareSealed.push(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, bareKey, plain)));
  const bareDec = await perSecond(count, async (i) => crypto.subtle.decrypt({ name: 'AES-GCM', iv }, bareKey, bareSealed[i]));
  const sealed = [];
  const enc = await perSecond(count, async () => sealed.push(await sender.encrypt(plain, kind)));
  const dec = await perSecond(count, async (i) => receiver.decrypt(sealed[i], kind));
  return { bareEnc, bareDec, enc, dec };
}

for (const [name, size, kind, count] of [
  ['audio 100 B', 100, 'audio', 20000],
  ['video 1200 B', 1200, 'delta', 20000],
  ['key frame 50 KB', 50000, 'key', 4000],
]) {
  await measure(size, kind, Math.min(count, 2000)); // warm-up, so the figures are not the compiler's
  const { bareEnc, bareDec, enc, dec } = await measure(size, kind, count);
  console.log(
    `  ${name.padEnd(16)} encrypt ${Math.round(enc.rate).toString().padStart(7)} frames/s (${enc.micros.toFixed(1)} µs)` +
      `   decrypt ${Math.round(dec.rate).toString().padStart(7)} frames/s (${dec.micros.toFixed(1)} µs)   target ≥ 5000 each way`,
  );
  console.log(
    `  ${''.padEnd(16)} bare AES-GCM ${bareEnc.micros.toFixed(1)} / ${bareDec.micros.toFixed(1)} µs: the worker costs ×${(enc.micros / bareEnc.micros).toFixed(2)} / ×${(dec.micros / bareDec.micros).toFixed(2)}`,
  );
}

try {
  const out = execFileSync('openssl', ['speed', '-evp', 'aes-256-gcm', '-seconds', '1', '-bytes', '1200'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  const line = out.trim().split('\n').pop();
  console.log('openssl speed -evp aes-256-gcm, 1200-byte blocks (k bytes/s):', line);
} catch (e) {
  console.log('openssl speed not available:', e.message);
}

const gate = new VoiceGate();
const block = [new Float32Array(128).map((_, i) => Math.sin(i / 5) * 0.05)];
const out = [new Float32Array(128)];
const blocks = 200000;
const start = performance.now();
for (let i = 0; i < blocks; i++) gate.process(block, out, 48000);
const perBlock = ((performance.now() - start) * 1000) / blocks;
console.log(`voice gate: ${perBlock.toFixed(2)} µs per 128-frame block (the block lasts 2667 µs at 48 kHz)`);
