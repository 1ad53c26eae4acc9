// Stand-in for the native side when the page runs in an ordinary browser:
// fictional answers after realistic delays, a little state so the flows can
// be walked through, and its own event table.
import {
  Counter,
  directoryEntries,
  deviceName,
  makeFile,
  makeMessage,
  me,
  others,
  presenceStates,
  seedConversations,
  seedKeys,
  seedMessages,
  serverHost,
  serverName,
  verificationCode,
  type DemoMessage,
} from './demoData';
import { avatarPng, chartPng } from './demoImages';

export type DemoState = 'welcome' | 'pending' | 'setup' | 'signin' | 'chat';
const states: DemoState[] = ['welcome', 'pending', 'setup', 'signin', 'chat'];

export interface DemoOptions {
  demo: DemoState;
  policy: string;
  newkey: boolean;
  passwordless: boolean;
  temp: boolean;
  watermark: boolean;
  empty: boolean;
  maxUploadMb: number;
  ring: boolean;
  nfc: boolean;
  platform: string;
  link: string | null;
  resuming: boolean;
  nocapture: boolean;
  avatar: string;
  totp: boolean;
  enrollFailure: string | null;
}

export function readDemoOptions(search: string): DemoOptions {
  const q = new URLSearchParams(search);
  const demo = q.get('demo') as DemoState | null;
  return {
    demo: demo && states.includes(demo) ? demo : 'welcome',
    policy: q.get('policy') || 'yubikey_only',
    newkey: q.has('newkey'),
    passwordless: q.has('passwordless'),
    temp: q.has('temp'),
    watermark: q.has('watermark'),
    empty: q.has('empty'),
    maxUploadMb: Number(q.get('limit') ?? 512),
    ring: q.has('ring'),
    nfc: q.has('nfc'),
    // The demo imitates this program, which reports "linux".
    platform: q.get('platform') || 'linux',
    // A link the program was started with, as a deep link would bring it.
    link: q.get('link'),
    resuming: q.has('resuming'),
    nocapture: q.has('nocapture'),
    // How the file dialog of the profile picture ends: "cancel", "large", or a chosen picture.
    avatar: q.get('avatar') ?? '',
    // A user with an authenticator app under an organisation level that does not require one.
    totp: q.has('totp'),
    // The error code `enroll` fails with after the certificate step.
    enrollFailure: q.get('enrollfail'),
  };
}

