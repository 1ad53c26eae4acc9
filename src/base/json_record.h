// Typed JSON values: records declared once, read and written from that one
// declaration.
//
// A record is a plain struct plus a `json_record` function beside it (found by
// argument-dependent lookup) that lists its fields in declaration order:
//
//   struct Participant { std::string id; std::string user; };
//   struct Call {
//     std::string id;
//     std::string kind;                      // "" when absent
//     std::vector<Participant> participants; // left out when empty
//     std::optional<std::string> declined_by;
//     std::uint32_t duration = 0;            // the struct's initializer is the default
//   };
//
//   constexpr auto json_record(const Participant*) {
//     using namespace vor::json;
//     return record<Participant>("struct Participant", field("id", &Participant::id),
//                                field("user", &Participant::user));
//   }
//   constexpr auto json_record(const Call*) {
//     using namespace vor::json;
//     return record<Call>("struct Call",
//         field("id", &Call::id),                                    // required
//         field("kind", &Call::kind, defaulted),                     // missing: ""
//         field("participants", &Call::participants, defaulted, omit_when_empty),
//         field("declined_by", &Call::declined_by),                  // optional: missing or null is none, written as null
//         field("duration", &Call::duration, defaulted));
//   }
//
//   Result<Call> call = vor::json::from_text<Call>(text);
//   std::string compact = vor::json::to_text(*call);
//
// Field options: `defaulted` (a missing key keeps the struct's initial value),
// `omit_when_none` (an optional that is none is left out rather than null),
// `omit_when_empty` (an empty list, map or text is left out),
// `required_in_array` (an optional that the array form must still give).
// A std::optional member is optional by itself: missing or null gives none.
// A field takes another codec as `field<MyCodec>("key", &T::member)`; the
// adaptors OptionalOf<C>, ListOf<C> and MapOf<C> carry such a codec into
// optionals, lists and maps (`field<ListOf<TextForm<Ipv4Text>>>(...)`).
//
// Reading takes the object form (keys in any order, unknown keys read and
// dropped, a repeated key of the record refused) or the array form (the
// values in declaration order; defaulted and optional fields may be left off
// the end). Errors name the record by the text given to `record`.
//
// Codecs for the usual members: std::string, bool, every integer width,
// std::optional, std::vector, std::map<std::string, V> (written in key order,
// a repeated key keeps its last value), std::pair (a two-element array),
// Document, enumerations declared with `json_enum` and `enumeration`,
// and text forms (TextForm) for values written as strings.
//
// A codec is a struct with
//   static Result<void> read(TextReader&, T&);        // from text, errors positioned by the reader
//   static Result<void> read(const Document&, T&);    // from a parsed document, no positions
//   static void write(Writer&, const T&);
// and writes `out` only when it succeeds.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"

namespace vor::json {

template <class T, class Enable = void>
struct Codec;

// ---- field options ----

struct Defaulted {};
struct OmitWhenNone {};
struct OmitWhenEmpty {};
struct RequiredInArray {};
inline constexpr Defaulted defaulted{};
inline constexpr OmitWhenNone omit_when_none{};
inline constexpr OmitWhenEmpty omit_when_empty{};
inline constexpr RequiredInArray required_in_array{};

enum class Presence { Required, Optional, Defaulted };
enum class WriteMode { Always, OmitWhenNone, OmitWhenEmpty };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Owner, class M, class C>
struct Field {
  using codec = C;
  std::string_view key;
  M Owner::*member;
  Presence presence;
  WriteMode write_mode;
  bool required_in_array;

