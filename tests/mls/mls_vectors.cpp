// Runs the interoperability test vectors: `mls_vectors FILE...`. The format is
// picked by file name; one line per case, a closing "N passed, N failed".
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/base64.h"
#include "mls/mls.h"

using namespace vor;
using namespace vor::mls;
using json = nlohmann::json;

namespace {

// A case's outcome: empty for a pass, else the fault; a skip carries its reason.
struct Outcome {
  // main tests this before skipped, and an Outcome with both strings empty counts as a pass. A
  // fault with an empty text would therefore be reported as ok, so the text of a failing check
  // must never be empty.
  std::string fault;
  std::string skipped;
};
Outcome pass() { return {}; }
Outcome fault(std::string text) { return {std::move(text), {}}; }
Outcome skip(std::string reason) { return {{}, std::move(reason)}; }

// A bad hex text throws, which fails that case.
Bytes hex(const json& v) { return from_hex(v.get<std::string>()).value(); }

// Returns from the enclosing function, so it works only where the return type is Outcome, not
// inside a lambda that returns something else. The text is evaluated only after cond has failed,
// which is why the texts may call error() on a result. It expands to a bare if, so an else written
// straight after it would bind to that if.
#define CHECK(cond, text) \
  if (!(cond)) return fault(text)

// Decodes the field as T and encodes it again. Comparing with the input bytes shows up a field
// that decoding dropped, reordered or normalised, which a successful decode alone would not.
template <class T>
Outcome round_trip(const json& v, const char* field) {
  Bytes bytes = hex(v[field]);
  auto decoded = decode<T>(bytes);
  CHECK(decoded, std::string(field) + ": " + decoded.error().to_string());
  CHECK(encode(*decoded) == bytes, std::string(field) + ": re-encoding differs");
  return pass();
}

// Checks the index arithmetic of the array form of the tree, where leaves sit at even indices and
// parents at odd ones. With 4 leaves there are 7 nodes and the root is 3; node 1 then has left 0,
// right 2, parent 3 and sibling 5.
Outcome tree_math(const json& v) {
  LeafCount n{v["n_leaves"].get<std::uint32_t>()};
  CHECK(n.nodes() == v["n_nodes"].get<std::uint32_t>(), "n_nodes");
  CHECK(root(n).value == v["root"].get<std::uint32_t>(), "root");
  // A null in the vector says that the node has no such relative, and it matches only an empty
  // optional. A number matches only the same number, so a relative that is missing on either side
  // alone is a mismatch.
  auto expect = [](const json& want, std::optional<std::uint32_t> got) {
    return want.is_null() ? !got : (got && *got == want.get<std::uint32_t>());
  };
  for (std::uint32_t i = 0; i < n.nodes(); ++i) {
    NodeIndex x(i);
    bool is_root = x == root(n);
    std::optional<std::uint32_t> l, r, p, s;
    // The comma puts both assignments under the one if. Leaves are never asked for children, nor
    // the root for a parent or sibling on the next line; those optionals stay empty and must meet
    // a null in the vector.
    if (!x.is_leaf()) l = left(x).value, r = right(x).value;
    if (!is_root) p = parent(x, n).value, s = sibling(x, n).value;
    CHECK(expect(v["left"][i], l), "left of " + std::to_string(i));
    CHECK(expect(v["right"][i], r), "right of " + std::to_string(i));
    CHECK(expect(v["parent"][i], p), "parent of " + std::to_string(i));
    CHECK(expect(v["sibling"][i], s), "sibling of " + std::to_string(i));
  }
  return pass();
}

// Works on a length prefix alone, with no content after it. The reader must use up the whole
// header, and writing the length again must give the same bytes, so the shortest form is required:
// 63 fits in one byte (3f), while 64 takes two (4040).
Outcome deserialization(const json& v) {
  Bytes header = hex(v["vlbytes_header"]);
  Reader r(header);
  std::size_t n = r.length();
  CHECK(r.ok() && r.empty(), "header does not decode: " + r.error());
  CHECK(n == v["length"].get<std::size_t>(), "length");
  Writer w;
  w.length(n);
  CHECK(w.bytes() == header, "re-encoding differs");
  return pass();
}

// Derivations have one right answer and are compared byte for byte. Signing and encryption are
// tested in both directions: the vector's output must be accepted, then the library's own output
// is fed back through the matching verify or decrypt call.
Outcome crypto_basics(const json& v) {
  const json& rh = v["ref_hash"];
  CHECK(ref_hash(rh["label"].get<std::string>(), hex(rh["value"])) == hex(rh["out"]), "ref_hash");
  const json& ewl = v["expand_with_label"];
  auto expanded = expand_with_label(hex(ewl["secret"]), ewl["label"].get<std::string>(), hex(ewl["context"]),
                                    ewl["length"].get<std::size_t>());
  CHECK(expanded && *expanded == hex(ewl["out"]), "expand_with_label");
  const json& ds = v["derive_secret"];
  CHECK(derive_secret(hex(ds["secret"]), ds["label"].get<std::string>()) == hex(ds["out"]), "derive_secret");
  const json& dts = v["derive_tree_secret"];
  auto tree_secret = derive_tree_secret(hex(dts["secret"]), dts["label"].get<std::string>(),
                                        dts["generation"].get<std::uint32_t>(), dts["length"].get<std::size_t>());
  CHECK(tree_secret && *tree_secret == hex(dts["out"]), "derive_tree_secret");

  const json& swl = v["sign_with_label"];
  std::string label = swl["label"].get<std::string>();
  CHECK(verify_with_label(hex(swl["pub"]), label, hex(swl["content"]), hex(swl["signature"])), "verify_with_label");
  auto signer = crypto::Ed25519PrivateKey::import(hex(swl["priv"]));
  CHECK(signer, "signature_priv");
  auto signature = sign_with_label(*signer, label, hex(swl["content"]));
  // The new signature is verified with the vector's public key, which also shows that the vector's
  // private and public keys belong together.
  CHECK(signature && verify_with_label(hex(swl["pub"]), label, hex(swl["content"]), *signature), "sign_with_label");

  const json& e = v["encrypt_with_label"];
  label = e["label"].get<std::string>();
  auto opened = decrypt_with_label(hex(e["priv"]), hex(e["pub"]), label, hex(e["context"]), hex(e["kem_output"]), hex(e["ciphertext"]));
  CHECK(opened && *opened == hex(e["plaintext"]), "decrypt_with_label");
  // HPKE sealing uses a fresh ephemeral key, so the result differs on each run and can't be
  // compared with the vector's ciphertext. Only opening it again, with its own kem_output, tells
  // whether it is right.
  auto sealed = encrypt_with_label(hex(e["pub"]), label, hex(e["context"]), hex(e["plaintext"]));
  CHECK(sealed, "encrypt_with_label");
  auto reopened = decrypt_with_label(hex(e["priv"]), hex(e["pub"]), label, hex(e["context"]), sealed->kem_output, sealed->ciphertext);
  CHECK(reopened && *reopened == hex(e["plaintext"]), "encrypt_with_label round trip");
  return pass();
}

// Checks the sender data key first, which doesn't depend on the tree, then the handshake and
// application keys of each leaf at the generations that the vector lists.
Outcome secret_tree(const json& v) {
  const json& sd = v["sender_data"];
  SenderDataKey sdk = sender_data_key(hex(sd["sender_data_secret"]), hex(sd["ciphertext"]));
  CHECK(sdk.key == hex(sd["key"]) && sdk.nonce == hex(sd["nonce"]), "sender data key");
  const json& leaves = v["leaves"];
  // One tree serves all leaves and generations of the case, so the lookups run on the same object
  // in the vector's order. The position in the leaves array is the leaf index.
  SecretTree tree(LeafCount::full(std::uint32_t(leaves.size())), hex(v["encryption_secret"]));
  for (std::uint32_t i = 0; i < leaves.size(); ++i) {
    for (const json& g : leaves[i]) {
      std::uint32_t generation = g["generation"].get<std::uint32_t>();
      auto hs = tree.get(LeafIndex{i}, RatchetKind::handshake, generation);
      auto app = tree.get(LeafIndex{i}, RatchetKind::application, generation);
      CHECK(hs && app, "leaf " + std::to_string(i) + ": no key");
      CHECK(hs->key == hex(g["handshake_key"]) && hs->nonce == hex(g["handshake_nonce"]), "handshake key");
      CHECK(app->key == hex(g["application_key"]) && app->nonce == hex(g["application_nonce"]), "application key");
    }
  }
  return pass();
}

// Fills in what the vector gives and leaves the other members of GroupContext at their defaults.
// Bad hex or a wrong JSON type throws, which main turns into a failed case.
GroupContext context_of(const json& v) {
  GroupContext ctx;
  ctx.cipher_suite = v["cipher_suite"].get<std::uint16_t>();
  ctx.group_id = hex(v["group_id"]);
  ctx.epoch = v["epoch"].get<std::uint64_t>();
  ctx.tree_hash = hex(v["tree_hash"]);
  ctx.confirmed_transcript_hash = hex(v["confirmed_transcript_hash"]);
  return ctx;
}

// Takes a proposal, a commit and application data through both framings. Each time the vector's
// message must open to the known content, and a message made here must open and verify again.
Outcome message_protection(const json& v) {
  GroupContext ctx = context_of(v);
  auto sig_priv = crypto::Ed25519PrivateKey::import(hex(v["signature_priv"]));
  CHECK(sig_priv, "signature_priv");
  Bytes sig_pub = hex(v["signature_pub"]);
  Bytes membership = hex(v["membership_key"]), sender_data = hex(v["sender_data_secret"]);
  Bytes encryption = hex(v["encryption_secret"]);

  struct Item {
    const char* name;
    // Holds the decoded content, so the same value can go into a FramedContent for sending and
    // serve as the expected result when the vector's messages are opened.
    std::variant<Bytes, Proposal, Commit> raw;
  };
  std::vector<Item> items;
  auto proposal = decode<Proposal>(hex(v["proposal"]));
  auto commit = decode<Commit>(hex(v["commit"]));
  CHECK(proposal && commit, "raw content does not decode");
  items.push_back({"proposal", *proposal});
  items.push_back({"commit", *commit});
  items.push_back({"application", hex(v["application"])});

  for (auto& item : items) {
    std::string name = item.name;
    // Serialises whichever alternative the variant holds. Contents are compared through these
    // bytes, so Proposal and Commit need not be compared member by member.
    auto encoded_raw = [&](const std::variant<Bytes, Proposal, Commit>& c) {
      Writer w;
      std::visit([&](const auto& x) { write_value(w, x); }, c);
      return w.take();
    };
    Bytes raw = encoded_raw(item.raw);
    // MLS doesn't allow application data in a PublicMessage, so there is no such vector to open.
    // The refusal to make one is checked further down.
    if (name != "application") {
      auto msg = decode<MlsMessage>(hex(v[name + "_pub"]));
      CHECK(msg && msg->wire_format() == WireFormat::public_message, name + "_pub does not decode");
      auto ac = from_public_message(std::get<PublicMessage>(msg->message), membership, ctx);
      CHECK(ac, name + "_pub: " + ac.error().to_string());
      CHECK(verify_content(*ac, sig_pub, ctx), name + "_pub: signature");
      CHECK(encoded_raw(ac->content.content) == raw, name + "_pub: content");
    }
    AuthenticatedContent mine;
    // The sender is leaf 1, which must exist in the two-leaf secret trees below; group id and
    // epoch come from the same context that is used to sign and verify.
    mine.content = FramedContent{ctx.group_id, ctx.epoch, Sender{SenderType::member, 1}, {}, item.raw};
    mine.wire_format = WireFormat::public_message;
    // In MLS the confirmation tag is part of a commit's authentication data and of no other
    // content type, so proposals and application data go without it.
    if (name == "commit") mine.auth.confirmation_tag = Bytes(32, 7);
    // The wire format is part of what MLS signs, so it has to be set before this call. The same
    // content is signed again below once the format becomes private_message, because this
    // signature would not verify there.
    CHECK(sign_content(mine, *sig_priv, ctx), "signing");
    auto pub = to_public_message(mine, membership, ctx);
    // Here success is the fault: to_public_message has to refuse application data, and only the
    // other two contents go on to the round trip.
    if (name == "application") {
      CHECK(!pub, "application data went out as a PublicMessage");
    } else {
      CHECK(pub, "protecting as PublicMessage");
      auto back = from_public_message(*pub, membership, ctx);
      CHECK(back && verify_content(*back, sig_pub, ctx), name + ": own PublicMessage does not verify");
    }

    // Built anew for each item, so that the ratchets the vector's message is opened with have not
    // been moved by the item before.
    SecretTree receiver(LeafCount{2}, encryption);
    auto msg = decode<MlsMessage>(hex(v[name + "_priv"]));
    CHECK(msg && msg->wire_format() == WireFormat::private_message, name + "_priv does not decode");
    auto ac = unprotect_private(std::get<PrivateMessage>(msg->message), receiver, sender_data);
    CHECK(ac, name + "_priv: " + ac.error().to_string());
    CHECK(verify_content(*ac, sig_pub, ctx), name + "_priv: signature");
    CHECK(encoded_raw(ac->content.content) == raw, name + "_priv: content");

    // Two trees from the same secret play the two ends. MLS deletes a message key once it is used,
    // so the tree that protected the message can't be relied on to open it; the fresh one must
    // reach the same key by itself.
    SecretTree sender_tree(LeafCount{2}, encryption), fresh(LeafCount{2}, encryption);
    mine.wire_format = WireFormat::private_message;
    CHECK(sign_content(mine, *sig_priv, ctx), "signing");
    auto priv = protect_private(mine, sender_tree, sender_data);
    CHECK(priv, name + ": protecting as PrivateMessage");
    auto again = unprotect_private(*priv, fresh, sender_data);
    CHECK(again && verify_content(*again, sig_pub, ctx), name + ": own PrivateMessage does not open");
  }
  return pass();
}

// Runs the epochs as one chain, with the init secret of one feeding the next. The epochs must be
// taken in the vector's order, and the epoch number is simply the position, counted from 0.
Outcome key_schedule(const json& v) {
  GroupContext ctx;
  ctx.cipher_suite = v["cipher_suite"].get<std::uint16_t>();
  ctx.group_id = hex(v["group_id"]);
  Bytes init = hex(v["initial_init_secret"]);
  std::uint64_t epoch = 0;
  for (const json& e : v["epochs"]) {
    ctx.epoch = epoch;
    ctx.tree_hash = hex(e["tree_hash"]);
    ctx.confirmed_transcript_hash = hex(e["confirmed_transcript_hash"]);
    Bytes encoded = encode(ctx);
    std::string at = "epoch " + std::to_string(epoch) + ": ";
    // Checked before any secret because the secrets are derived from these bytes. A mistake in the
    // context is then reported as such and not as a wrong key.
    CHECK(encoded == hex(e["group_context"]), at + "group context");
    EpochSecrets s = EpochSecrets::derive(init, hex(e["commit_secret"]), hex(e["psk_secret"]), encoded);
    // Each name serves as the JSON key and as the fault text, so it has to match the vector's
    // spelling. The pointers refer to s and are valid only within this pass of the loop.
    std::pair<const char*, const Bytes*> fields[] = {
        {"joiner_secret", &s.joiner_secret},           {"welcome_secret", &s.welcome_secret},
        {"init_secret", &s.init_secret},               {"sender_data_secret", &s.sender_data_secret},
        {"encryption_secret", &s.encryption_secret},   {"exporter_secret", &s.exporter_secret},
        {"epoch_authenticator", &s.epoch_authenticator}, {"external_secret", &s.external_secret},
        {"confirmation_key", &s.confirmation_key},     {"membership_key", &s.membership_key},
        {"resumption_psk", &s.resumption_psk},
    };
    for (auto [name, value] : fields) CHECK(*value == hex(e[name]), at + name);
    auto external = external_public_key(s.external_secret);
    CHECK(external && *external == hex(e["external_pub"]), at + "external_pub");
    const json& x = e["exporter"];
    auto exported = mls_exporter(s.exporter_secret, x["label"].get<std::string>(), hex(x["context"]),
                                 x["length"].get<std::size_t>());
    CHECK(exported && *exported == hex(x["secret"]), at + "exporter");
    // Epoch 1 thus starts from the init secret derived in epoch 0, and initial_init_secret is used
    // for epoch 0 alone. Since the value was compared above, a fault can't carry over into the
    // next epoch unseen.
    init = s.init_secret;
    ++epoch;
  }
  return pass();
}

// Follows one commit through the hash chain: the old interim hash and the signed commit give the
// confirmed hash, the confirmation key turns that into the tag, and confirmed hash and tag give
// the new interim hash.
Outcome transcript_hashes(const json& v) {
  auto ac = decode<AuthenticatedContent>(hex(v["authenticated_content"]));
  CHECK(ac, "authenticated_content: " + ac.error().to_string());
  // Only commits enter the transcript and carry a confirmation tag, so the steps below have no
  // meaning for other content.
  CHECK(ac->content.content_type() == ContentType::commit, "not a commit");
  Bytes confirmed = confirmed_transcript_hash(hex(v["interim_transcript_hash_before"]), ac->wire_format, ac->content,
                                              ac->auth.signature);
  CHECK(confirmed == hex(v["confirmed_transcript_hash_after"]), "confirmed transcript hash");
  // The tag is a MAC over the confirmed hash, which therefore covers the commit's signature but
  // can't cover the tag itself. The tag enters the chain one step later, in the interim hash.
  CHECK(mac_equal(mac(hex(v["confirmation_key"]), confirmed), ac->auth.confirmation_tag), "confirmation tag");
  CHECK(interim_transcript_hash(confirmed, ac->auth.confirmation_tag) == hex(v["interim_transcript_hash_after"]),
        "interim transcript hash");
  return pass();
}

// Checks a received tree from the inside out: the resolution and hash of each node, then the
// parent hashes that link the nodes, and last the leaves themselves.
Outcome tree_validation(const json& v) {
  auto tree = RatchetTree::decode(hex(v["tree"]));
  CHECK(tree, "tree: " + tree.error().to_string());
  const json& resolutions = v["resolutions"];
  const json& hashes = v["tree_hashes"];
  // The loop below runs over the vector's list and uses i as a node index and as an index into the
  // computed hashes, so both sizes must agree first.
  CHECK(resolutions.size() == tree->leaf_count().nodes(), "node count");
  std::vector<Bytes> all = tree->tree_hashes();
  for (std::uint32_t i = 0; i < resolutions.size(); ++i) {
    std::vector<std::uint32_t> got;
    // The order counts as well as the members, because the ciphertexts of an update path follow
    // the resolution. A blank node 1 above filled leaves 0 and 2 resolves to 0, 2 and not to 2, 0.
    for (NodeIndex n : tree->resolution(NodeIndex(i))) got.push_back(n.value);
    CHECK(got == resolutions[i].get<std::vector<std::uint32_t>>(), "resolution of " + std::to_string(i));
    CHECK(all[i] == hex(hashes[i]), "tree hash of " + std::to_string(i));
  }
  auto ph = tree->verify_parent_hashes();
  CHECK(ph, "parent hashes: " + ph.error().to_string());
  // The group id is needed because the signature of a leaf that came from an update or a commit
  // covers it.
  auto leaves = validate_tree_leaves(*tree, hex(v["group_id"]), {});
  CHECK(leaves, "leaves: " + leaves.error().to_string());
  return pass();
}

// Loads the private state of the leaves, then takes each update path twice: the vector's path must
// give each receiver the listed secrets, and a new path made by the same sender must bring sender
// and receivers to the same result.
Outcome treekem(const json& v) {
  auto tree = RatchetTree::decode(hex(v["ratchet_tree"]));
  CHECK(tree, "tree: " + tree.error().to_string());
  GroupContext base;
  base.cipher_suite = v["cipher_suite"].get<std::uint16_t>();
  base.group_id = hex(v["group_id"]);
  base.epoch = v["epoch"].get<std::uint64_t>();
  base.confirmed_transcript_hash = hex(v["confirmed_transcript_hash"]);

  std::map<std::uint32_t, TreeKeys> keys;
  std::map<std::uint32_t, crypto::Ed25519PrivateKey> signers;
  for (const json& p : v["leaves_private"]) {
    std::uint32_t index = p["index"].get<std::uint32_t>();
    LeafIndex leaf{index};
    const LeafNode* node = tree->leaf(leaf);
    // Also lets the code below dereference the tree's leaf for any index found in keys, since an
    // index gets in only after this check.
    CHECK(node, "private state for a blank leaf");
    TreeKeys k(leaf, hex(p["encryption_priv"]), node->encryption_key);
    for (const json& ps : p["path_secrets"]) {
      NodeIndex n(ps["node"].get<std::uint32_t>());
      // In TreeKEM the node secret is derived from the path secret with the label "node", and the
      // key pair from the node secret. The pair's public half must be the one that the tree shows
      // for this node.
      auto pair = derive_key_pair(derive_secret(hex(ps["path_secret"]), "node"));
      // The order matters: the key pair is used only if it was derived, and the node's encryption
      // key is read only once the node is known not to be blank.
      CHECK(pair && !tree->blank(n) && tree->encryption_key(n) == pair->public_key,
            "private state does not match the tree");
      k.set(n, pair->private_key.bytes(), pair->public_key);
    }
    keys[index] = k;
    auto signer = crypto::Ed25519PrivateKey::import(hex(p["signature_priv"]));
    CHECK(signer, "signature_priv");
    signers[index] = std::move(*signer);
  }

  for (const json& u : v["update_paths"]) {
    LeafIndex sender{u["sender"].get<std::uint32_t>()};
    auto path = decode<UpdatePath>(hex(u["update_path"]));
    CHECK(path, "update_path: " + path.error().to_string());
    std::string at = "sender " + std::to_string(sender.value) + ": ";
    bool merged_checked = false;
    for (auto& [j, k] : keys) {
      // The sender made the path and has no ciphertext addressed to it, so it is left out here and
      // in the loop further down.
      if (j == sender.value) continue;
      // Applying a path changes the tree and the keys. Each receiver therefore works on copies of
      // the state before the commit, and the paths don't build on one another either.
      RatchetTree copy = *tree;
      TreeKeys mine = k;
      GroupContext provisional = base;
      Bytes secret;
      auto commit_secret = apply_update_path(copy, mine, sender, *path, provisional, {}, &secret);
      CHECK(commit_secret, at + "leaf " + std::to_string(j) + ": " + commit_secret.error().to_string());
      // path_secrets is indexed by the receiver's leaf index, so the sender's own entry is not
      // looked at.
      CHECK(secret == hex(u["path_secrets"][j]), at + "path secret of leaf " + std::to_string(j));
      CHECK(*commit_secret == hex(u["commit_secret"]), at + "commit secret");
      // The tree hash is compared once for each path, at the receiver with the lowest leaf index,
      // as the map is walked in key order.
      if (!merged_checked) {
        CHECK(copy.root_hash() == hex(u["tree_hash_after"]), at + "tree hash after");
        merged_checked = true;
      }
    }

    // Must come before keys[sender.value] below: operator[] would insert an empty entry for an
    // unknown sender, and the loop over keys would then treat it as a member. It also vouches for
    // the signer, which is stored in the same pass as the keys.
    CHECK(keys.contains(sender.value), at + "no private state for the sender");
    RatchetTree sent = *tree;
    TreeKeys sender_keys = keys[sender.value];
    GroupContext provisional = base;
    auto made = create_update_path(sent, sender_keys, *tree->leaf(sender), signers[sender.value], provisional);
    CHECK(made, at + "creating a path: " + made.error().to_string());
    // A new path has new random secrets, so there is nothing in the vector to compare with. The
    // commit secret that the sender got back is the measure for each receiver.
    for (auto& [j, k] : keys) {
      if (j == sender.value) continue;
      RatchetTree copy = *tree;
      TreeKeys mine = k;
      GroupContext theirs = base;
      auto commit_secret = apply_update_path(copy, mine, sender, made->path, theirs);
      CHECK(commit_secret && *commit_secret == made->commit_secret, at + "own path at leaf " + std::to_string(j));
      // sent is the sender's tree after making the path, so this shows that both sides ended with
      // the same public tree.
      CHECK(copy.root_hash() == sent.root_hash(), at + "own path tree hash");
    }
  }
  return pass();
}

Outcome messages(const json& v) {
  using Check = Outcome (*)(const json&, const char*);
  // Each row pairs a JSON field with the type it must decode to. The proposal fields hold the bare
  // body, such as Add, and not the Proposal wrapper that other vectors use, so the two types can't
  // be exchanged.
  std::pair<const char*, Check> fields[] = {
      {"mls_welcome", round_trip<MlsMessage>},
      {"mls_group_info", round_trip<MlsMessage>},
      {"mls_key_package", round_trip<MlsMessage>},
      {"ratchet_tree", round_trip<RatchetTreeNodes>},
      {"group_secrets", round_trip<GroupSecrets>},
      {"add_proposal", round_trip<Add>},
      {"update_proposal", round_trip<Update>},
      {"remove_proposal", round_trip<Remove>},
      {"pre_shared_key_proposal", round_trip<PreSharedKey>},
      {"re_init_proposal", round_trip<ReInit>},
      {"external_init_proposal", round_trip<ExternalInit>},
      {"group_context_extensions_proposal", round_trip<GroupContextExtensions>},
      {"commit", round_trip<Commit>},
      {"public_message_application", round_trip<MlsMessage>},
      {"public_message_proposal", round_trip<MlsMessage>},
      {"public_message_commit", round_trip<MlsMessage>},
      {"private_message", round_trip<MlsMessage>},
  };
  for (auto [name, check] : fields) {
    Outcome o = check(v, name);
    // Stops at the first field that fails, whose name is already in the fault text; the rows after
    // it are not tried.
    if (!o.fault.empty()) return o;
  }
  return pass();
}

// Applies a Remove to the tree and compares the result with the vector's, both as encoded bytes
// and as a root hash.
Outcome tree_operations(const json& v) {
  auto proposal = decode<Proposal>(hex(v["proposal"]));
  CHECK(proposal, "proposal: " + proposal.error().to_string());
  auto before = RatchetTree::decode(hex(v["tree_before"]));
  CHECK(before, "tree_before: " + before.error().to_string());
  CHECK(before->root_hash() == hex(v["tree_hash_before"]), "tree hash before");
  const Remove* remove = std::get_if<Remove>(&proposal->value);
  // Comes after the checks on tree_before, so a case with an Add or Update still fails if its
  // starting tree doesn't decode or hash correctly, and is skipped only after that.
  if (!remove) return skip("only Remove proposals are applied; Add and Update are refused");
  CHECK(before->leaf(LeafIndex{remove->removed}), "removed leaf is blank");
  before->remove_leaf(LeafIndex{remove->removed});
  // Compares the whole encoding, so blanked parents and the shrinking of the tree after its last
  // leaves go are covered as well as the leaf itself.
  CHECK(before->encode() == hex(v["tree_after"]), "tree after");
  CHECK(before->root_hash() == hex(v["tree_hash_after"]), "tree hash after");
  return pass();
}

// Gives known files a skip, where a file name missing from the table would count as a failure.
Outcome out_of_scope(const json&) { return skip("Welcome and PSK joins are outside the library's scope"); }

using Runner = std::function<Outcome(const json&)>;

// The whole file name must match, including the underscore in psk_secret.json. An empty result
// means an unknown file, for which main counts one failure, so a mistyped name can't pass
// unnoticed.
std::optional<Runner> runner_for(const std::string& name) {
  static const std::map<std::string, Runner> runners = {
      {"tree-math.json", tree_math},
      {"deserialization.json", deserialization},
      {"crypto-basics.json", crypto_basics},
      {"secret-tree.json", secret_tree},
      {"message-protection.json", message_protection},
      {"key-schedule.json", key_schedule},
      {"transcript-hashes.json", transcript_hashes},
      {"tree-validation.json", tree_validation},
      {"treekem.json", treekem},
      {"messages.json", messages},
      {"tree-operations.json", tree_operations},
      {"welcome.json", out_of_scope},
      {"psk_secret.json", out_of_scope},
      {"passive-client-welcome.json", out_of_scope},
      {"passive-client-handling-commit.json", out_of_scope},
      {"passive-client-random.json", out_of_scope},
  };
  auto it = runners.find(name);
  if (it == runners.end()) return std::nullopt;
  return it->second;
}

}  // namespace

