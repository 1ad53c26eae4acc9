// What the end-to-end drivers share: the local organisation, one program
// instance (its own X server, session bus, folders, TPM) with its automation
// socket, and the page helpers that act on a window as a person would.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const program = process.env.VORLITH_E2E;
export const localOrgProgram = process.env.VORLITH_LOCAL_ORG;
// Run outside ctest, the instances' folders (their software TPM's keys
// among them) go to a temporary folder, never into the source tree. Always
// absolute: the program ignores relative XDG folders, as the XDG base
// directory rules ask, and would use the real home's profile instead.
export const outDir = path.resolve(process.env.VORLITH_E2E_OUT ?? mkdtempSync(path.join(os.tmpdir(), 'vorlith-e2e-')));

// Polls `probe` until it gives a truthy value, which is returned; a program
// that is gone (an error marked `gone`) ends the wait at once.
export async function waitFor(what, probe, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      if (error.gone) throw error;
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(250);
  }
}

// vorlith-local-org --json: its ready line, and its end when stdin closes.
export async function startLocalOrg() {
  const child = spawn(localOrgProgram, ['--json'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const ready = await new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`vorlith-local-org ended (${code})`)));
  });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  return {
    ...ready,
    // A control route of the test server, on its Unix socket.
    control(method, route, body) {
      return new Promise((resolve, reject) => {
        // A connection of its own each time: a kept one may be closed by
        // the server just as the next request is written on it.
        const request = http.request({ socketPath: ready.control, path: route, method, agent: false, headers: { 'content-type': 'application/json' } }, (response) => {
          let text = '';
          response.on('data', (chunk) => (text += chunk));
          response.on('end', () => (response.statusCode < 300 ? resolve(text ? JSON.parse(text) : null) : reject(new Error(`${route}: ${response.statusCode} ${text}`))));
        });
        request.on('error', reject);
        request.end(body === undefined ? undefined : JSON.stringify(body));
      });
    },
    async totp(userId = ready.user_id) {
      return (await this.control('POST', '/totp', { user_id: userId })).code;
    },
    // The server's wireguard-go ended and started again.
    async restartTunnel() {
      const answer = new Promise((resolve) => lines.once('line', (line) => resolve(JSON.parse(line))));
      child.stdin.write('restart-tunnel\n');
      return (await answer).restarted;
    },
    async stop() {
      child.stdin.end();
      await ended;
    },
  };
}

// Acts on the page as a person would: finds controls by their visible text
// or label, fills fields through React's own value setter.
const pageHelpers = `(() => {
  const shown = (el) => el.getClientRects().length > 0;
  const words = (el) => (el.innerText ?? el.textContent ?? '').trim().replace(/\\s+/g, ' ');
  const controlOf = (label) => {
    if (label.control) return label.control;
    return label.querySelector('input, textarea, select') ?? label.parentElement?.querySelector('input, textarea, select');
  };
  const field = (name) => {
    for (const label of document.querySelectorAll('label')) if (shown(label) && words(label).startsWith(name)) { const c = controlOf(label); if (c) return c; }
    return [...document.querySelectorAll('input, textarea')].find((c) => shown(c) && (c.getAttribute('aria-label') === name || c.placeholder === name));
  };
  return {
    text: () => document.body.innerText,
    has: (text) => document.body.innerText.includes(text),
    click(name) {
      // An open dialog takes every click, as it does a person's.
      const scope = [...document.querySelectorAll('[role=dialog], dialog[open]')].filter(shown).pop() ?? document;
      const all = [...scope.querySelectorAll('button, a, [role=button], [role=tab], [role=radio], [role=option], [role=menuitem], [role=link]')].filter(shown);
      // Its whole text first; else the first with a line of that text (a list
      // row with an avatar's initials and a preview).
      const el = all.find((e) => words(e) === name || e.getAttribute('aria-label') === name || e.title === name) ??
        all.find((e) => (e.innerText ?? '').split('\\n').some((line) => line.trim() === name));
      if (!el || el.disabled) return false;
      el.click();
      return true;
    },
    fill(name, value) {
      const c = field(name);
      if (!c) return false;
      const proto = c instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      c.focus();
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(c, value);
      c.dispatchEvent(new Event('input', { bubbles: true }));
      c.dispatchEvent(new Event('change', { bubbles: true }));
      return true;
    },
    // A control of the message row that shows the text. Its actions come
    // with the pointer, so the pointer is brought first (called again
    // until they are there).
    clickInMessage(text, name) {
      const row = [...document.querySelectorAll('[role=log] [id^="msg-"]')].filter((r) => (r.innerText ?? '').includes(text)).pop();
      if (!row) return false;
      const el = [...row.querySelectorAll('button')].find((e) => e.getAttribute('aria-label') === name || words(e) === name);
      if (!el) {
        row.dispatchEvent(new PointerEvent('pointerover', { bubbles: true, pointerType: 'mouse' }));
        return false;
      }
      el.click();
      return true;
    },
    press(name, key) {
      const c = name ? field(name) : document.activeElement;
      if (!c) return false;
      for (const type of ['keydown', 'keypress', 'keyup']) c.dispatchEvent(new KeyboardEvent(type, { key, code: key, bubbles: true, cancelable: true }));
      return true;
    },
  };
})()`;

