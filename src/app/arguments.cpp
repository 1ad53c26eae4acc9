/*
 * Turns the JSON body of a command call into typed values by the command's rule, and hands them
 * out by name. read_arguments walks the object once, lets the declared type of a key pick its
 * reader through read_argument, then checks that no required argument is left out. The getters go
 * through find, which holds the asked name and type against the same rule. raw_arguments does no
 * reading: it carries the bytes and the header along beside the rule.
 */
#include "app/arguments.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/bytes.h"
#include "base/json_record.h"

namespace vor::app {
namespace {

// The types left out here may be absent. A new required type has to be added here as well as in
// read_argument, because getters of required types dereference what find returns without a check.
bool is_required(ArgType type) {
  return type == ArgType::Text || type == ArgType::Boolean || type == ArgType::TextList || type == ArgType::Prefs ||
         type == ArgType::Owner;
}

// Reads into a local of the exact type T, so the variant holds the alternative that find later
// asks for, and `out` stays untouched when reading fails.
template <class T, class Value>
Result<void> read_required(json::TextReader& reader, std::optional<Value>& out) {
  T value{};
  if (auto ok = json::read_value(reader, value); !ok) return ok;
  out = std::move(value);
  return {};
}

// A null reads as success without a value: `out` stays empty and read_arguments stores no entry,
// just as if the key had not been sent.
template <class T, class Value>
Result<void> read_optional(json::TextReader& reader, std::optional<Value>& out) {
  std::optional<T> value;
  if (auto ok = json::read_value(reader, value); !ok) return ok;
  if (value) out = std::move(*value);
  return {};
}

// One argument's value; none for an absent optional (null).
template <class Value>
Result<void> read_argument(json::TextReader& reader, ArgType type, std::optional<Value>& out) {
  switch (type) {
    case ArgType::Text: return read_required<std::string>(reader, out);
    case ArgType::Boolean: return read_required<bool>(reader, out);
    case ArgType::OptionalText: return read_optional<std::string>(reader, out);
    case ArgType::OptionalBoolean: return read_optional<bool>(reader, out);
    case ArgType::OptionalNumber: return read_optional<std::uint32_t>(reader, out);
    case ArgType::TextList: return read_required<std::vector<std::string>>(reader, out);
    case ArgType::Prefs: return read_required<Prefs>(reader, out);
    case ArgType::Owner: return read_required<Owner>(reader, out);
  }
  return {};
}

Error argument_error(const CommandRule& rule, std::string_view name, const Error& cause) {
  return Error("invalid argument `" + std::string(name) + "` of command `" + std::string(rule.name) + "`",
               cause.to_string());
}

Error body_error(const CommandRule& rule, const Error& cause) {
  return Error("invalid arguments of command `" + std::string(rule.name) + "`", cause.to_string());
}

const ArgumentRule* find_arg(const CommandRule& rule, std::string_view name) {
  for (const ArgumentRule& arg : rule.args()) {
    if (arg.name == name) return &arg;
  }
  return nullptr;
}

// The rule is null for default-constructed Arguments. Names are printed with an explicit length
// because a string_view need not end in a zero byte.
[[noreturn]] void misuse(const CommandRule* rule, std::string_view name) {
  std::fprintf(stderr, "command %.*s asks for an argument it does not declare: %.*s\n",
               rule ? static_cast<int>(rule->name.size()) : 0, rule ? rule->name.data() : "",
               static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

Arguments::~Arguments() {
  for (auto& [name, value] : values_) {
    if (auto* text = std::get_if<std::string>(&value)) secure_wipe(*text);
  }
}

// The type must match the declared one exactly: optional_text on an argument declared as Text
// aborts even if a value is there. A null result means declared but absent. std::get finds its T
// because read_argument stored the alternative that belongs to the declared type.
template <class T>
const T* Arguments::find(std::string_view name, ArgType type) const {
  const ArgumentRule* arg = rule_ ? find_arg(*rule_, name) : nullptr;
  if (!arg || arg->type != type) misuse(rule_, name);
  const auto found = values_.find(name);
  if (found == values_.end()) return nullptr;
  return &std::get<T>(found->second);
}

// Relies on read_arguments having refused a call that lacks a required argument, so find has an
// entry to point to. The reference lives as long as these Arguments.
const std::string& Arguments::text(std::string_view name) const { return *find<std::string>(name, ArgType::Text); }
bool Arguments::boolean(std::string_view name) const { return *find<bool>(name, ArgType::Boolean); }

std::optional<std::string> Arguments::optional_text(std::string_view name) const {
  const auto* value = find<std::string>(name, ArgType::OptionalText);
  return value ? std::optional(*value) : std::nullopt;
}

std::optional<bool> Arguments::optional_boolean(std::string_view name) const {
  const auto* value = find<bool>(name, ArgType::OptionalBoolean);
  return value ? std::optional(*value) : std::nullopt;
}

std::optional<std::uint32_t> Arguments::optional_number(std::string_view name) const {
  const auto* value = find<std::uint32_t>(name, ArgType::OptionalNumber);
  return value ? std::optional(*value) : std::nullopt;
}

const std::vector<std::string>& Arguments::text_list(std::string_view name) const {
  return *find<std::vector<std::string>>(name, ArgType::TextList);
}

const Prefs& Arguments::prefs(std::string_view name) const { return *find<Prefs>(name, ArgType::Prefs); }
const Owner& Arguments::owner(std::string_view name) const { return *find<Owner>(name, ArgType::Owner); }

Result<Arguments> read_arguments(const CommandRule& rule, std::string_view json_text) {
  Arguments out;
  out.rule_ = &rule;
  std::set<std::string, std::less<>> seen;
  if (!json_text.empty()) {
    json::TextReader reader(json_text);
    auto null = reader.take_null();
    if (!null) return fail(body_error(rule, null.error()));
    if (!*null) {
      auto next = reader.peek();
      if (!next) return fail(body_error(rule, next.error()));
      if (*next != json::TextReader::Next::Object) return fail(body_error(rule, reader.unexpected("a map")));
      if (auto ok = reader.begin_object("a map"); !ok) return fail(body_error(rule, ok.error()));
      while (true) {
        auto key = reader.next_key();
        if (!key) return fail(body_error(rule, key.error()));
        if (!*key) break;
        // Noted before the rule is consulted, so an unknown key sent twice is refused too,
        // although its value would be skipped.
        if (!seen.insert(**key).second) return fail(body_error(rule, reader.locate(json::duplicate_field(**key))));
        const ArgumentRule* arg = find_arg(rule, **key);
        if (!arg) {
          if (auto ok = reader.skip_value(); !ok) return fail(body_error(rule, ok.error()));
          continue;
        }
        std::optional<Arguments::Value> value;
        if (auto ok = read_argument(reader, arg->type, value); !ok) {
          return fail(argument_error(rule, arg->name, reader.locate(std::move(ok.error()))));
        }
        if (value) out.values_.emplace(std::string(arg->name), std::move(*value));
      }
      if (auto ok = reader.end_object(); !ok) return fail(body_error(rule, ok.error()));
    }
    if (auto ok = reader.finish(); !ok) return fail(body_error(rule, ok.error()));
  }
  // Runs for an empty or null body as well: a command with a required argument fails here with a
  // missing field, while one with only optional arguments gets an empty set.
  for (const ArgumentRule& arg : rule.args()) {
    if (is_required(arg.type) && !out.values_.contains(arg.name)) {
      return fail(argument_error(rule, arg.name, json::missing_field(arg.name)));
    }
  }
  return out;
}

Arguments raw_arguments(const CommandRule& rule, Bytes body, std::string name_header) {
  Arguments out;
  out.rule_ = &rule;
  out.body_ = std::move(body);
  out.name_header_ = std::move(name_header);
  return out;
}

}  // namespace vor::app
