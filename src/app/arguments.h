// The arguments of one command call, read and checked against the command's
// line of the table before the command runs. A handler asks for what its line
// declares; asking for anything else is a programming error and stops the
// program (the table tests catch it).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/command_table.h"
#include "base/bytes.h"
#include "base/error.h"
#include "records/app.h"

namespace vor::app {

class Arguments {
 public:
  Arguments() = default;
  Arguments(Arguments&&) = default;
  Arguments& operator=(Arguments&&) = default;
  // A text may be a PIN or a password: wiped when the arguments go.
  ~Arguments();

  const std::string& text(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  std::optional<bool> optional_boolean(std::string_view name) const;
  std::optional<std::uint32_t> optional_number(std::string_view name) const;
  const std::vector<std::string>& text_list(std::string_view name) const;
  const Prefs& prefs(std::string_view name) const;
  const Owner& owner(std::string_view name) const;

  // The raw body of a byte-route command and its "x-name" header.
  const Bytes& body() const { return body_; }
  const std::string& name_header() const { return name_header_; }

 private:
  friend Result<Arguments> read_arguments(const CommandRule& rule, std::string_view json_text);
  friend Arguments raw_arguments(const CommandRule& rule, Bytes body, std::string name_header);

  using Value = std::variant<std::string, bool, std::uint32_t, std::vector<std::string>, Prefs, Owner>;
  template <class T>
  const T* find(std::string_view name, ArgType type) const;

  const CommandRule* rule_ = nullptr;
  std::map<std::string, Value, std::less<>> values_;  // absent optionals have no entry
  Bytes body_;
  std::string name_header_;
};

// Reads a JSON argument body: empty text, or null, for none; otherwise an
// object whose keys are read by the table's types (unknown keys skipped, any
// repeated key refused). Fails with "invalid argument `NAME` of command `CMD`: "
// and the reader's text, or "invalid arguments of command `CMD`: " and the
// reader's text when the body itself is at fault.
Result<Arguments> read_arguments(const CommandRule& rule, std::string_view json_text);

// The arguments of a raw-body command.
Arguments raw_arguments(const CommandRule& rule, Bytes body, std::string name_header);

}  // namespace vor::app