// The open conversation, by its composer's placeholder.
export const composerFor = (instance, placeholder) =>
  instance.waitPage(`the composer "${placeholder}"`, 'main', `document.querySelector('textarea')?.placeholder === ${JSON.stringify(placeholder)}`);

// Sends a text in the open conversation; the composer empties once the
// program has answered the send.
export async function send(instance, text, timeoutMs = 30000) {
  await instance.page('main', `page.fill(document.querySelector('textarea')?.placeholder ?? '', ${JSON.stringify(text)})`);
  await instance.click('Send');
  await instance.waitPage(`"${text}" sent`, 'main', `document.querySelector('textarea').value === ''`, timeoutMs);
}

// Sends as a person does while the server may be out of reach: a send that
// fails keeps its text in the composer and says why in an error toast; it
// is sent again once the program is back online. How many sends it took.
export async function sendUntilSent(instance, text, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  const left = () => Math.max(deadline - Date.now(), 1000);
  await instance.page('main', `page.fill(document.querySelector('textarea')?.placeholder ?? '', ${JSON.stringify(text)})`);
  for (let sends = 1; ; ++sends) {
    // Errors already shown are marked, so that only this send's counts.
    await instance.page('main', `(document.querySelectorAll('.vr-toast-danger').forEach((e) => { e.dataset.e2eEarlier = '1'; }), true)`);
    await instance.click('Send');
    const outcome = await instance.waitPage(`"${text}" sent or refused`, 'main', `(() => {
      if (document.querySelector('textarea').value === '') return 'sent';
      const button = [...document.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === 'Send');
      const refused = document.querySelector('.vr-toast-danger:not([data-e2e-earlier])') !== null;
      return refused && button?.getAttribute('aria-busy') !== 'true' && 'refused';
    })()`, left());
    if (outcome === 'sent') return sends;
    assert.equal(await instance.page('main', `document.querySelector('textarea').value`), text, 'the refused text is kept');
    await instance.waitText('Connected', { timeoutMs: left() });
  }
}

// From the sign-in screen: the password, then the code `code()` gives.
export async function signIn(instance, password, code) {
  await instance.fill('Password', password);
  await instance.click('Continue');
  await instance.fill('6-digit code', await code());
  await instance.click('Sign in');
}

// One program: instance.sh in a PID namespace of its own.
export class Instance {
  constructor(name, { sink = false } = {}) {
    this.name = name;
    this.dir = path.join(outDir, name);
    this.sink = sink;
    this.shots = 0;
  }

  // The profile folder.
  get profile() {
    return path.join(this.dir, 'data', 'com.vorlith.app', 'profile');
  }