  bool may_end_array_before() const { return presence != Presence::Required && !required_in_array; }
  bool is_written(const Owner& owner) const {
    if constexpr (is_optional<M>::value) {
      if (write_mode == WriteMode::OmitWhenNone && !(owner.*member).has_value()) return false;
    }
    if constexpr (requires(const M& m) { m.empty(); }) {
      if (write_mode == WriteMode::OmitWhenEmpty && (owner.*member).empty()) return false;
    }
    return true;
  }
};

template <class C = void, class Owner, class M, class... Options>
constexpr auto field(std::string_view key, M Owner::*member, Options...) {
  using Used = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  constexpr bool is_defaulted = (std::is_same_v<Options, Defaulted> || ...);
  constexpr bool omits_none = (std::is_same_v<Options, OmitWhenNone> || ...);
  constexpr bool omits_empty = (std::is_same_v<Options, OmitWhenEmpty> || ...);
  constexpr bool array_required = (std::is_same_v<Options, RequiredInArray> || ...);
  static_assert(((std::is_same_v<Options, Defaulted> || std::is_same_v<Options, OmitWhenNone> ||
                  std::is_same_v<Options, OmitWhenEmpty> || std::is_same_v<Options, RequiredInArray>) && ...),
                "unknown field option");
  static_assert(!omits_none || is_optional<M>::value, "omit_when_none needs a std::optional member");
  static_assert(!omits_empty || requires(const M& m) { m.empty(); }, "omit_when_empty needs a member with empty()");
  static_assert(!array_required || is_optional<M>::value, "required_in_array is for optional members");
  const Presence presence = is_defaulted                ? Presence::Defaulted
                            : is_optional<M>::value ? Presence::Optional
                                                    : Presence::Required;
  const WriteMode mode = omits_none ? WriteMode::OmitWhenNone : omits_empty ? WriteMode::OmitWhenEmpty : WriteMode::Always;
  return Field<Owner, M, Used>{key, member, presence, mode, array_required};
}

template <class T, class... Fields>
struct Record {
  std::string_view name;  // as errors name it: "struct Member"
  std::tuple<Fields...> fields;
  static constexpr std::size_t size = sizeof...(Fields);
};

template <class T, class... Fields>
constexpr Record<T, Fields...> record(std::string_view name, Fields... fields) {
  return Record<T, Fields...>{name, std::tuple<Fields...>(fields...)};
}

template <class T>
concept DeclaredRecord = requires { json_record(static_cast<const T*>(nullptr)); };

// ---- enumerations written as their text ----

template <class E, std::size_t N>
struct Enumeration {
  std::string_view name;  // as errors name it: "enum NcryptProvider"
  std::array<std::pair<E, std::string_view>, N> variants;
};

template <class E, std::size_t N>
constexpr Enumeration<E, N> enumeration(std::string_view name, const std::pair<E, std::string_view> (&variants)[N]) {
  Enumeration<E, N> out{name, {}};
  for (std::size_t i = 0; i < N; ++i) out.variants[i] = variants[i];
  return out;
}

template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires { json_enum(static_cast<const E*>(nullptr)); };

// ---- reading helpers for codecs ----

// A value through its codec, with the reader's position added to an error of
// the codec's own.
template <class C, class T>
Result<void> read_with(TextReader& reader, T& out) {
  auto ok = C::read(reader, out);
  if (!ok) return std::unexpected(reader.locate(std::move(ok.error())));
  return ok;
}

template <class T>
Result<void> read_value(TextReader& reader, T& out) {
  return read_with<Codec<T>>(reader, out);
}

namespace detail {

template <class Tuple, class F>
bool each_field(const Tuple& fields, F&& f) {
  return std::apply([&](const auto&... field) {
    std::size_t index = 0;
    return (f(field, index++) && ...);
  }, fields);
}

template <class R>
int field_index(const R& declaration, std::string_view key) {
  int found = -1;
  each_field(declaration.fields, [&](const auto& field, std::size_t index) {
    if (field.key != key) return true;
    found = static_cast<int>(index);
    return false;
  });
  return found;
}

template <class R>
std::optional<std::string_view> first_missing(const R& declaration, const std::array<bool, R::size>& seen) {
  std::optional<std::string_view> missing;
  each_field(declaration.fields, [&](const auto& field, std::size_t index) {
    if (seen[index] || field.presence != Presence::Required) return true;
    missing = field.key;
    return false;
  });
  return missing;
}

// Reads the value of the field at `wanted` through `read(field, member)`.
template <class R, class T, class F>
Result<void> read_field_at(const R& declaration, std::size_t wanted, T& value, F&& read) {
  Result<void> result;
  each_field(declaration.fields, [&](const auto& field, std::size_t index) {
    if (index != wanted) return true;
    result = read(field, value.*(field.member));
    return false;
  });
  return result;
}

// The object form from members of a parsed document; `members` calls its
// argument with each key and value and stops when it returns false.
template <class T, class R, class Members>
Result<void> record_from_members(const R& declaration, Members&& members, bool refuse_repeats, T& out) {
  T value{};
  std::array<bool, R::size> seen{};
  Result<void> result;
  members([&](std::string_view key, const Document& member) {
    const int index = field_index(declaration, key);
    if (index < 0) return true;
    if (seen[index] && refuse_repeats) {
      result = std::unexpected(duplicate_field(key));
      return false;
    }
    seen[index] = true;
    result = read_field_at(declaration, index, value, [&](const auto& field, auto& slot) {
      using C = typename std::decay_t<decltype(field)>::codec;
      return C::read(member, slot);
    });
    return static_cast<bool>(result);
  });
  if (!result) return result;
  if (auto missing = first_missing(declaration, seen)) return std::unexpected(missing_field(*missing));
  out = std::move(value);
  return {};
}

}  // namespace detail

template <DeclaredRecord T>
const auto& declaration_of() {
  static const auto declaration = json_record(static_cast<const T*>(nullptr));
  return declaration;
}

// Reads a record from object members read ahead (TextReader::read_members),
// refusing a repeated key of the record; for values whose form is only known
// once every member has been seen.
template <DeclaredRecord T>
Result<void> record_from_members(std::span<const std::pair<std::string, Document>> members, T& out) {
  return detail::record_from_members(
      declaration_of<T>(),
      [&](auto&& visit) {
        for (const auto& [key, value] : members) {
          if (!visit(key, value)) return;
        }
      },
      true, out);
}

// ---- codecs ----

template <DeclaredRecord T>
struct Codec<T> {
  static Result<void> read(TextReader& reader, T& out) {
    const auto& declaration = declaration_of<T>();
    auto next = reader.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == TextReader::Next::Object) return read_object(declaration, reader, out);
    if (*next == TextReader::Next::Array) return read_array(declaration, reader, out);
    return std::unexpected(reader.unexpected(declaration.name));
  }

