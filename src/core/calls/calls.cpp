/*
 * Turns the steps of a call into requests under the conversation's path and checks the answers for
 * the members that later steps need. Joining yields a participant id, which the answer, signal and
 * leave requests then carry in their path, while declining and reading the state need only the
 * conversation. No state is kept here between the steps.
 */
#include "core/calls/calls.h"

namespace vor::core {
namespace {

using json::text_member;

// Tells a missing or non-text member from one that is present but empty, which counts as text. An
// answer that is no object has no members.
bool has_text(const json::Document& doc, std::string_view key) {
  auto it = doc.is_object() ? doc.find(key) : doc.end();
  return it != doc.end() && it->is_string();
}

std::string participant_path(const std::string& conversation, const std::string& participant, std::string_view last) {
  return net::api_path({"conversations", conversation, "call", participant, last});
}

}  // namespace

Result<IceServer> call_ice_servers(const net::ServerLink& link, std::span<const std::string> relay_forwards) {
  if (relay_forwards.empty()) return fail("no call relay in the tunnel");
  auto answer = net::get_json(link, "/calls/ice");
  if (!answer) return fail(std::move(answer.error()));
  IceServer server;
  // Each forward becomes one URL, so "host:port" turns into "turn:host:port?transport=udp", in the
  // order given. The one username and credential below serve them all.
  for (const auto& forward : relay_forwards) server.urls.push_back("turn:" + forward + "?transport=udp");
  server.username = text_member(*answer, "username");
  server.credential = text_member(*answer, "credential");
  return server;
}

Result<CallOffer> post_call_join(const net::ServerLink& link, const std::string& conversation, const std::string& sdp) {
  auto answer = net::api_post(link, net::api_path({"conversations", conversation, "call", "join"}), {{"sdp", sdp}});
  if (!answer) return fail(std::move(answer.error()));
  // Both members are required: without the participant no later request could be addressed, and
  // without the SDP the connection cannot be set up.
  if (!has_text(*answer, "participant")) return fail("no participant");
  if (!has_text(*answer, "sdp")) return fail("no answer");
  return CallOffer{text_member(*answer, "participant"), text_member(*answer, "sdp")};
}

Result<void> post_call_answer(const net::ServerLink& link, const std::string& conversation,
                              const std::string& participant, const std::string& sdp) {
  return net::post_json_expect_ok(link, participant_path(conversation, participant, "answer"), {{"sdp", sdp}});
}

Result<std::optional<std::string>> fetch_call_signal(const net::ServerLink& link, const std::string& conversation,
                                                     const std::string& participant) {
  auto answer = net::get_json_long(link, participant_path(conversation, participant, "signal"));
  if (!answer) return fail(std::move(answer.error()));
  // An answer without a document or without an "sdp" text counts as no offer yet, not as a
  // failure, so the caller can tell a quiet wait from a broken one.
  if (!*answer || !has_text(**answer, "sdp")) return std::optional<std::string>();
  return std::optional<std::string>(text_member(**answer, "sdp"));
}

Result<void> post_call_leave(const net::ServerLink& link, const std::string& conversation,
                             const std::string& participant) {
  // There is nothing to say beyond the path, so the body is an empty JSON object.
  return net::post_json_expect_ok(link, participant_path(conversation, participant, "leave"),
                                  json::Document::object());
}

Result<void> post_call_decline(const net::ServerLink& link, const std::string& conversation) {
  return net::post_json_expect_ok(link, net::api_path({"conversations", conversation, "call", "decline"}),
                                  json::Document::object());
}

Result<json::Document> fetch_call_state(const net::ServerLink& link, const std::string& conversation) {
  return net::get_json(link, net::api_path({"conversations", conversation, "call"}));
}

}  // namespace vor::core