type Handler = (payload: unknown) => void;
type Args = Record<string, unknown> | undefined;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class DemoBackend {
  private readonly listeners = new Map<string, Set<Handler>>();
  private readonly counter = new Counter();
  private readonly loadedAt = Date.now();
  private state: DemoState;
  private ownerCreated = false;
  private presenceChoice = '';
  private passwordMustChange: boolean;
  private verifiedUntil = 0;
  private avatarAt: string | null = null;
  private keptLink: string | null;
  private keys: ReturnType<typeof seedKeys>;
  private readonly conversations = seedConversations();
  private readonly messages: Record<string, DemoMessage[]>;
  private callConversation: string | null = null;
  private fullscreen = false;
  readonly options: DemoOptions;

  constructor(options: DemoOptions) {
    this.options = options;
    this.state = options.demo;
    this.passwordMustChange = options.temp;
    this.keptLink = options.link;
    this.keys = seedKeys(this.loadedAt);
    this.messages = seedMessages(this.counter, this.loadedAt);
  }

  /** Timed events that the query switches on. */
  start(): void {
    if (this.options.ring) {
      setTimeout(() => {
        const direct = this.conversations.find((c) => c.kind === 'direct');
        if (direct) this.emit('incoming-call', { conversation: direct.id, from: others[0].name, kind: 'direct', title: direct.title });
      }, 2000);
    }
    if (this.options.nfc) setTimeout(() => this.emit('key-status', 'insert'), 2000);
  }

  emit(event: string, payload: unknown): void {
    // As the native side does, a system link is also kept until the page asks for it.
    if (event === 'enroll-link' && typeof payload === 'string') this.keptLink = payload;
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listen(event: string, handler: Handler): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  private get codeMode(): boolean {
    return this.options.policy === 'password_totp' || this.options.totp;
  }

  private get phone(): boolean {
    return /android|ios/.test(this.options.platform);
  }

  private status(enrolled: boolean, status: string | null, connected: boolean) {
    return {
      version: '0.2.0',
      platform: this.options.platform,
      enrolled,
      status,
      server_name: enrolled ? serverName : null,
      server_host: enrolled ? serverHost : null,
      user: enrolled ? me.username : null,
      device_name: enrolled ? deviceName : null,
      verification_code: status === 'pending' ? verificationCode : null,
      key_protection: enrolled ? 'tpm-attested' : null,
      connected,
      signed_in: connected,
    };
  }

  private summary(id: string) {
    const c = this.conversations.find((x) => x.id === id)!;
    const list = this.messages[id] ?? [];
    return { ...c, last_message: list.length ? list[list.length - 1] : null, ready: true };
  }

  private findMessage(args: Args): DemoMessage | undefined {
    return (this.messages[String(args?.conversation)] ?? []).find((m) => m.id === args?.message);
  }

  /** The native search: every word, lower-cased only, in sender, body or file name; newest first, 50 at most. */
  private search(query: string) {
    if (query.length > 200) return [];
    const words = query.toLowerCase().split(/\s+/).filter(Boolean);
    return this.conversations
      .flatMap((c) =>
        (this.messages[c.id] ?? [])
          .filter((m) => (m.kind === 'text' || m.kind === 'file') && !m.deleted)
          .filter((m) => words.every((w) => [m.sender_name, m.body, m.file?.name ?? ''].join(' ').toLowerCase().includes(w)))
          .map((message) => ({ conversation: c.id, conversation_title: c.title, kind: c.kind, message })),
      )
      .sort((a, b) => b.message.sent_at - a.message.sent_at)
      .slice(0, 50);
  }

  async call(command: string, args?: Args): Promise<unknown> {
    const s = this.state;
    switch (command) {
      case 'app_info':
        return this.status(s !== 'welcome', s === 'pending' ? 'pending' : s === 'welcome' ? null : 'active', s === 'chat');
      case 'opened_link': {
        const kept = this.keptLink;
        this.keptLink = null;
        return kept;
      }
      case 'inspect_enrollment_link': {
        // The native side trims the text before it parses it.
        const link = String(args?.link ?? '').trim();
        const valid = link.startsWith('vorlith://enroll/vre1.');
        return { valid, server_name: valid ? serverName : null, user: valid ? me.username : null, expired: false };
      }
      case 'setup_check': {
        await sleep(900);
        const typed = String(args?.code ?? '');
        if (typed.replace(/[^A-Za-z0-9]/g, '').length !== 12) throw 'invalid_code';
        if (/^aaaa/i.test(typed)) throw 'setup_code_mismatch';
        return {
          server_name: 'Vorlith',
          rp_id: serverHost,
          version: '0.2.27',
          resuming: this.options.resuming,
          password_min: 14,
          auth_levels: ['yubikey_only', 'fido2_any', 'fido2_or_windows_hello', 'password_totp'],
        };
      }
      case 'setup_owner':
        await sleep(700);
        this.ownerCreated = true;
        return 'vorlith://enroll/vre1.demo';
      case 'enroll':
        for (const step of ['tunnel', 'key', 'attestation', 'certificate', 'done']) {
          if (step === 'done' && this.options.enrollFailure) throw this.options.enrollFailure;
          this.emit('enroll-progress', step);
          await sleep(500);
        }
        this.state = this.ownerCreated ? 'setup' : 'pending';
        return this.status(true, this.ownerCreated ? 'active' : 'pending', false);
      case 'connect':
        if (s === 'pending') throw 'unreachable';
        return this.status(true, 'active', false);
      case 'auth_state':
        return {
          username: me.username,
          display_name: me.name,
          has_password: s !== 'setup',
          key_count: s === 'setup' ? 0 : 2,
          registration_open: s === 'setup' || this.options.newkey,
          rp_id: serverHost,
          allowed_authenticators: this.options.policy,
          password_min: 14,
          min_keys: 2,
          has_totp: this.codeMode && s !== 'setup',
          password_must_change: this.passwordMustChange,
          platform_allowed: null,
          passwordless: this.options.passwordless && s !== 'setup' && !this.passwordMustChange,
        };
      case 'sign_in_quick':
        if (!this.options.passwordless || this.codeMode) throw 'password_required';
        return { step: 'key', needs_password: false, can_add_key: false, method: '' };
      case 'sign_in':
        if (this.codeMode) {
          return { step: s === 'setup' ? 'setup' : 'totp', needs_password: s === 'setup', can_add_key: false, method: 'totp' };
        }
        return {
          step: s === 'setup' ? 'setup' : 'key',
          needs_password: s === 'setup',
          can_add_key: s !== 'setup' && this.options.newkey,
          method: 'key',
        };
      case 'totp_setup_begin': {
        await sleep(400);
        const secret = 'KFMQZT4RWUCL6NAVOGIE5SBDYXHJ3TPR';
        return {
          secret,
          uri: `otpauth://totp/ORVANE:${me.username}?secret=${secret}&issuer=ORVANE&algorithm=SHA1&digits=6&period=30`,
          issuer: 'ORVANE',
          account: me.username,
        };
      }
      case 'sign_in_totp':
      case 'totp_setup_finish':
        await sleep(700);
        if (/^0+$/.test(String(args?.code ?? ''))) throw 'invalid_totp';
        this.state = 'chat';
        return null;
      case 'use_security_key':
      case 'first_setup':
        await sleep(1500);
        this.state = 'chat';
        return null;
      case 'sign_out':
        this.state = 'signin';
        return null;
      case 'me':
        return { user_id: me.id };
      case 'conversations':
        return this.options.empty ? [] : this.conversations.map((c) => this.summary(c.id));
      case 'messages':
        return [...(this.messages[String(args?.conversation)] ?? [])];
      case 'send_message': {
        const list = this.messages[String(args?.conversation)];
        const message = makeMessage(this.counter, Date.now(), me, String(args?.body ?? ''), 0);
        list?.push(message);
        return message;
      }
      case 'search_messages':
        return this.search(String(args?.query ?? ''));
      case 'react': {
        const m = this.findMessage(args);
        if (m) {
          const emoji = String(args?.emoji ?? '');
          const reactions = m.reactions ?? [];
          let r = reactions.find((x) => x.emoji === emoji);
          if (args?.on === true) {
            if (!r) reactions.push((r = { emoji, users: [] }));
            if (!r.users.includes(me.id)) r.users.push(me.id);
          } else if (r) {
            r.users = r.users.filter((u) => u !== me.id);
          }
          m.reactions = reactions.filter((x) => x.users.length > 0);
        }
        this.emit('messenger-changed', null);
        return null;
      }
      case 'edit_message': {
        const m = this.findMessage(args);
        if (m) Object.assign(m, { body: String(args?.body ?? ''), edited: true });
        this.emit('messenger-changed', null);
        return null;
      }
      case 'delete_message': {
        const m = this.findMessage(args);
        if (m) {
          m.body = '';
          m.deleted = true;
          delete m.file;
        }
        this.emit('messenger-changed', null);
        return null;
      }
      case 'mark_read':
        return false;
      case 'create_conversation':
        return 'c2';
      case 'file_policy':
        return { max_upload_mb: this.options.maxUploadMb, allow_downloads: true };
      case 'pick_files':
        return [{ id: 's' + this.counter.next(), name: 'quay-survey-2026.pdf', size: 412877, mime: 'application/pdf' }];
      case 'stage_clipboard':
        return { id: 's' + this.counter.next(), name: args?.name, size: args?.size, mime: args?.mime };
      case 'send_file': {
        const id = String(args?.id ?? '');
        for (let done = 1; done <= 4; done++) {
          await sleep(250);
          this.emit('transfer', { id, done, total: 4 });
        }
        const file = makeFile(this.counter, 'quay-survey-2026.pdf', 412877, 'application/pdf');
        const message = makeMessage(this.counter, Date.now(), me, String(args?.caption ?? ''), 0, file);
        this.messages[String(args?.conversation)]?.push(message);
        return message;
      }
      case 'file_preview':
        return chartPng('Crane load, tonnes per week');
      case 'save_file':
        await sleep(600);
        return '/home/ines/Downloads/berth-plan-w50.pdf';
      case 'directory':
        return directoryEntries;
      case 'presence':
        return { users: presenceStates, mine: this.presenceChoice, in_call: false };
      case 'set_presence':
        this.presenceChoice = String(args?.status ?? '');
        return null;
      case 'history_status':
        return s === 'chat' ? { state: 'ok', restored: 0, key_protects: true } : null;
      case 'org_policies':
        return {
          screen_capture_protection: !this.options.nocapture,
          idle_lock_minutes: 15,
          message_retention_days: 365,
          allow_ephemeral: true,
          watermark: this.options.watermark,
          allow_external_clipboard: true,
        };
      case 'profile':
        return { user_id: me.id, display_name: me.name, avatar_at: this.avatarAt, can_admin: true };
      case 'pick_avatar':
        await sleep(500);
        if (this.options.avatar === 'cancel') return null;
        if (this.options.avatar === 'large') throw 'avatar_too_large';
        this.avatarAt = new Date().toISOString();
        return this.avatarAt;
      case 'remove_avatar':
        this.avatarAt = null;
        return null;
      case 'avatar': {
        const user = args?.user;
        return avatarPng(user === others[0].id ? 'first' : user === others[1].id ? 'second' : 'other');
      }
      case 'open_admin':
        await sleep(600);
        if (this.codeMode && !args?.code) throw 'totp_required';
        if (/^0+$/.test(String(args?.code ?? ''))) throw 'invalid_totp';
        return null;
      case 'my_keys':
        return {
          keys: this.keys,
          min: 2,
          allowed_authenticators: this.codeMode ? 'password_totp' : 'fido2_or_windows_hello',
          password_min: 14,
          verified: Date.now() < this.verifiedUntil,
          has_totp: this.codeMode,
        };
      case 'verify_account':
        await sleep(900);
        if (String(args?.password ?? '').length < 4) throw 'invalid_credentials';
        this.verifiedUntil = Date.now() + 300000;
        return null;
      case 'change_password':
        await sleep(400);
        this.passwordMustChange = false;
        return null;
      case 'add_security_key':
        await sleep(1200);
        this.keys.push({
          id: 'k' + Date.now(),
          name: String(args?.name ?? ''),
          kind: args?.platform === true ? 'windows_hello' : 'yubikey',
          created_at: new Date().toISOString(),
          allowed: true,
        } as (typeof this.keys)[number]);
        return null;
      case 'remove_security_key':
        if (this.keys.filter((k) => k.allowed).length <= 2) throw 'min_keys';
        this.keys = this.keys.filter((k) => k.id !== args?.id);
        return null;
      case 'update_status':
      case 'update_check': {
        const now = Date.now();
        return {
          supported: true,
          installed: '0.2.8',
          policy: 'user',
          available: { version: '0.2.9', severity: 'normal', notes: 'Faster start-up and clearer call statistics.' },
          status: 'idle',
          error: null,
          last_check: now,
          auto_at: now + 12600000,
        };
      }
      case 'update_install':
        await sleep(1500);
        return null;
      case 'call_open':
      case 'call_accept':
        if (this.phone) {
          this.callConversation = String(args?.conversation ?? '');
          this.emit('incoming-call', null);
          this.emit('call-inline', {
            conversation: args?.conversation,
            title: args?.title,
            kind: args?.kind,
            video: args?.video === true,
            show: true,
          });
        }
        return null;
      case 'call_show':
        if (this.callConversation) this.emit('call-inline', { conversation: this.callConversation, show: true });
        return null;
      case 'call_close':
        this.callConversation = null;
        this.emit('call-state', null);
        return null;
      case 'call_decline':
        this.emit('incoming-call', null);
        return null;
      case 'call_fullscreen':
        this.fullscreen = typeof args?.on === 'boolean' ? args.on : !this.fullscreen;
        return this.fullscreen;
      case 'notify':
      default:
        return null;
    }
  }
}

let instance: DemoBackend | null = null;

/** The page's one demo backend, made from the address it was loaded with. */
export function demoBackend(): DemoBackend {
  if (!instance) {
    instance = new DemoBackend(readDemoOptions(window.location.search));
    window.vorDemoEmit = (event, payload) => instance?.emit(event, payload ?? null);
    instance.start();
  }
  return instance;
}