  static Result<void> read(const Document& document, T& out) {
    const auto& declaration = declaration_of<T>();
    using R = std::decay_t<decltype(declaration)>;
    if (document.is_object()) {
      return detail::record_from_members(
          declaration,
          [&](auto&& visit) {
            for (const auto& [key, value] : document.items()) {
              if (!visit(key, value)) return;
            }
          },
          false, out);
    }
    if (!document.is_array()) return std::unexpected(invalid_type(describe(document), declaration.name));
    T value{};
    Result<void> result;
    detail::each_field(declaration.fields, [&](const auto& field, std::size_t index) {
      using C = typename std::decay_t<decltype(field)>::codec;
      if (index >= document.size()) {
        if (field.may_end_array_before()) return true;
        result = std::unexpected(invalid_length(index, with_elements(declaration.name, R::size)));
        return false;
      }
      result = C::read(document[index], value.*(field.member));
      return static_cast<bool>(result);
    });
    if (!result) return result;
    if (document.size() > R::size) return std::unexpected(invalid_length(document.size(), "fewer elements in array"));
    out = std::move(value);
    return {};
  }

  static void write(Writer& writer, const T& value) {
    const auto& declaration = declaration_of<T>();
    writer.begin_object();
    detail::each_field(declaration.fields, [&](const auto& field, std::size_t) {
      using C = typename std::decay_t<decltype(field)>::codec;
      if (!field.is_written(value)) return true;
      writer.key(field.key);
      C::write(writer, value.*(field.member));
      return true;
    });
    writer.end_object();
  }

