// The benchmark's ts-mls side: the same group operations, timed in this
// process, on the group whose GroupInfo (an MLSMessage) is in the file given.
// Prints one JSON line of nanoseconds per operation.
import { readFileSync } from "node:fs";
import {
  acceptAll,
  createApplicationMessage,
  createCommit,
  createGroup,
  createGroupInfoWithExternalPubAndRatchetTree,
  decodeMlsMessage,
  defaultCapabilities,
  defaultLifetime,
  emptyPskIndex,
  generateKeyPackage,
  getCiphersuiteFromName,
  getCiphersuiteImpl,
  joinGroupExternal,
  processMessage,
} from "ts-mls";

const impl = await getCiphersuiteImpl(getCiphersuiteFromName("MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519"));
const text = new TextEncoder();
const groupInfoMessage = decodeMlsMessage(new Uint8Array(readFileSync(process.argv[2])), 0)[0];
const budgetNs = Number(process.argv[3] ?? 500) * 1e6;

async function time(fn) {
  let runs = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  do {
    await fn();
    runs++;
    elapsed = Number(process.hrtime.bigint() - start);
  } while (runs < 2 || elapsed < budgetNs);
  return elapsed / runs;
}

async function keys(identity) {
  const credential = { credentialType: "basic", identity: text.encode(identity) };
  return generateKeyPackage(credential, defaultCapabilities(), defaultLifetime, [], impl);
}

async function join(groupInfo, identity) {
  const pkg = await keys(identity);
  return joinGroupExternal(groupInfo, pkg.publicPackage, pkg.privatePackage, false, impl);
}

const out = {};
const creator = await keys("t0:d");
out.create = await time(() => createGroup(text.encode("bench"), creator.publicPackage, creator.privatePackage, [], impl));
const joiner = await keys("t1:d");
out.join = await time(() =>
  joinGroupExternal(groupInfoMessage.groupInfo, joiner.publicPackage, joiner.privatePackage, false, impl));

// Two ts-mls members of the group: the second joins from the first's GroupInfo.
const first = await join(groupInfoMessage.groupInfo, "t1:d");
let a = first.newState;
const second = await join(await createGroupInfoWithExternalPubAndRatchetTree(a, [], impl), "t2:d");
let b = second.newState;
a = (await processMessage({ version: "mls10", wireformat: "mls_public_message", publicMessage: second.publicMessage },
  a, emptyPskIndex, acceptAll, impl)).newState;

const removal = { extraProposals: [{ proposalType: "remove", remove: { removed: 1 } }] };
out.commit = await time(() => createCommit({ state: a, cipherSuite: impl }, removal));
const commit = (await createCommit({ state: a, cipherSuite: impl }, removal)).commit;
out.process = await time(() => processMessage(commit, b, emptyPskIndex, acceptAll, impl));

const data = new Uint8Array(1024).fill(0x5a);
out.protect = await time(async () => {
  const sent = await createApplicationMessage(a, data, impl);
  a = sent.newState;
  const message = { version: "mls10", wireformat: "mls_private_message", privateMessage: sent.privateMessage };
  b = (await processMessage(message, b, emptyPskIndex, acceptAll, impl)).newState;
});
console.log(JSON.stringify(out));
