// Live interoperability: ts-mls members in this process and our mls_peer
// program as the other members, in a group made by each side. Every step
// checks that epochs, members, epoch authenticators and exported secrets agree.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import {
  acceptAll,
  createApplicationMessage,
  createCommit,
  createGroup,
  createGroupInfoWithExternalPubAndRatchetTree,
  decodeMlsMessage,
  defaultCapabilities,
  defaultKeyPackageEqualityConfig,
  defaultKeyRetentionConfig,
  defaultLifetime,
  defaultLifetimeConfig,
  emptyPskIndex,
  encodeMlsMessage,
  generateKeyPackage,
  getCiphersuiteFromName,
  getCiphersuiteImpl,
  joinGroupExternal,
  mlsExporter,
  processMessage,
} from "ts-mls";

const peerProgram = process.argv[2];
assert.ok(peerProgram, "usage: interop.mjs MLS_PEER");
const impl = await getCiphersuiteImpl(getCiphersuiteFromName("MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519"));
const text = new TextEncoder();
const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const unb64 = (s) => new Uint8Array(Buffer.from(s, "base64"));
// ts-mls pads every message, which our side must accept.
const clientConfig = {
  keyRetentionConfig: defaultKeyRetentionConfig,
  lifetimeConfig: defaultLifetimeConfig,
  keyPackageEqualityConfig: defaultKeyPackageEqualityConfig,
  paddingConfig: { kind: "alwaysPad", paddingLength: 37 },
  authService: { async validateCredential() { return true; } },
};
const LABEL = "vorlith-call-media-v1";

let passed = 0;
let failed = 0;
function step(name) {
  console.log(`ok ${name}`);
  passed++;
}

// One mls_peer process: requests go out as JSON lines, answers come back in order.
class Peer {
  constructor(name) {
    this.name = name;
    this.child = spawn(peerProgram, [], { stdio: ["pipe", "pipe", "inherit"] });
    this.lines = createInterface({ input: this.child.stdout });
    this.waiting = [];
    this.lines.on("line", (line) => this.waiting.shift()(JSON.parse(line)));
  }
  ask(request) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.child.stdin.write(JSON.stringify(request) + "\n");
    });
  }
  async ok(request) {
    const answer = await this.ask(request);
    assert.equal(answer.ok, true, `${this.name} ${request.op}: ${answer.error}`);
    return answer;
  }
  close() {
    this.child.stdin.end();
  }
}

// A ts-mls member.
class TsMember {
  constructor(identity) {
    this.identity = identity;
  }
  async keys() {
    const credential = { credentialType: "basic", identity: text.encode(this.identity) };
    this.package = await generateKeyPackage(credential, defaultCapabilities(), defaultLifetime, [], impl);
  }
  async create(groupId) {
    await this.keys();
    this.state = await createGroup(text.encode(groupId), this.package.publicPackage, this.package.privatePackage, [],
      impl, clientConfig);
  }
  async groupInfo() {
    const groupInfo = await createGroupInfoWithExternalPubAndRatchetTree(this.state, [], impl);
    return encodeMlsMessage({ version: "mls10", wireformat: "mls_group_info", groupInfo });
  }
  async joinExternal(groupInfoBytes, resync = false) {
    await this.keys();
    const decoded = decodeMlsMessage(groupInfoBytes, 0)[0];
    const { publicMessage, newState } = await joinGroupExternal(decoded.groupInfo, this.package.publicPackage,
      this.package.privatePackage, resync, impl, undefined, clientConfig);
    this.state = newState;
    return encodeMlsMessage({ version: "mls10", wireformat: "mls_public_message", publicMessage });
  }
  async process(bytes) {
    const message = decodeMlsMessage(bytes, 0)[0];
    const result = await processMessage(message, this.state, emptyPskIndex, acceptAll, impl);
    this.state = result.newState;
    return result;
  }
  async protect(data) {
    const result = await createApplicationMessage(this.state, data, impl);
    this.state = result.newState;
    return encodeMlsMessage({ version: "mls10", wireformat: "mls_private_message", privateMessage: result.privateMessage });
  }
  async remove(leaf, asPublic) {
    const result = await createCommit({ state: this.state, cipherSuite: impl },
      { extraProposals: [{ proposalType: "remove", remove: { removed: leaf } }], wireAsPublicMessage: asPublic });
    this.state = result.newState;
    return encodeMlsMessage(result.commit);
  }
  leaf() {
    return this.state.privatePath.leafIndex;
  }
  epoch() {
    return Number(this.state.groupContext.epoch);
  }
  members() {
    const out = [];
    this.state.ratchetTree.forEach((node, i) => {
      if (node && node.nodeType === "leaf") out.push({ leaf: i / 2, identity: new TextDecoder().decode(node.leaf.credential.identity) });
    });
    return out;
  }
  async exported(context) {
    return b64(await mlsExporter(this.state.keySchedule.exporterSecret, LABEL, context, 32, impl));
  }
}