  async start(args = []) {
    if (!this.started) rmSync(this.dir, { recursive: true, force: true });
    this.started = true;
    mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    rmSync(path.join(this.dir, 'automation', 'automation.sock'), { force: true });
    const env = { ...process.env, VORLITH_E2E_SINK: this.sink ? '1' : '' };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    this.child = spawn(path.join(here, 'instance.sh'), [this.dir, program, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.log = '';
    // The program's output, also kept whole in the instance's folder.
    const keep = (chunk) => {
      this.log = (this.log + chunk).slice(-20000);
      appendFileSync(path.join(this.dir, 'instance.log'), chunk);
    };
    this.child.stdout.on('data', keep);
    this.child.stderr.on('data', keep);
    let ended = false;
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => { ended = true; resolve({ code, signal }); }));
    const socket = path.join(this.dir, 'automation', 'automation.sock');
    // The socket's file comes a moment before it listens: connected once it does.
    await waitFor(`${this.name}'s automation socket`, async () => {
      if (ended) throw Object.assign(new Error(`${this.name} ended before it listened: ${this.log.slice(-2000)}`), { gone: true });
      return existsSync(socket) && (await this.connect(socket).then(() => true, () => false));
    }, 120000);
    await waitFor(`${this.name}'s main window`, async () => (await this.windows()).includes('main') && (await this.page('main', 'document.readyState === "complete" && document.body.innerText.length > 0')), 60000);
  }

  connect(socket) {
    return new Promise((resolve, reject) => {
      this.socket = net.createConnection(socket, resolve);
      this.socket.once('error', reject);
      this.pending = [];
      readline.createInterface({ input: this.socket }).on('line', (line) => this.pending.shift()?.(JSON.parse(line)));
      this.socket.on('close', () => {
        for (const answer of this.pending.splice(0)) answer({ error: 'the program closed its automation socket', gone: true });
      });
    });
  }

  request(body) {
    if (!this.socket || this.socket.destroyed) return Promise.resolve({ error: 'the program is gone', gone: true });
    return new Promise((resolve) => {
      this.pending.push(resolve);
      this.socket.write(JSON.stringify(body) + '\n');
    });
  }

  async windows() {
    const answer = await this.request({ op: 'windows' });
    if (answer.error) throw new Error(answer.error);
    return answer.windows;
  }

  async evaluate(window, script) {
    const answer = await this.request({ op: 'evaluate', window, script });
    if (answer.error) throw Object.assign(new Error(`${this.name}/${window}: ${answer.error}`), { gone: answer.gone === true });
    return answer.value;
  }

  // `expression` sees the helpers as `page`.
  page(window, expression) {
    return this.evaluate(window, `(async (page) => (${expression}))(${pageHelpers})`);
  }

  text(window = 'main') {
    return this.page(window, 'page.text()');
  }

  // Waits on the page; on a time-out the screen is kept as "failed-…".
  async waitPage(what, window, expression, timeoutMs = 30000) {
    try {
      return await waitFor(`${what} in ${this.name}/${window}`, () => this.page(window, expression), timeoutMs);
    } catch (error) {
      try {
        this.screenshot(`failed-${what.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 40)}`);
      } catch {}
      throw error;
    }
  }

  waitText(text, { window = 'main', timeoutMs = 30000 } = {}) {
    return this.waitPage(`"${text}"`, window, `page.has(${JSON.stringify(text)})`, timeoutMs);
  }

  // Texts that show only for a moment (a toast): watched from now on,
  // then waited for with waitSeen.
  watchFor(text, window = 'main') {
    return this.evaluate(window, `(() => {
      const text = ${JSON.stringify(text)};
      window.vorE2eSeen ??= new Set();
      const look = () => { if (document.body.innerText.includes(text)) window.vorE2eSeen.add(text); };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
      look();
    })()`);
  }

  waitSeen(text, { window = 'main', timeoutMs = 30000 } = {}) {
    return this.waitPage(`"${text}" shown`, window, `window.vorE2eSeen?.has(${JSON.stringify(text)}) === true`, timeoutMs);
  }

  click(name, window = 'main') {
    return this.waitPage(`a control "${name}"`, window, `page.click(${JSON.stringify(name)})`);
  }

  fill(name, value, window = 'main') {
    return this.waitPage(`a field "${name}"`, window, `page.fill(${JSON.stringify(name)}, ${JSON.stringify(value)})`);
  }

