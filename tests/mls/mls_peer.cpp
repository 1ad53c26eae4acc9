// One member of one MLS group, driven by JSON lines on standard input: each
// request {"op": ...} gets one answer line {"ok": true, ...} or
// {"ok": false, "error": "..."}. The group lives in memory only; closing
// standard input ends the program.
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/base64.h"
#include "mls/mls.h"

using namespace vor;
using namespace vor::mls;
using json = nlohmann::json;

namespace {

// The key is made once per process and outlives the group: a later create or join_external
// replaces the group but signs with the same key.
struct Peer {
  SignatureKey key = SignatureKey::generate();
  std::optional<Group> group;
};

Credential credential_for(const std::string& identity) {
  Credential c;
  c.identity = to_bytes(identity);
  return c;
}

// A missing or non-string field throws from the JSON library, and bad Base64 throws here; main
// turns both into an error answer.
Bytes bytes_field(const json& request, const char* name) {
  auto decoded = decode_base64(request.at(name).get<std::string>());
  if (!decoded) throw std::runtime_error(std::string("invalid Base64 in ") + name);
  return *decoded;
}

std::string b64(ByteView bytes) { return encode_base64(bytes); }

// The order of the checks decides what is possible when: create and join_external need no group,
// state needs one, and the rest need an active membership as well. An unknown op sent before any
// group exists is thus answered "no group", not "unknown op".
Result<json> handle(Peer& peer, const json& request) {
  std::string op = request.at("op").get<std::string>();
  if (op == "create") {
    auto g = Group::create(to_bytes(request.at("group").get<std::string>()), peer.key,
                           credential_for(request.at("identity").get<std::string>()), std::uint64_t(std::time(nullptr)));
    if (!g) return fail(g.error());
    // Reached only on success, so a failed create leaves an earlier group in place.
    peer.group = std::move(*g);
    return json{{"epoch", peer.group->epoch()}};
  }
  if (op == "join_external") {
    auto joined = Group::join_external(bytes_field(request, "group_info"), peer.key,
                                       credential_for(request.at("identity").get<std::string>()),
                                       request.value("resync", false));
    if (!joined) return fail(joined.error());
    peer.group = std::move(joined->group);
    // The existing members must process this commit before they share the joiner's epoch.
    return json{{"commit", b64(joined->commit)}, {"epoch", peer.group->epoch()}};
  }
  if (!peer.group) return fail("no group");
  Group& g = *peer.group;
  // Answered ahead of the active check, so a member that has been removed can still be inspected.
  // Members whose epoch authenticators are equal agree on the state of that epoch.
  if (op == "state") {
    json members = json::array();
    for (const Member& m : g.members())
      members.push_back({{"leaf", m.leaf.value}, {"identity", to_text(m.credential.identity)}});
    return json{{"epoch", g.epoch()},
                {"leaf", g.own_leaf().value},
                {"members", members},
                {"epoch_authenticator", b64(g.epoch_authenticator())},
                {"active", g.active()}};
  }
  if (!g.active()) return fail("not an active member of the group");
  if (op == "group_info") {
    auto info = g.group_info(peer.key);
    if (!info) return fail(info.error());
    return json{{"group_info", b64(*info)}};
  }
  if (op == "remove") {
    // The leaf is a position in the tree, as state reports it, not an index into the members list.
    // After leaf 1 of 0, 1 and 2 is removed, the second member listed is still leaf 2.
    auto commit = g.commit_removal({LeafIndex{request.at("leaf").get<std::uint32_t>()}}, peer.key);
    if (!commit) return fail(commit.error());
    // Merged at once, without waiting for delivery: from epoch 4 the answer already says 5, and
    // the others stay at 4 until they process the commit.
    if (auto merged = g.merge_pending_commit(); !merged) return fail(merged.error());
    return json{{"commit", b64(*commit)}, {"epoch", g.epoch()}};
  }
  if (op == "protect") {
    auto message = g.protect(bytes_field(request, "data"), peer.key);
    if (!message) return fail(message.error());
    return json{{"message", b64(*message)}};
  }
  if (op == "process") {
    auto processed = g.process(bytes_field(request, "message"));
    if (!processed) return fail(processed.error());
    // Read after process has returned, so both values describe the group as the message left it.
    json out{{"epoch", g.epoch()}, {"active", g.active()}};
    if (processed->kind == Processed::Kind::application) {
      out["kind"] = "application";
      out["data"] = b64(processed->application_data);
    } else {
      out["kind"] = processed->kind == Processed::Kind::commit ? "commit" : "proposal";
    }
    return out;
  }
  if (op == "export") {
    // Members get the same secret only for the same label, context and length in the same epoch,
    // so bring them to one epoch before comparing.
    auto secret = g.export_secret(request.at("label").get<std::string>(), bytes_field(request, "context"),
                                  request.at("length").get<std::size_t>());
    if (!secret) return fail(secret.error());
    return json{{"secret", b64(*secret)}};
  }
  return fail("unknown op " + op);
}

}  // namespace

int main() {
  Peer peer;
  std::string line;
  while (std::getline(std::cin, line)) {
    // An empty line gets no answer, so a driver must not wait for one.
    if (line.empty()) continue;
    json answer;
    // A malformed request costs only its own answer: the loop goes on with the group still held in
    // peer.
    try {
      auto result = handle(peer, json::parse(line));
      if (result) {
        answer = std::move(*result);
        answer["ok"] = true;
      } else {
        answer = {{"ok", false}, {"error", result.error().to_string()}};
      }
    } catch (const std::exception& e) {
      answer = {{"ok", false}, {"error", std::string("bad request: ") + e.what()}};
    }
    // The flush matters, since a driver waiting on a pipe for this answer before its next request
    // would otherwise hang.
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