 private:
  template <class R>
  static Result<void> read_object(const R& declaration, TextReader& reader, T& out) {
    if (auto ok = reader.begin_object(declaration.name); !ok) return ok;
    T value{};
    std::array<bool, R::size> seen{};
    while (true) {
      auto key = reader.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      const int index = detail::field_index(declaration, **key);
      if (index < 0) {
        if (auto ok = reader.skip_value(); !ok) return ok;
        continue;
      }
      if (seen[index]) return std::unexpected(reader.locate(duplicate_field(**key)));
      seen[index] = true;
      auto ok = detail::read_field_at(declaration, index, value, [&](const auto& field, auto& slot) {
        return read_with<typename std::decay_t<decltype(field)>::codec>(reader, slot);
      });
      if (!ok) return ok;
    }
    if (auto ok = reader.end_object(); !ok) return ok;
    if (auto missing = detail::first_missing(declaration, seen)) {
      return std::unexpected(reader.locate(missing_field(*missing)));
    }
    out = std::move(value);
    return {};
  }

  template <class R>
  static Result<void> read_array(const R& declaration, TextReader& reader, T& out) {
    if (auto ok = reader.begin_array(declaration.name); !ok) return ok;
    T value{};
    Result<void> result;
    bool ended = false;
    detail::each_field(declaration.fields, [&](const auto& field, std::size_t index) {
      if (!ended) {
        auto more = reader.more_elements();
        if (!more) {
          result = std::unexpected(std::move(more.error()));
          return false;
        }
        ended = !*more;
      }
      if (ended) {
        if (field.may_end_array_before()) return true;
        result = reader.end_array();
        if (result) {
          result = std::unexpected(
              reader.locate(invalid_length(index, with_elements(declaration.name, R::size))));
        }
        return false;
      }
      result = read_with<typename std::decay_t<decltype(field)>::codec>(reader, value.*(field.member));
      return static_cast<bool>(result);
    });
    if (!result) return result;
    if (auto ok = reader.end_array(); !ok) return ok;
    out = std::move(value);
    return {};
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static Result<void> read(TextReader& reader, std::string& out) {
    auto text = reader.read_string(expected);
    if (!text) return std::unexpected(std::move(text.error()));
    out = std::move(*text);
    return {};
  }
  static Result<void> read(const Document& document, std::string& out) {
    if (!document.is_string()) return std::unexpected(invalid_type(describe(document), expected));
    out = document.get<std::string>();
    return {};
  }
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static Result<void> read(TextReader& reader, bool& out) {
    auto value = reader.read_bool(expected);
    if (!value) return std::unexpected(std::move(value.error()));
    out = *value;
    return {};
  }
  static Result<void> read(const Document& document, bool& out) {
    if (!document.is_boolean()) return std::unexpected(invalid_type(describe(document), expected));
    out = document.get<bool>();
    return {};
  }
  static void write(Writer& writer, bool value) { writer.boolean(value); }
};

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static constexpr std::string_view expected = integer_name<I>();
  static Result<void> read(TextReader& reader, I& out) {
    auto value = reader.read_integer<I>(expected);
    if (!value) return std::unexpected(std::move(value.error()));
    out = *value;
    return {};
  }
  static Result<void> read(const Document& document, I& out) {
    auto number = document_number(document);
    if (!number) return std::unexpected(invalid_type(describe(document), expected));
    auto value = integer_from<I>(*number, expected);
    if (!value) return std::unexpected(std::move(value.error()));
    out = *value;
    return {};
  }
  static void write(Writer& writer, I value) {
    if constexpr (std::is_signed_v<I>) {
      writer.integer(value);
    } else {
      writer.unsigned_integer(value);
    }
  }
};

// An optional through the codec of its value: null (or, in a record, a
// missing key) is none.
template <class C>
struct OptionalOf {
  template <class V>
  static Result<void> read(TextReader& reader, std::optional<V>& out) {
    auto null = reader.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    V value{};
    if (auto ok = read_with<C>(reader, value); !ok) return ok;
    out = std::move(value);
    return {};
  }
  template <class V>
  static Result<void> read(const Document& document, std::optional<V>& out) {
    if (document.is_null()) {
      out.reset();
      return {};
    }
    V value{};
    if (auto ok = C::read(document, value); !ok) return ok;
    out = std::move(value);
    return {};
  }
  template <class V>
  static void write(Writer& writer, const std::optional<V>& value) {
    if (value) {
      C::write(writer, *value);
    } else {
      writer.null();
    }
  }
};

