// A coturn relay on loopback for the call tests: its own folder, user
// database and log, stopped (and the folder removed) at the end.
import { spawn } from 'node:child_process';
import { after, before } from 'node:test';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createSocket } from 'node:dgram';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const turnserver = '/usr/bin/turnserver';

function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const socket = createSocket('udp4');
    socket.on('error', reject);
    socket.bind(0, '127.0.0.1', () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

export async function startTurnRelay() {
  if (!existsSync(turnserver)) throw new Error(`coturn is missing at ${turnserver}: run scripts/install-deps`);
  const dir = mkdtempSync(join(tmpdir(), 'vor-ui-turn-'));
  const port = await freeUdpPort();
  const relayBase = 40000 + Math.floor(Math.random() * 20000);
  const log = join(dir, 'turn.log');
  const user = 'caller';
  const password = 'loopback-only';
  // Loopback peers are refused by default; these tests have nothing else.
  const child = spawn(
    turnserver,
    [
      '-c', '/dev/null', '--listening-ip', '127.0.0.1', '--relay-ip', '127.0.0.1', '--listening-port', String(port),
      '--min-port', String(relayBase), '--max-port', String(relayBase + 200), '--lt-cred-mech', '--realm', 'vorlith.test',
      '--user', `${user}:${password}`, '--userdb', join(dir, 'turndb'), '--pidfile', join(dir, 'turn.pid'),
      '--log-file', log, '--simple-log', '--no-cli', '--no-tls', '--no-dtls', '--no-tcp-relay', '--allow-loopback-peers',
    ],
    { stdio: 'ignore' },
  );
  const stop = async () => {
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      await new Promise((resolve) => child.once('exit', resolve));
    }
    rmSync(dir, { recursive: true, force: true });
  };
  for (let waited = 0; ; waited += 100) {
    const text = existsSync(log) ? readFileSync(log, 'utf8') : '';
    if (text.includes('Total General servers')) break;
    if (child.exitCode !== null || waited > 10000) {
      await stop();
      throw new Error('coturn did not start:\n' + text);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return { iceServer: { urls: [`turn:127.0.0.1:${port}?transport=udp`], username: user, credential: password }, stop };
}

/** One relay for a test file: started before its tests, stopped after them. */
export function useTurnRelay() {
  const relay = { iceServer: null };
  let running = null;
  before(async () => {
    running = await startTurnRelay();
    relay.iceServer = running.iceServer;
  });
  after(async () => {
    await running?.stop();
  });
  return relay;
}
