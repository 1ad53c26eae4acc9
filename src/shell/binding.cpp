/*
 * Translates between page calls and the JSON parameters that answer them. Incoming payloads are
 * size-checked, then read member by member into a BindingCall or a refusal that carries the id if
 * one was already read. Outgoing replies and events check their JSON text first, then share one
 * builder that places each value in the argument list.
 */
#include "shell/binding.h"

#include "base/bytes.h"
#include "base/json.h"

namespace vor::shell {
namespace {

// Runtime.callFunctionOn params calling `function` in the context with these
// arguments, each a JSON value.
std::string receiver_call(int context, std::string_view function, std::initializer_list<std::string_view> arguments) {
  // Only a reservation: each argument adds at most 11 bytes of wrapping, and escaping the function
  // text may still make the string grow.
  std::size_t size = 96 + function.size();
  for (std::string_view a : arguments) size += a.size() + 12;
  std::string params;
  params.reserve(size);
  params.append("{\"executionContextId\":").append(std::to_string(context)).append(",\"functionDeclaration\":");
  json::append_quoted(params, function);
  params.append(",\"arguments\":[");
  bool first = true;
  for (std::string_view a : arguments) {
    // Arguments are appended without quoting or checking, so each caller must pass complete JSON
    // text.
    params.append(first ? "{\"value\":" : ",{\"value\":").append(a).push_back('}');
    first = false;
  }
  params.append("]}");
  return params;
}

constexpr std::string_view kReply = "function(i,o,v){vorlithReceive.reply(i,o,v)}";
constexpr std::string_view kEvent = "function(h,m){for(const i of h)vorlithReceive.event(i,m)}";

// The envelope's members, each key at most once; args kept as its text.
Result<BindingCall> read_members(std::string_view payload, std::optional<std::uint64_t>& id_seen) {
  json::TextReader reader(payload);
  BindingCall call;
  bool have_cmd = false, have_args = false;
  if (auto begun = reader.begin_object("a call"); !begun) return fail(begun.error());
  for (;;) {
    auto key = reader.next_key();
    if (!key) return fail(key.error());
    if (!*key) break;
    if (**key == "id") {
      if (id_seen) return fail("repeated id");
      auto id = reader.read_integer<std::uint64_t>("u64");
      if (!id) return fail(id.error());
      if (*id < 1 || *id > kMaxCallId) return fail("invalid id");
      // Stored through the reference at once, so that a later failure can still be answered: with
      // ids 1 and then 2, the refusal carries 1. An id out of range returns before this and leaves
      // none.
      id_seen = *id;
      call.id = *id;
    } else if (**key == "cmd") {
      if (have_cmd) return fail("repeated cmd");
      auto cmd = reader.read_string("a string");
      if (!cmd) return fail(cmd.error());
      call.cmd = std::move(*cmd);
      have_cmd = true;
    } else if (**key == "args") {
      if (have_args) return fail("repeated args");
      if (auto next = reader.peek(); !next) return fail(next.error());
      std::size_t start = reader.offset();
      if (auto skipped = reader.skip_value(); !skipped) return fail(skipped.error());
      // The value is skipped rather than parsed into a document, and the text between the two
      // offsets is copied with its inner spacing intact.
      call.args_json = std::string(payload.substr(start, reader.offset() - start));
      have_args = true;
    } else {
      // Unknown members are passed over, even repeated ones, but their values must still be
      // readable JSON.
      if (auto skipped = reader.skip_value(); !skipped) return fail(skipped.error());
    }
  }
  if (auto ended = reader.end_object(); !ended) return fail(ended.error());
  if (auto finished = reader.finish(); !finished) return fail(finished.error());
  if (!id_seen) return fail("no id");
  if (!have_cmd) return fail("no cmd");
  return call;
}

}  // namespace

std::expected<BindingCall, BindingRefusal> read_binding_call(std::string_view payload) {
  // Checked before any parsing, so an oversized payload is refused without an id even if it
  // contains one. Exactly kMaxBindingBytes is still read.
  if (payload.size() > kMaxBindingBytes) return std::unexpected(BindingRefusal{std::nullopt, "payload_too_large"});
  std::optional<std::uint64_t> id;
  auto call = read_members(payload, id);
  // The specific reason from read_members is dropped here; the page sees one error for every
  // malformed envelope.
  if (!call) return std::unexpected(BindingRefusal{id, "bad_request"});
  return std::move(*call);
}

std::expected<BindingCall, BindingRefusal> take_binding_call(json::Document& params) {
  auto payload = params.find("payload");
  // A missing or non-text payload is read as empty text, which gives the usual refusal without an
  // id.
  if (payload == params.end() || !payload->is_string()) return read_binding_call({});
  std::string& text = payload->get_ref<std::string&>();
  auto call = read_binding_call(text);
  // Runs for refused payloads too. The call owns copies of its strings, so it stays usable after
  // the wipe.
  secure_wipe(text);
  return call;
}

std::optional<std::string_view> checked_json(std::string_view text) {
  json::TextReader reader(text);
  if (!reader.skip_value() || !reader.finish()) return std::nullopt;
  // The result views the caller's text and must not outlive it.
  return text;
}

std::string reply_call(int context, std::uint64_t id, bool ok, std::string_view value_json) {
  auto value = checked_json(value_json);
  if (!value) return error_reply_call(context, id, "internal");
  // The temporary from to_string lives until the full expression ends, which is long enough for
  // the views in the list.
  return receiver_call(context, kReply, {std::to_string(id), ok ? "true" : "false", *value});
}

std::string error_reply_call(int context, std::uint64_t id, std::string_view error) {
  std::string text;
  json::append_quoted(text, error);
  return receiver_call(context, kReply, {std::to_string(id), "false", text});
}

std::string event_call(int context, std::span<const std::uint64_t> handlers, std::string_view event,
                       std::string_view payload_json) {
  std::string ids = "[";
  for (auto handler : handlers) {
    // A size above 1 means an id already follows the bracket: handlers 2 and 5 give [2,5], and no
    // handlers give [].
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(handler);
  }
  ids += ']';
  std::string message = "{\"event\":";
  json::append_quoted(message, event);
  message.append(",\"payload\":").append(checked_json(payload_json).value_or("null")).push_back('}');
  return receiver_call(context, kEvent, {ids, message});
}

}  // namespace vor::shell