  // The whole X screen of this instance (its windows and nothing else's).
  screenshot(label) {
    const display = readFileSync(path.join(this.dir, 'display'), 'utf8').trim();
    const file = path.join(outDir, `${this.name}-${String(++this.shots).padStart(2, '0')}-${label}.png`);
    // Its complaint, when the display went with a killed program, is the error's.
    execFileSync('scrot', ['-o', '-D', display, file], { stdio: 'pipe' });
    return file;
  }

  // Minimises a window, or restores and raises it (the focus then follows).
  async window(action, window = 'main') {
    const answer = await this.request({ op: action === 'minimize' ? 'minimize' : 'front', window });
    if (answer.error) throw new Error(`${this.name}/${window}: ${answer.error}`);
  }

  // What the mock portal's file chooser answers next: "chosen URI...",
  // "cancelled" or "failed".
  portalAnswer(answer) {
    writeFileSync(path.join(this.dir, 'portal-answer'), answer);
  }

  // The desktop opening a link, as a mail reader would: xdg-open in its
  // generic mode (no desktop named) with this instance's folders, so it finds
  // the scheme handler the program registered and starts it a second time.
  xdgOpen(url) {
    const display = readFileSync(path.join(this.dir, 'display'), 'utf8').trim();
    const env = { PATH: process.env.PATH, HOME: path.join(this.dir, 'home'), DISPLAY: display };
    const folders = [['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'], ['XDG_RUNTIME_DIR', 'runtime'], ['VORLITH_AUTOMATION_DIR', 'automation']];
    for (const [name, folder] of folders)
      env[name] = path.join(this.dir, folder);
    return new Promise((resolve) => {
      const child = spawn('xdg-open', [url], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      let output = '';
      child.stdout.on('data', (chunk) => (output += chunk));
      child.stderr.on('data', (chunk) => (output += chunk));
      child.once('exit', (code) => resolve({ code, output }));
    });
  }

  // The program's own process (not its browser's), found by its automation folder.
  programPid() {
    const exe = realpathSync(program);
    const mark = `VORLITH_AUTOMATION_DIR=${path.join(this.dir, 'automation')}`;
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        if (readlinkSync(`/proc/${entry}/exe`) === exe && readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(mark)) return Number(entry);
      } catch {}
    }
    throw new Error(`${this.name}'s program is not running`);
  }

  // What the instance's null sink plays from now on, until stop(): the
  // loudest sample, recorded in 20 ms fragments.
  listen() {
    const env = { ...process.env, PULSE_RUNTIME_PATH: path.join(this.dir, 'pulse'), HOME: path.join(this.dir, 'home'),
      XDG_CONFIG_HOME: path.join(this.dir, 'config'), XDG_RUNTIME_DIR: path.join(this.dir, 'runtime') };
    const child = spawn('parec', ['--device=e2e.monitor', '--raw', '--format=s16le', '--rate=16000', '--channels=1', '--latency-msec=20'],
      { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const heard = { peak: 0, bytes: 0, errors: '' };
    let odd = Buffer.alloc(0);
    child.stdout.on('data', (chunk) => {
      const samples = Buffer.concat([odd, chunk]);
      const whole = samples.length & ~1;
      for (let i = 0; i < whole; i += 2) heard.peak = Math.max(heard.peak, Math.abs(samples.readInt16LE(i)));
      odd = samples.subarray(whole);
      heard.bytes += chunk.length;
    });
    child.stderr.on('data', (chunk) => (heard.errors += chunk));
    return { heard, stop: () => child.kill() };
  }

  notifications() {
    const file = path.join(this.dir, 'notify.log');
    if (!existsSync(file)) return [];
    return readFileSync(file, 'utf8').split('\n').filter((line) => line.includes(' Notify '));
  }

  // kill -9: the namespace's init (a session bus, which ignores SIGTERM)
  // goes, and the kernel ends everything in the namespace with it.
  async kill() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.socket?.destroy();
    this.child.kill('SIGKILL');
    await this.exited;
  }
}
