// The fixture's ts-mls bot against our MLS library (mls_peer processes),
// before the messenger's server tests rely on it: the bot joins our group by
// external commit, we join the bot's, messages cross both ways, and each side
// removes the other with a commit the other side applies.
//
//   node mls_bot_proof.mjs MLS_PEER
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MlsBot } from '../fixture/lib/mls_bot.js';

const peerProgram = process.argv[2];
assert.ok(peerProgram, 'usage: mls_bot_proof.mjs MLS_PEER');
const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const unb64 = (s) => new Uint8Array(Buffer.from(s, 'base64'));
const LABEL = 'vorlith-call-media-v1';

class Peer {
  constructor() {
    this.child = spawn(peerProgram, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.waiting = [];
    createInterface({ input: this.child.stdout }).on('line', (line) => this.waiting.shift()(JSON.parse(line)));
  }
  ask(request) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.child.stdin.write(JSON.stringify(request) + '\n');
    });
  }
  async ok(request) {
    const answer = await this.ask(request);
    assert.equal(answer.ok, true, `${request.op}: ${answer.error}`);
    return answer;
  }
  close() { this.child.stdin.end(); }
}

async function sameEpochAndKey(bot, peer, conversation) {
  const state = await peer.ok({ op: 'state' });
  assert.equal(state.epoch, bot.epoch(conversation));
  assert.deepEqual(state.members, bot.members(conversation));
  const context = new TextEncoder().encode(conversation);
  const ours = await peer.ok({ op: 'export', label: LABEL, context: b64(context), length: 32 });
  assert.equal(ours.secret, b64(await bot.exported(conversation, LABEL, context, 32)));
}

test('the bot joins our group by external commit and is removed by our commit', async () => {
  const peer = new Peer();
  try {
    await peer.ok({ op: 'create', identity: 'u1:d1', group: 'c1' });
    const bot = new MlsBot('u2:bot');
    const joined = await bot.joinExternal('c1', unb64((await peer.ok({ op: 'group_info' })).group_info));
    joined.keep();
    await peer.ok({ op: 'process', message: b64(joined.commit) });
    await sameEpochAndKey(bot, peer, 'c1');

    const sealed = await bot.seal('c1', '{"type":"text","body":"from the bot"}');
    sealed.keep();
    const opened = await peer.ok({ op: 'process', message: b64(sealed.message) });
    assert.equal(Buffer.from(opened.data, 'base64').toString(), '{"type":"text","body":"from the bot"}');
    const ours = await peer.ok({ op: 'protect', data: b64(Buffer.from('from us')) });
    assert.deepEqual(await bot.open('c1', unb64(ours.message)), { kind: 'application', plaintext: 'from us' });

    const botLeaf = bot.members('c1').find((m) => m.identity === 'u2:bot').leaf;
    const removal = await peer.ok({ op: 'remove', leaf: botLeaf });
    assert.deepEqual(await bot.open('c1', unb64(removal.commit)), { kind: 'commit' });
    assert.equal(bot.active('c1'), false);
  } finally {
    peer.close();
  }
});

test('we join the bot group by external commit and the bot removes us', async () => {
  const peer = new Peer();
  try {
    const bot = new MlsBot('u2:bot');
    const info = await bot.create('c2');
    const joined = await peer.ok({ op: 'join_external', identity: 'u1:d1', group_info: b64(info), resync: false });
    assert.deepEqual(await bot.open('c2', unb64(joined.commit)), { kind: 'commit' });
    await sameEpochAndKey(bot, peer, 'c2');

    // A second bot joins from the first bot's GroupInfo; we follow its commit.
    const other = new MlsBot('u3:bot2');
    const second = await other.joinExternal('c2', await bot.groupInfo('c2'));
    second.keep();
    await bot.open('c2', second.commit);
    await peer.ok({ op: 'process', message: b64(second.commit) });
    await sameEpochAndKey(other, peer, 'c2');

    const removal = await bot.remove('c2', ['d1']);
    assert.ok(removal);
    removal.keep();
    const atPeer = await peer.ok({ op: 'process', message: b64(removal.commit) });
    assert.equal(atPeer.active, false);
    await other.open('c2', removal.commit);
    assert.deepEqual(bot.members('c2').map((m) => m.identity), ['u2:bot', 'u3:bot2']);
    assert.equal(await bot.remove('c2', ['d1']), null);
  } finally {
    peer.close();
  }
});