async function agree(name, tsMembers, peers) {
  const context = text.encode(name);
  const ref = tsMembers[0];
  const want = { epoch: ref.epoch(), members: ref.members(), auth: b64(ref.state.keySchedule.epochAuthenticator),
    secret: await ref.exported(context) };
  for (const t of tsMembers.slice(1)) {
    assert.equal(t.epoch(), want.epoch, `${name}: ts epochs`);
    assert.deepEqual(t.members(), want.members, `${name}: ts members`);
    assert.equal(await t.exported(context), want.secret, `${name}: ts exporter`);
  }
  for (const p of peers) {
    const state = await p.ok({ op: "state" });
    assert.equal(state.epoch, want.epoch, `${name}: ${p.name} epoch`);
    assert.deepEqual(state.members, want.members, `${name}: ${p.name} members`);
    assert.equal(state.epoch_authenticator, want.auth, `${name}: ${p.name} epoch authenticator`);
    const exported = await p.ok({ op: "export", label: LABEL, context: b64(context), length: 32 });
    assert.equal(exported.secret, want.secret, `${name}: ${p.name} exporter`);
  }
  step(name);
}

async function expectApplication(receiver, bytes, data) {
  if (receiver instanceof Peer) {
    const answer = await receiver.ok({ op: "process", message: b64(bytes) });
    assert.equal(answer.kind, "application");
    assert.equal(Buffer.from(answer.data, "base64").toString(), data);
  } else {
    const result = await receiver.process(bytes);
    assert.equal(result.kind, "applicationMessage");
    assert.equal(new TextDecoder().decode(result.message), data);
  }
}

// A group made by ts-mls; our side joins by external commit.
async function tsMadeGroup() {
  const t1 = new TsMember("u1:t1"), t2 = new TsMember("u2:t2");
  const c = new Peer("c");
  await t1.create("conv-ts");
  const t2Commit = await t2.joinExternal(await t1.groupInfo());
  await t1.process(t2Commit);

  const joined = await c.ok({ op: "join_external", identity: "u3:c", group_info: b64(await t1.groupInfo()), resync: false });
  await t1.process(unb64(joined.commit));
  await t2.process(unb64(joined.commit));
  await agree("ts group: external join by our side", [t1, t2], [c]);

  const fromC = await c.ok({ op: "protect", data: b64(text.encode("hello from c")) });
  await expectApplication(t1, unb64(fromC.message), "hello from c");
  await expectApplication(t2, unb64(fromC.message), "hello from c");
  const fromT1 = await t1.protect(text.encode("padded hello from t1"));
  await expectApplication(c, fromT1, "padded hello from t1");
  await t2.process(fromT1);
  step("ts group: application messages both ways");

  // Our removal commit, as a PrivateMessage.
  const removal = await c.ok({ op: "remove", leaf: t2.leaf() });
  await t1.process(unb64(removal.commit));
  await agree("ts group: our removal commit", [t1], [c]);

  // A second device state of the same identity rejoins and replaces the old leaf.
  const c2 = new Peer("c2");
  const resync = await c2.ok({ op: "join_external", identity: "u3:c", group_info: b64(await t1.groupInfo()), resync: true });
  await t1.process(unb64(resync.commit));
  const atC = await c.ok({ op: "process", message: resync.commit });
  assert.equal(atC.active, false, "old leaf removed by the resync commit");
  assert.equal(t1.members().filter((m) => m.identity === "u3:c").length, 1);
  await agree("ts group: our resync commit removes our old leaf", [t1], [c2]);
  const stillRemoved = await c.ask({ op: "protect", data: b64(text.encode("x")) });
  assert.equal(stillRemoved.ok, false);

  // ts-mls removes us with a PublicMessage commit.
  const kick = await t1.remove((await c2.ok({ op: "state" })).leaf, true);
  const atC2 = await c2.ok({ op: "process", message: b64(kick) });
  assert.equal(atC2.active, false);
  step("ts group: removal of our member by ts-mls");
  c.close();
  c2.close();
}

// A group made by our side; ts-mls members join by external commit.
async function ourGroup() {
  const p = new Peer("p");
  const t1 = new TsMember("u1:t1"), t2 = new TsMember("u2:t2");
  await p.ok({ op: "create", identity: "u0:p", group: "conv-ours" });
  const info = await p.ok({ op: "group_info" });
  const t1Commit = await t1.joinExternal(unb64(info.group_info));
  await p.ok({ op: "process", message: b64(t1Commit) });
  await agree("our group: ts-mls joins by external commit", [t1], [p]);

  const t2Commit = await t2.joinExternal(await t1.groupInfo());
  await p.ok({ op: "process", message: b64(t2Commit) });
  await t1.process(t2Commit);
  await agree("our group: second ts-mls member joins from a ts-mls GroupInfo", [t1, t2], [p]);

  const fromP = await p.ok({ op: "protect", data: b64(text.encode("hello from p")) });
  await expectApplication(t1, unb64(fromP.message), "hello from p");
  await expectApplication(t2, unb64(fromP.message), "hello from p");
  const fromT2 = await t2.protect(text.encode("hello from t2"));
  await expectApplication(p, fromT2, "hello from t2");
  await t1.process(fromT2);
  step("our group: application messages both ways");

  const removal = await t1.remove(t2.leaf(), false);
  await p.ok({ op: "process", message: b64(removal) });
  await agree("our group: ts-mls removal commit", [t1], [p]);

  const ours = await p.ok({ op: "remove", leaf: t1.leaf() });
  const result = await t1.process(unb64(ours.commit));
  assert.equal(result.newState.groupActiveState.kind !== "active", true);
  step("our group: our removal of the last ts-mls member");
  p.close();
}

for (const scenario of [tsMadeGroup, ourGroup]) {
  try {
    await scenario();
  } catch (e) {
    console.log(`FAIL ${scenario.name}: ${e.stack || e}`);
    failed++;
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
