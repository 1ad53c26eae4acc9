// The chosen speaker, through a real sound server: a PulseAudio of the
// test's own with two null sinks, whose monitors are recorded. The test sound
// routed to one must be heard there and nowhere else.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { useBrowser } from './harness.mjs';

const dir = mkdtempSync(join(tmpdir(), 'vor-pulse-'));
const soundEnv = { ...process.env, PULSE_SERVER: `unix:${join(dir, 'native')}`, PULSE_RUNTIME_PATH: dir, HOME: dir, XDG_RUNTIME_DIR: dir };
let server = null;

async function startSoundServer() {
  server = spawn(
    'pulseaudio',
    [
      '-n',
      '--daemonize=no',
      '--exit-idle-time=-1',
      '--use-pid-file=no',
      `--load=module-native-protocol-unix socket=${join(dir, 'native')} auth-anonymous=1`,
      // The description becomes the device's label in the page.
      '--load=module-null-sink sink_name=speakers sink_properties=device.description=Speakers',
      '--load=module-null-sink sink_name=headset sink_properties=device.description=Headset',
    ],
    { env: soundEnv, stdio: ['ignore', 'ignore', 'inherit'] },
  );
  for (let waited = 0; waited < 15000; waited += 100) {
    try {
      if (execFileSync('pactl', ['list', 'short', 'sinks'], { env: soundEnv, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).includes('headset')) return;
    } catch {
      // Not up yet.
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the sound server did not start');
}

/**
 * Records a sink's monitor; `peak()` is the loudest sample so far (16-bit).
 * The small fragments matter: by default the server hands a monitor's
 * recording over in fragments of up to two seconds, so a tone can reach the
 * test long after it played.
 */
function recordMonitor(sink) {
  const recorder = spawn('parec', ['-d', sink + '.monitor', '--format=s16le', '--rate=48000', '--channels=1', '--raw', '--latency-msec=20'], { env: soundEnv });
  let peak = 0;
  let flowing = null;
  const started = new Promise((resolve) => (flowing = resolve));
  recorder.stdout.on('data', (chunk) => {
    flowing();
    for (let i = 0; i + 1 < chunk.length; i += 2) peak = Math.max(peak, Math.abs(chunk.readInt16LE(i)));
  });
  return { started, peak: () => peak, stop: () => recorder.kill() };
}

async function waitFor(done, limitMs) {
  for (let waited = 0; waited < limitMs && !done(); waited += 50) await new Promise((r) => setTimeout(r, 50));
}

before(startSoundServer);
// No fake devices: the outputs must be the sound server's sinks. Playwright mutes the browser unless told not to.
const env = useBrowser({ args: ['--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'], launch: { env: soundEnv, ignoreDefaultArgs: ['--mute-audio'] } });
after(() => {
  server?.kill();
  rmSync(dir, { recursive: true, force: true });
});

describe('speaker choice', () => {
  it('plays the test sound on the chosen sink only, at the chosen volume', async () => {
    const { page, problems } = await env.visit('/?demo=signin#settings', { prefs: { output_volume: 50 }, size: { width: 1100, height: 1400 } });
    await page.getByRole('button', { name: 'Audio and video' }).click();
    const speakers = page.locator('select').nth(1);
    await speakers.locator('option', { hasText: 'Headset' }).waitFor({ state: 'attached' });
    await speakers.selectOption({ label: 'Headset' });
    const headset = recordMonitor('headset');
    const other = recordMonitor('speakers');
    try {
      // Both recordings run before the tone starts, so none of it falls before them.
      await Promise.all([headset.started, other.started]);
      await page.getByRole('button', { name: 'Play a test sound' }).click();
      // The tone's 0.2 at half volume is about 3277, give or take the sound server's resampling.
      await waitFor(() => headset.peak() > 2500, 10000);
      await new Promise((r) => setTimeout(r, 700));
      console.log(`# headset peak ${headset.peak()} (expected about 3277), other sink ${other.peak()}`);
      assert.ok(headset.peak() > 2500 && headset.peak() < 4200, `headset peak ${headset.peak()}`);
      assert.ok(other.peak() < 30, `other sink's peak ${other.peak()}`);
    } finally {
      headset.stop();
      other.stop();
    }
    assert.deepEqual(problems, []);
  });
});