template <class V>
struct Codec<std::optional<V>> : OptionalOf<Codec<V>> {};

// A list through the codec of its elements.
template <class C>
struct ListOf {
  static constexpr std::string_view expected = "a sequence";
  template <class V>
  static Result<void> read(TextReader& reader, std::vector<V>& out) {
    if (auto ok = reader.begin_array(expected); !ok) return ok;
    std::vector<V> items;
    while (true) {
      auto more = reader.more_elements();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      V item{};
      if (auto ok = read_with<C>(reader, item); !ok) return ok;
      items.push_back(std::move(item));
    }
    if (auto ok = reader.end_array(); !ok) return ok;
    out = std::move(items);
    return {};
  }
  template <class V>
  static Result<void> read(const Document& document, std::vector<V>& out) {
    if (!document.is_array()) return std::unexpected(invalid_type(describe(document), expected));
    std::vector<V> items;
    items.reserve(document.size());
    for (const auto& element : document) {
      V item{};
      if (auto ok = C::read(element, item); !ok) return ok;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
  template <class V>
  static void write(Writer& writer, const std::vector<V>& items) {
    writer.begin_array();
    for (const auto& item : items) C::write(writer, item);
    writer.end_array();
  }
};

template <class V>
struct Codec<std::vector<V>> : ListOf<Codec<V>> {};

// A map from text through the codec of its values; written in key order, a
// repeated key keeps its last value.
template <class C>
struct MapOf {
  static constexpr std::string_view expected = "a map";
  template <class V>
  static Result<void> read(TextReader& reader, std::map<std::string, V>& out) {
    if (auto ok = reader.begin_object(expected); !ok) return ok;
    std::map<std::string, V> entries;
    while (true) {
      auto key = reader.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      V value{};
      if (auto ok = read_with<C>(reader, value); !ok) return ok;
      entries.insert_or_assign(std::move(**key), std::move(value));
    }
    if (auto ok = reader.end_object(); !ok) return ok;
    out = std::move(entries);
    return {};
  }
  template <class V>
  static Result<void> read(const Document& document, std::map<std::string, V>& out) {
    if (!document.is_object()) return std::unexpected(invalid_type(describe(document), expected));
    std::map<std::string, V> entries;
    for (const auto& [key, element] : document.items()) {
      V value{};
      if (auto ok = C::read(element, value); !ok) return ok;
      entries.insert_or_assign(key, std::move(value));
    }
    out = std::move(entries);
    return {};
  }
  template <class V>
  static void write(Writer& writer, const std::map<std::string, V>& entries) {
    writer.begin_object();
    for (const auto& [key, value] : entries) {
      writer.key(key);
      C::write(writer, value);
    }
    writer.end_object();
  }
};

template <class V>
struct Codec<std::map<std::string, V>> : MapOf<Codec<V>> {};

// A pair as a two-element array.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view expected = "a tuple of size 2";
  static Result<void> read(TextReader& reader, std::pair<A, B>& out) {
    if (auto ok = reader.begin_array(expected); !ok) return ok;
    std::pair<A, B> value{};
    for (std::size_t index = 0; index < 2; ++index) {
      auto more = reader.more_elements();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (auto ok = reader.end_array(); !ok) return ok;
        return std::unexpected(reader.locate(invalid_length(index, expected)));
      }
      auto ok = index == 0 ? read_value(reader, value.first) : read_value(reader, value.second);
      if (!ok) return ok;
    }
    if (auto ok = reader.end_array(); !ok) return ok;
    out = std::move(value);
    return {};
  }
  static Result<void> read(const Document& document, std::pair<A, B>& out) {
    if (!document.is_array()) return std::unexpected(invalid_type(describe(document), expected));
    if (document.size() < 2) return std::unexpected(invalid_length(document.size(), expected));
    std::pair<A, B> value{};
    if (auto ok = Codec<A>::read(document[0], value.first); !ok) return ok;
    if (auto ok = Codec<B>::read(document[1], value.second); !ok) return ok;
    if (document.size() > 2) return std::unexpected(invalid_length(document.size(), "fewer elements in array"));
    out = std::move(value);
    return {};
  }
  static void write(Writer& writer, const std::pair<A, B>& value) {
    writer.begin_array();
    Codec<A>::write(writer, value.first);
    Codec<B>::write(writer, value.second);
    writer.end_array();
  }
};

