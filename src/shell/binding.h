// The page's side of the channel as text: what `vorlithPost` carries and the
// expressions that answer it. Page input is untrusted: the envelope is read
// strictly, and every value handed to the page is checked to be exactly one
// JSON value.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vor::shell {

// Largest `vorlithPost` payload read.
inline constexpr std::size_t kMaxBindingBytes = 1u << 20;
// Call ids are JSON integers the page can count exactly.
inline constexpr std::uint64_t kMaxCallId = std::uint64_t{1} << 53;

struct BindingCall {
  std::uint64_t id = 0;
  std::string cmd;
  // The `args` member's text as sent ("null" when absent); the dispatcher
  // reads it with its own rules.
  std::string args_json = "null";
};

struct BindingRefusal {
  // The call to answer with `error`; none when no usable id was found, and
  // the payload is dropped.
  std::optional<std::uint64_t> id;
  std::string error;
};

// {id, cmd, args}: id an integer 1..2^53, cmd a string, each key once.
std::expected<BindingCall, BindingRefusal> read_binding_call(std::string_view payload);

// The same for the payload of a `Runtime.bindingCalled` event's params,
// which is wiped there once read: a call may carry a PIN or a password.
std::expected<BindingCall, BindingRefusal> take_binding_call(json::Document& params);

// The page's receivers are called with Runtime.callFunctionOn, each value
// an argument: a value handed over as data is read into the page as it is,
// where the same value as an expression's text was compiled first, and each
// compiled answer's source stayed in the page (4 MB for 10 000 messages).
// Each gives the params, as JSON text, for the page's execution context.
//
// vorlithReceive.reply(id, ok, value); `value_json` goes in only when
// checked_json passes it (else the reply is the error "internal"), so
// nothing but a JSON value reaches the page.
std::string reply_call(int context, std::uint64_t id, bool ok, std::string_view value_json);
std::string error_reply_call(int context, std::uint64_t id, std::string_view error);
// vorlithReceive.event(handler, {event, payload}) for each handler, with one
// message for all; a payload that is not JSON arrives as null.
std::string event_call(int context, std::span<const std::uint64_t> handlers, std::string_view event,
                       std::string_view payload_json);

// The text itself when it is exactly one JSON value by the reader's strict
// rules (valid UTF-8, no lone surrogate, nothing after it), or none. Checked
// rather than parsed and written again: an answer may hold every message of
// a conversation, and its document would take ten times its text.
std::optional<std::string_view> checked_json(std::string_view text);

}  // namespace vor::shell
