import { AnswerBytes } from './answerBytes';
import { nativeBridge, type InvokeArgs, type InvokeOptions } from './channel';
import { chooseBackend, noBridgeError } from './origin';
import { mergePrefs, readStoredPrefs, writeStoredPrefs, type Prefs } from './prefs';
import { demoBackend } from '../demo/demoBackend';

type Unlisten = () => void;

function safeStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

function backend() {
  const bridge = nativeBridge();
  return { bridge, kind: chooseBackend(bridge !== null, window.location.origin) };
}

function callCommand(command: string, args?: InvokeArgs, options?: InvokeOptions): Promise<unknown> {
  const { bridge, kind } = backend();
  if (bridge) return bridge.invoke(command, args, options);
  if (kind === 'missing') return Promise.reject(noBridgeError);
  return demoBackend().call(command, args instanceof Uint8Array ? undefined : args);
}

function swallow(promise: Promise<unknown>): Promise<void> {
  return promise.then(
    () => undefined,
    () => undefined,
  );
}

async function blobBytes(blob: Blob): Promise<Uint8Array> {
  return new Uint8Array(await blob.arrayBuffer());
}

const c = (command: string, args?: Record<string, unknown>) => callCommand(command, args);

/** The page's one road to the native side. */
export const NativeApi = {
  get native(): boolean {
    return nativeBridge() !== null;
  },

  appInfo: () => c('app_info'),
  async getPrefs(): Promise<Prefs> {
    const { bridge, kind } = backend();
    if (bridge) return mergePrefs(await bridge.invoke('get_prefs'));
    if (kind === 'missing') throw noBridgeError;
    return readStoredPrefs(safeStorage());
  },
  async setPrefs(prefs: Prefs): Promise<unknown> {
    const { bridge, kind } = backend();
    if (bridge) return bridge.invoke('set_prefs', { prefs });
    if (kind === 'missing') throw noBridgeError;
    writeStoredPrefs(safeStorage(), prefs);
    return undefined;
  },
  inspectEnrollmentLink: (link: string) => c('inspect_enrollment_link', { link }),
  openedLink: () => c('opened_link'),
  enroll: (link: string, deviceName: string) => c('enroll', { link, deviceName }),
  setupCheck: (address: string, code: string) => c('setup_check', { address, code }),
  setupOwner: (owner: Record<string, string>) => c('setup_owner', { owner }),
  connect: () => c('connect'),
  authState: () => c('auth_state'),
  signIn: (password: string) => c('sign_in', { password }),
  signInQuick: () => c('sign_in_quick'),
  signInTotp: (code: string) => c('sign_in_totp', { code }),
  totpSetupBegin: (password: string | null) => c('totp_setup_begin', { password: password ?? null }),
  totpSetupFinish: (code: string) => c('totp_setup_finish', { code }),
  useSecurityKey: () => c('use_security_key'),
  addKeyHere: () => c('add_key_here'),
  firstSetup: (password: string | null, keyName: string, platform: boolean | null) =>
    c('first_setup', { password: password ?? null, keyName, platform: platform ?? null }),
  signOut: () => c('sign_out'),
  forgetDevice: () => c('forget_device'),
  me: () => c('me'),
  conversations: () => c('conversations'),
  /**
   * A conversation's messages as the answer's JSON text in UTF-8, unread: the caller reads it, and may keep what
   * it read of an earlier answer that this one begins with. An answer given as a value (the demo) is written so.
   */
  messages: (conversation: string): Promise<AnswerBytes> =>
    callCommand('messages', { conversation }, { jsonBytes: true }).then((answer) =>
      answer instanceof AnswerBytes ? answer : AnswerBytes.of(new TextEncoder().encode(JSON.stringify(answer ?? null))),
    ),
  send: (conversation: string, body: string, expiresIn?: number | null) =>
    c('send_message', { conversation, body, expiresIn: expiresIn ?? null }),
  directory: (query: string) => c('directory', { query }),
  presence: () => c('presence'),
  historyStatus: () => c('history_status'),
  setPresence: (status: string) => c('set_presence', { status }),
  createConversation: (kind: string, name: string, topic: string, members: string[]) =>
    c('create_conversation', { kind, name, topic, members }),
  leave: (conversation: string) => c('leave_conversation', { conversation }),
  filePolicy: () => c('file_policy'),
  pickFiles: () => c('pick_files'),
  async stageClipboard(blob: Blob, name: string): Promise<unknown> {
    const { bridge } = backend();
    if (bridge) {
      return bridge.invoke('stage_clipboard', await blobBytes(blob), { headers: { 'x-name': encodeURIComponent(name) } });
    }
    return callCommand('stage_clipboard', { name, size: blob.size, mime: blob.type });
  },
  unstage: (id: string) => swallow(c('unstage', { id })),
  sendFile: (conversation: string, id: string, caption: string, expiresIn?: number | null) =>
    c('send_file', { conversation, id, caption, expiresIn: expiresIn ?? null }),
  filePreview: (conversation: string, message: string) => c('file_preview', { conversation, message }),
  saveFile: (conversation: string, message: string) => c('save_file', { conversation, message }),
  profile: () => c('profile'),
  openAdmin: (code?: string | null) => c('open_admin', { code: code ?? null }),
  orgPolicies: () => c('org_policies'),
  react: (conversation: string, message: string, emoji: string, on: boolean) =>
    c('react', { conversation, message, emoji, on }),
  editMessage: (conversation: string, message: string, body: string) => c('edit_message', { conversation, message, body }),
  deleteMessage: (conversation: string, message: string) => c('delete_message', { conversation, message }),
  searchMessages: (query: string) => c('search_messages', { query }),
  callIce: () => c('call_ice'),
  callKey: (conversation: string) => c('call_key', { conversation }),
  callStatus: (conversation: string) => c('call_status', { conversation }),
  callJoin: (conversation: string, sdp: string) => c('call_join', { conversation, sdp }),
  callSignal: (conversation: string, participant: string) => c('call_signal', { conversation, participant }),
  callAnswer: (conversation: string, participant: string, sdp: string) =>
    c('call_answer', { conversation, participant, sdp }),
  callLeave: (conversation: string, participant: string) => c('call_leave', { conversation, participant }),
  callLog: (line: string) => c('call_log', { line }),
  callAccept: (conversation: string, title: string, kind: string) => c('call_accept', { conversation, title, kind }),
  callOpen: (conversation: string, title: string, kind: string, video: boolean) =>
    c('call_open', { conversation, title, kind, video }),
  callShow: () => c('call_show'),
  callRinging: () => c('call_ringing'),
  callHangup: () => c('call_hangup'),
  callClose: () => c('call_close'),
  callFullscreen: (on?: boolean | null) => c('call_fullscreen', { on: on ?? null }),
  callDecline: (conversation: string) => c('call_decline', { conversation }),
  callRingStop: () => c('call_ring_stop'),
  markRead: (conversation: string) => c('mark_read', { conversation }),
  notify: (title: string, body: string, sound: boolean) => c('notify', { title, body, sound }),
  pickAvatar: () => c('pick_avatar'),
  async setAvatarImage(blob: Blob): Promise<unknown> {
    const { bridge } = backend();
    if (bridge) return bridge.invoke('set_avatar_image', await blobBytes(blob));
    return callCommand('pick_avatar');
  },
  removeAvatar: () => c('remove_avatar'),
  myKeys: () => c('my_keys'),
  verifyAccount: (password: string, code?: string | null) => c('verify_account', { password, code: code ?? null }),
  changePassword: (next: string) => c('change_password', { new: next }),
  addSecurityKey: (name: string, platform: boolean) => c('add_security_key', { name, platform }),
  removeSecurityKey: (id: string) => c('remove_security_key', { id }),
  avatar: (user: string, at: string) => c('avatar', { user, at }),
  updateStatus: () => c('update_status'),
  updateCheck: () => c('update_check'),
  updateInstall: () => c('update_install'),
  keyPin: (pin: string) => swallow(c('key_pin', { pin })),
  keyCancel: () => swallow(c('key_cancel')),

  listen(event: string, handler: (payload: unknown) => void): Unlisten {
    const { bridge, kind } = backend();
    if (!bridge) return kind === 'demo' ? demoBackend().listen(event, handler) : () => undefined;
    let eventId: number | null = null;
    let gone = false;
    const callback = bridge.transformCallback((message) => {
      if (!gone) handler(message.payload);
    });
    bridge.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callback }).then(
      (id) => {
        if (typeof id !== 'number') return;
        eventId = id;
        // Unlisten came first: release the registration as soon as it exists.
        if (gone) void swallow(bridge.invoke('plugin:event|unlisten', { event, eventId }));
      },
      () => undefined,
    );
    return () => {
      if (gone) return;
      gone = true;
      if (eventId !== null) void swallow(bridge.invoke('plugin:event|unlisten', { event, eventId }));
    };
  },

  emit(event: string, payload?: unknown): Promise<void> {
    const { bridge, kind } = backend();
    if (bridge) return swallow(bridge.invoke('plugin:event|emit', { event, payload: payload ?? null }));
    if (kind === 'demo') demoBackend().emit(event, payload ?? null);
    return Promise.resolve();
  },
};

export type NativeApiType = typeof NativeApi;

/** Any rejected value as one error string. */
export function errorCode(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  return 'internal';
}