// Any JSON value, kept as a document.
template <>
struct Codec<Document> {
  static Result<void> read(TextReader& reader, Document& out) {
    auto value = reader.read_document();
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
  }
  static Result<void> read(const Document& document, Document& out) {
    out = document;
    return {};
  }
  static void write(Writer& writer, const Document& value) { writer.document(value); }
};

template <DeclaredEnum E>
struct Codec<E> {
  static const auto& declaration() {
    static const auto declaration = json_enum(static_cast<const E*>(nullptr));
    return declaration;
  }
  static Result<void> from_name(std::string_view text, E& out) {
    const auto& variants = declaration().variants;
    for (const auto& [value, name] : variants) {
      if (name == text) {
        out = value;
        return {};
      }
    }
    std::array<std::string_view, std::tuple_size_v<std::decay_t<decltype(variants)>>> names;
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = variants[i].second;
    return std::unexpected(unknown_variant(text, names));
  }
  static Result<void> read(TextReader& reader, E& out) {
    auto text = reader.read_string(declaration().name);
    if (!text) return std::unexpected(std::move(text.error()));
    return from_name(*text, out);
  }
  static Result<void> read(const Document& document, E& out) {
    if (!document.is_string()) return std::unexpected(invalid_type(describe(document), declaration().name));
    return from_name(document.get_ref<const std::string&>(), out);
  }
  // The variant's text.
  static std::string_view name_of(E value) {
    for (const auto& [variant, name] : declaration().variants) {
      if (variant == value) return name;
    }
    return {};
  }
  static void write(Writer& writer, E value) { writer.string(name_of(value)); }
};

// A value written as a JSON string. Form supplies
//   using type = ...;
//   static constexpr std::string_view expected = "IPv4 address";
//   static Result<type> parse(std::string_view text);
//   static std::string format(const type& value);
template <class Form>
struct TextForm {
  using T = typename Form::type;
  static Result<void> read(TextReader& reader, T& out) {
    auto text = reader.read_string(Form::expected);
    if (!text) return std::unexpected(std::move(text.error()));
    return assign(Form::parse(*text), out);
  }
  static Result<void> read(const Document& document, T& out) {
    if (!document.is_string()) return std::unexpected(invalid_type(describe(document), Form::expected));
    return assign(Form::parse(document.get_ref<const std::string&>()), out);
  }
  static void write(Writer& writer, const T& value) { writer.string(Form::format(value)); }

 private:
  static Result<void> assign(Result<T> parsed, T& out) {
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out = std::move(*parsed);
    return {};
  }
};

// ---- whole values ----

// Reads a value from a whole JSON text: nothing but white space may follow.
template <class T>
Result<T> from_text(std::string_view text) {
  TextReader reader(text);
  T value{};
  if (auto ok = read_value(reader, value); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = reader.finish(); !ok) return std::unexpected(std::move(ok.error()));
  return value;
}

template <class T>
Result<T> from_bytes(ByteView bytes) {
  return from_text<T>(as_text(bytes));
}

// Reads a value from a parsed document: no positions, no repeated keys.
template <class T>
Result<T> from_document(const Document& document) {
  T value{};
  if (auto ok = Codec<T>::read(document, value); !ok) return std::unexpected(std::move(ok.error()));
  return value;
}

template <class T>
void write_value(Writer& writer, const T& value) {
  Codec<T>::write(writer, value);
}

// Compact text: no white space at all.
template <class T>
std::string to_text(const T& value) {
  Writer writer;
  write_value(writer, value);
  return writer.take();
}

// The 2-space indented layout, no line break at the end.
template <class T>
std::string to_indented_text(const T& value) {
  Writer writer(Writer::Layout::Indented);
  write_value(writer, value);
  return writer.take();
}

// The value as a document (keys then sorted, as run-time documents are).
template <class T>
Document to_document(const T& value) {
  return Document::parse(to_text(value), nullptr, false);
}

}  // namespace vor::json