int main(int argc, char** argv) {
  int passed = 0, failed = 0, skipped = 0;
  for (int a = 1; a < argc; ++a) {
    std::filesystem::path path(argv[a]);
    // Only the last part of the path picks the runner, so the vectors may lie in any directory but
    // can't be renamed.
    std::string name = path.filename().string();
    auto runner = runner_for(name);
    if (!runner) {
      std::cout << name << ": FAIL: unknown vector file\n";
      ++failed;
      continue;
    }
    json cases;
    try {
      std::ifstream in(path);
      // The stream isn't tested on its own: parsing one that failed to open throws as well, so a
      // missing file and broken JSON both end in the handler below.
      cases = json::parse(in);
    } catch (const std::exception& e) {
      std::cout << name << ": FAIL: can't read: " << e.what() << "\n";
      ++failed;
      continue;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const json& c = cases[i];
      Outcome o;
      // The runners don't look at the suite before they start, so cases of other suites must be
      // held back here or they would be reported as wrong. A case without a cipher_suite key is
      // run.
      if (c.contains("cipher_suite") && c["cipher_suite"].get<int>() != kCipherSuite) {
        o = skip("cipher suite " + std::to_string(c["cipher_suite"].get<int>()) + " is not supported");
      } else {
        try {
          o = (*runner)(c);
        } catch (const std::exception& e) {
          o = fault(std::string("malformed case: ") + e.what());
        }
      }
      std::cout << name << " #" << i << ": ";
      if (!o.fault.empty()) {
        std::cout << "FAIL: " << o.fault << "\n";
        ++failed;
      } else if (!o.skipped.empty()) {
        std::cout << "skipped: " << o.skipped << "\n";
        ++skipped;
      } else {
        std::cout << "ok\n";
        ++passed;
      }
    }
  }
  std::cout << passed << " passed, " << failed << " failed, " << skipped << " skipped\n";
  // Skips count as work done, so a run of nothing but skipped cases succeeds. With no arguments,
  // or with empty files only, nothing was counted and the result is 1, which keeps an empty run
  // from looking like a pass.
  return failed == 0 && passed + skipped > 0 ? 0 : 1;
}
