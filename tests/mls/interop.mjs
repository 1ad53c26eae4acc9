// Live interoperability of our MLS library (mls_peer processes) with ts-mls,
// played by the test server's bot (which the messenger tests then rely on):
// groups made by each side, joins by external commit, messages both ways and
// removals both ways. Every step checks that epochs, members, epoch
// authenticators and exported secrets agree.
//
//   node interop.mjs MLS_PEER
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MlsBot } from '../fixture/lib/mls_bot.js';
import { MlsPeerProcess, b64, unb64 } from '../fixture/lib/mls_peer_process.js';

const peerProgram = process.argv[2];
assert.ok(peerProgram, 'usage: interop.mjs MLS_PEER');
const LABEL = 'vorlith-call-media-v1';
const text = (s) => new TextEncoder().encode(s);

// Every bot and every peer is at the same epoch with the same members,
// epoch authenticator and exported secret.
async function agree(conversation, bots, peers) {
  const context = text(conversation);
  const [ref, ...others] = bots;
  const want = {
    epoch: ref.epoch(conversation),
    members: ref.members(conversation),
    auth: b64(ref.epochAuthenticator(conversation)),
    secret: b64(await ref.exported(conversation, LABEL, context, 32)),
  };
  for (const bot of others) {
    assert.equal(bot.epoch(conversation), want.epoch, `${bot.identity} epoch`);
    assert.deepEqual(bot.members(conversation), want.members, `${bot.identity} members`);
    assert.equal(b64(await bot.exported(conversation, LABEL, context, 32)), want.secret, `${bot.identity} exporter`);
  }
  for (const peer of peers) {
    const state = await peer.ok({ op: 'state' });
    assert.equal(state.epoch, want.epoch, `${peer.name} epoch`);
    assert.deepEqual(state.members, want.members, `${peer.name} members`);
    assert.equal(state.epoch_authenticator, want.auth, `${peer.name} epoch authenticator`);
    const exported = await peer.ok({ op: 'export', label: LABEL, context: b64(context), length: 32 });
    assert.equal(exported.secret, want.secret, `${peer.name} exporter`);
  }
}

const leafOf = (bot, conversation, identity) => bot.members(conversation).find((m) => m.identity === identity).leaf;

async function peerOpens(peer, message, plaintext) {
  const answer = await peer.ok({ op: 'process', message: b64(message) });
  assert.equal(answer.kind, 'application');
  assert.equal(Buffer.from(answer.data, 'base64').toString(), plaintext);
}

async function sealed(bot, conversation, plaintext) {
  const made = await bot.seal(conversation, plaintext);
  made.keep();
  return made.message;
}

test('a ts-mls group: we join, talk, remove, resync and are removed', async () => {
  const c = new MlsPeerProcess(peerProgram, 'c');
  const c2 = new MlsPeerProcess(peerProgram, 'c2');
  try {
    const t1 = new MlsBot('u1:t1');
    const t2 = new MlsBot('u2:t2');
    const info = await t1.create('conv-ts');
    const t2Join = await t2.joinExternal('conv-ts', info);
    t2Join.keep();
    await t1.open('conv-ts', t2Join.commit);

    const joined = await c.ok({ op: 'join_external', identity: 'u3:c', group_info: b64(await t1.groupInfo('conv-ts')), resync: false });
    assert.deepEqual(await t1.open('conv-ts', unb64(joined.commit)), { kind: 'commit' });
    await t2.open('conv-ts', unb64(joined.commit));
    await agree('conv-ts', [t1, t2], [c]);

    const fromC = unb64((await c.ok({ op: 'protect', data: b64(text('hello from c')) })).message);
    for (const bot of [t1, t2])
      assert.deepEqual(await bot.open('conv-ts', fromC), { kind: 'application', plaintext: 'hello from c' });
    // ts-mls pads every message, which our side must accept.
    const fromT1 = await sealed(t1, 'conv-ts', 'padded hello from t1');
    await peerOpens(c, fromT1, 'padded hello from t1');
    await t2.open('conv-ts', fromT1);

    // Our removal commit, as a PrivateMessage.
    const removal = await c.ok({ op: 'remove', leaf: leafOf(t1, 'conv-ts', 'u2:t2') });
    await t1.open('conv-ts', unb64(removal.commit));
    await agree('conv-ts', [t1], [c]);

    // A second device state of the same identity rejoins and replaces the old leaf.
    const resync = await c2.ok({ op: 'join_external', identity: 'u3:c', group_info: b64(await t1.groupInfo('conv-ts')), resync: true });
    await t1.open('conv-ts', unb64(resync.commit));
    assert.equal((await c.ok({ op: 'process', message: resync.commit })).active, false, 'old leaf removed by the resync');
    assert.equal(t1.members('conv-ts').filter((m) => m.identity === 'u3:c').length, 1);
    await agree('conv-ts', [t1], [c2]);
    assert.equal((await c.ask({ op: 'protect', data: b64(text('x')) })).ok, false);

    // ts-mls removes us with a PublicMessage commit.
    const kick = await t1.remove('conv-ts', ['c'], { asPublic: true });
    kick.keep();
    assert.equal((await c2.ok({ op: 'process', message: b64(kick.commit) })).active, false);
    assert.equal(await t1.remove('conv-ts', ['c']), null, 'nobody left to remove');
  } finally {
    c.close();
    c2.close();
  }
});

test('our group: ts-mls joins, talks and removes, and we remove the last of it', async () => {
  const p = new MlsPeerProcess(peerProgram, 'p');
  try {
    const t1 = new MlsBot('u1:t1');
    const t2 = new MlsBot('u2:t2');
    await p.ok({ op: 'create', identity: 'u0:p', group: 'conv-ours' });
    const t1Join = await t1.joinExternal('conv-ours', unb64((await p.ok({ op: 'group_info' })).group_info));
    t1Join.keep();
    await p.ok({ op: 'process', message: b64(t1Join.commit) });
    await agree('conv-ours', [t1], [p]);

    // The second joins from a ts-mls GroupInfo.
    const t2Join = await t2.joinExternal('conv-ours', await t1.groupInfo('conv-ours'));
    t2Join.keep();
    await p.ok({ op: 'process', message: b64(t2Join.commit) });
    await t1.open('conv-ours', t2Join.commit);
    await agree('conv-ours', [t1, t2], [p]);

    const fromP = unb64((await p.ok({ op: 'protect', data: b64(text('hello from p')) })).message);
    for (const bot of [t1, t2])
      assert.deepEqual(await bot.open('conv-ours', fromP), { kind: 'application', plaintext: 'hello from p' });
    const fromT2 = await sealed(t2, 'conv-ours', 'hello from t2');
    await peerOpens(p, fromT2, 'hello from t2');
    await t1.open('conv-ours', fromT2);

    const removal = await t1.remove('conv-ours', ['t2']);
    removal.keep();
    await p.ok({ op: 'process', message: b64(removal.commit) });
    await agree('conv-ours', [t1], [p]);

    const ours = await p.ok({ op: 'remove', leaf: leafOf(t1, 'conv-ours', 'u1:t1') });
    assert.deepEqual(await t1.open('conv-ours', unb64(ours.commit)), { kind: 'commit' });
    assert.equal(t1.active('conv-ours'), false);
  } finally {
    p.close();
  }
});
