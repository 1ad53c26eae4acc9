/*
 * Checks how records described by field lists are read from and written to JSON. A struct gets a
 * json_record overload, and an enumeration a json_enum overload, that names its fields or
 * variants; from_text, from_document, to_text and to_document work from that description. Reading
 * goes two ways: straight from the text, where errors carry a line and column, and from an already
 * parsed Document, where the record rules report no position. check_reads runs both over tables of
 * inputs and compares outcomes as strings, which pins the exact wording. Later tests cover members
 * read ahead, values with their own text form, and the indented layout.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

namespace vor::json {
namespace {

// A small family of records with every kind of field.
struct Participant {
  std::string id;
  std::string user;
  bool operator==(const Participant&) const = default;
};

enum class Provider { Tpm, Software };

struct Call {
  std::string id;
  std::string kind;
  std::vector<Participant> participants;
  // Absence is accepted without the defaulted mark, because the type is optional. When unset it is
  // still written, as null.
  std::optional<std::string> declined_by;
  std::uint32_t duration = 0;
  // Unlike declined_by, this one is left out of the output when unset; see omit_when_none in the
  // field list.
  std::optional<std::int64_t> expires_at;
  std::map<std::string, std::string> tags;
  Provider provider = Provider::Tpm;
  // The initializer does not make the field optional in the input: its entry lacks the defaulted
  // mark, so a record without "started" is refused.
  std::int64_t started = 0;
  bool operator==(const Call&) const = default;
};

struct Single {
  std::string credential;
  bool operator==(const Single&) const = default;
};

// The unnamed pointer parameter is never read and serves only to select the overload for its type.
// The first string is what errors call the type, and the variant order here is the order in which
// errors list the accepted names.
constexpr auto json_enum(const Provider*) {
  return enumeration<Provider>("enum Provider", {{Provider::Tpm, "tpm"}, {Provider::Software, "software"}});
}

constexpr auto json_record(const Participant*) {
  return record<Participant>("struct Participant", field("id", &Participant::id), field("user", &Participant::user));
}

// The order of the fields is part of the format: it fixes the output order, the position of each
// value in the array form, and which missing field is reported first. Moving an entry changes how
// existing arrays are read. The marks act separately: defaulted concerns reading, while
// omit_when_empty and omit_when_none concern writing.
constexpr auto json_record(const Call*) {
  return record<Call>("struct Call", field("id", &Call::id), field("kind", &Call::kind, defaulted),
                      field("participants", &Call::participants, defaulted, omit_when_empty),
                      field("declined_by", &Call::declined_by), field("duration", &Call::duration, defaulted),
                      field("expires_at", &Call::expires_at, omit_when_none), field("tags", &Call::tags, defaulted),
                      field("provider", &Call::provider, defaulted), field("started", &Call::started));
}

constexpr auto json_record(const Single*) { return record<Single>("struct Single", field("credential", &Single::credential)); }

// Folds success and failure into one string so that a table row can hold either. The value that
// was read is dropped, so tests that care about it compare the result directly.
std::string error_of(const auto& result) { return result ? "ok" : result.error().to_string(); }

// The unknown member holds an array, an object and a null, so skipping it has to step over a whole
// nested value. The keys also stand in a different order from the field list, which the object
// form allows.
TEST(JsonRecord, ReadsObjectFormWithDefaults) {
  auto call = from_text<Call>(R"({"started":-5,"id":"c1","unknown":{"a":[1,{"b":null}]}})");
  ASSERT_TRUE(call) << call.error().to_string();
  EXPECT_EQ(call->id, "c1");
  EXPECT_EQ(call->kind, "");
  EXPECT_EQ(call->declined_by, std::nullopt);
  EXPECT_EQ(call->started, -5);
  EXPECT_EQ(call->provider, Provider::Tpm);
}

TEST(JsonRecord, WritesInDeclarationOrderWithWriteModes) {
  Call call;
  call.id = "c";
  call.kind = "audio";
  call.started = 7;
  // With participants empty and expires_at unset, both keys vanish, while the empty tags map stays
  // as {} and declined_by as null.
  EXPECT_EQ(to_text(call),
            R"({"id":"c","kind":"audio","declined_by":null,"duration":0,"tags":{},"provider":"tpm","started":7})");
  call.participants = {{"p1", "u1"}};
  call.expires_at = 99;
  // Given in the order z, a but written as a, z, because std::map iterates in key order.
  call.tags = {{"z", "1"}, {"a", "2"}};
  call.provider = Provider::Software;
  const std::string text = to_text(call);
  EXPECT_EQ(text,
            R"({"id":"c","kind":"audio","participants":[{"id":"p1","user":"u1"}],"declined_by":null,"duration":0,)"
            R"("expires_at":99,"tags":{"a":"2","z":"1"},"provider":"software","started":7})");
  // The text must give back an equal value by both reading routes, so this also guards against a
  // writer and reader that disagree on a field.
  EXPECT_EQ(from_text<Call>(text), call);
  EXPECT_EQ(from_document<Call>(*parse_document(text)), call);
}

// Nine values fill the nine fields by position, and the inner record takes the same form:
// ["p","u"] sets id and user. The null stands in the place of expires_at, since a position cannot
// be skipped in the middle.
TEST(JsonRecord, ArrayFormTakesValuesInOrder) {
  auto call = from_text<Call>(R"(["c","video",[["p","u"]],"bob",3,null,{},"software",11])");
  ASSERT_TRUE(call) << call.error().to_string();
  EXPECT_EQ(call->participants, (std::vector<Participant>{{"p", "u"}}));
  EXPECT_EQ(call->declined_by, "bob");
  EXPECT_EQ(call->provider, Provider::Software);
  EXPECT_EQ(call->started, 11);
}

// One row, both regimes: reading the text directly, and reading the document
// parsed from it ("ok" for success).
struct ReadCase {
  const char* name;
  std::string text;
  // Expected outcome of the direct read, with the position at which the reader stopped.
  std::string from_text;
  // Expected outcome by way of a Document. It has a position only if the text itself fails to
  // parse.
  std::string from_document;
};

template <class T>
void check_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(from_text<T>(c.text)), c.from_text) << c.name;
    auto document = parse_document(c.text);
    // A syntax error ends this route before any record rule applies, so the parser's own message
    // becomes the outcome.
    const std::string via_document = document ? error_of(from_document<T>(*document)) : document.error().to_string();
    EXPECT_EQ(via_document, c.from_document) << c.name;
  }
}

// Arrays nested the given number of levels deep with nothing inside: nested(2) is [[]].
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Positions point at the last byte consumed when the error was found. In
// {"id":"a","id":"b","started":1} the repeated key ends at column 14, so that is the column
// reported; a missing field is known only at the closing brace, which is column 13 in
// {"started":1}. The Document route accepts the repeated key, as the parsed object holds one value
// per key.
TEST(JsonRecord, RecordErrorsInBothRegimes) {
  // For a short array, the length reported is the index of the first field that cannot be filled,
  // not the number of elements: ["c"] gives 8, since fields 1 to 7 are defaulted or optional and
  // started, at index 8, is required. For a long one, the text route stops at the tenth element,
  // column 35, whereas the Document route knows the full size, 10. In the depth rows the record
  // itself is one level, so 126 nested arrays reach 127 and pass; with 127, the last bracket is
  // level 128, at column 5 + 127 = 132.
  check_reads<Call>({
      {"duplicate key of the record", R"({"id":"a","id":"b","started":1})", "duplicate field `id` at line 1 column 14",
       "ok"},
      {"missing key", R"({"started":1})", "missing field `id` at line 1 column 13", "missing field `id`"},
      {"first missing in declaration order", R"({"kind":"x"})", "missing field `id` at line 1 column 12",
       "missing field `id`"},
      {"record as string", R"("text")", R"(invalid type: string "text", expected struct Call at line 1 column 6)",
       R"(invalid type: string "text", expected struct Call)"},
      {"record as number", "5", "invalid type: integer `5`, expected struct Call at line 1 column 1",
       "invalid type: integer `5`, expected struct Call"},
      {"record as null", "null", "invalid type: null, expected struct Call at line 1 column 4",
       "invalid type: null, expected struct Call"},
      {"field of the wrong kind", R"({"id":5,"started":1})",
       "invalid type: integer `5`, expected a string at line 1 column 7", "invalid type: integer `5`, expected a string"},
      {"nested record of the wrong kind", R"({"id":"a","participants":[{"id":"p","user":true}],"started":1})",
       "invalid type: boolean `true`, expected a string at line 1 column 47",
       "invalid type: boolean `true`, expected a string"},
      {"list of the wrong kind", R"({"id":"a","participants":{},"started":1})",
       "invalid type: map, expected a sequence at line 1 column 25", "invalid type: map, expected a sequence"},
      {"null for a required field", R"({"id":"a","started":null})",
       "invalid type: null, expected i64 at line 1 column 24", "invalid type: null, expected i64"},
      {"null for a defaulted field", R"({"id":"a","duration":null,"started":1})",
       "invalid type: null, expected u32 at line 1 column 25", "invalid type: null, expected u32"},
      {"null for an optional field", R"({"id":"a","declined_by":null,"expires_at":null,"started":1})", "ok", "ok"},
      {"u32 maximum", R"({"id":"a","duration":4294967295,"started":1})", "ok", "ok"},
      {"u32 above maximum", R"({"id":"a","duration":4294967296,"started":1})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31",
       "invalid value: integer `4294967296`, expected u32"},
      {"negative u32", R"({"id":"a","duration":-1,"started":1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 23", "invalid value: integer `-1`, expected u32"},
      {"integer with fraction", R"({"id":"a","duration":2.0,"started":1})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 24",
       "invalid type: floating point `2.0`, expected u32"},
      {"integer with exponent", R"({"id":"a","duration":1e2,"started":1})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 24",
       "invalid type: floating point `100.0`, expected u32"},
      {"minus zero", R"({"id":"a","duration":-0,"started":1})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 23",
       "invalid type: floating point `-0.0`, expected u32"},
      {"i64 minimum", R"({"id":"a","started":-9223372036854775808})", "ok", "ok"},
      {"i64 above maximum", R"({"id":"a","started":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 below minimum", R"({"id":"a","started":-9223372036854775809})",
       "invalid type: floating point `-9223372036854775808.0`, expected i64 at line 1 column 40",
       "invalid type: floating point `-9223372036854775808.0`, expected i64"},
      {"unknown variant", R"({"id":"a","provider":"hsm","started":1})",
       "unknown variant `hsm`, expected `tpm` or `software` at line 1 column 26",
       "unknown variant `hsm`, expected `tpm` or `software`"},
      {"enumeration of the wrong kind", R"({"id":"a","provider":1,"started":1})",
       "invalid type: integer `1`, expected enum Provider at line 1 column 22",
       "invalid type: integer `1`, expected enum Provider"},
      {"array form too short", R"(["c"])", "invalid length 8, expected struct Call with 9 elements at line 1 column 5",
       "invalid length 8, expected struct Call with 9 elements"},
      {"empty array form", "[]", "invalid length 0, expected struct Call with 9 elements at line 1 column 2",
       "invalid length 0, expected struct Call with 9 elements"},
      {"array form too long", R"(["c","",[],null,0,null,{},"tpm",1,2])", "trailing characters at line 1 column 35",
       "invalid length 10, expected fewer elements in array"},
      {"unknown keys at every level, repeated too",
       R"({"x":1,"x":[{"y":2}],"id":"a","participants":[{"id":"p","user":"u","x":{}}],"started":1})", "ok", "ok"},
      {"unknown key still validated", R"({"x":[1,],"id":"a","started":1})", "trailing comma at line 1 column 9",
       "trailing comma at line 1 column 9"},
      {"repeated key inside a map", R"({"id":"a","tags":{"k":"1","k":"2"},"started":1})", "ok", "ok"},
      {"text after the record", R"({"id":"a","started":1} x)", "trailing characters at line 1 column 24",
       "trailing characters at line 1 column 24"},
      {"white space around the record", " \t\r\n{\"id\" : \"a\" ,\n\"started\":1}\n ", "ok", "ok"},
      {"position on a later line", "{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9",
       "invalid type: integer `5`, expected a string"},
      {"127 levels under an unknown key", R"({"x":)" + nested(126) + R"(,"id":"a","started":1})", "ok", "ok"},
      {"128 levels under an unknown key", R"({"x":)" + nested(127) + R"(,"id":"a","started":1})",
       "recursion limit exceeded at line 1 column 132", "recursion limit exceeded at line 1 column 132"},
  });
  // A record of one field separates the singular "1 element" from the plural wording, and shows
  // that even a single field is wrapped in an array rather than read from a bare value.
  check_reads<Single>({
      {"one element", R"(["x"])", "ok", "ok"},
      {"singular element count", "[]", "invalid length 0, expected struct Single with 1 element at line 1 column 2",
       "invalid length 0, expected struct Single with 1 element"},
      {"two elements", R"(["a","b"])", "trailing characters at line 1 column 6",
       "invalid length 2, expected fewer elements in array"},
  });
}

// A repeated key is an error only for the fields of a record read straight from text. In a
// Document, and in a map read by either route, the later value replaces the earlier.
TEST(JsonRecord, LastRepeatedValueWins) {
  EXPECT_EQ(from_document<Call>(*parse_document(R"({"id":"a","id":"b","started":1})"))->id, "b");
  EXPECT_EQ(from_text<Call>(R"({"id":"a","tags":{"k":"1","k":"2"},"started":1})")->tags.at("k"), "2");
}

TEST(JsonRecord, FailedReadLeavesTargetAlone) {
  // The good id comes before the bad started, so a reader that stored fields into the target as it
  // went would already have changed the id when it failed.
  TextReader reader(R"({"id":"new","started":"x"})");
  Call call;
  call.id = "old";
  EXPECT_FALSE(read_value(reader, call));
  EXPECT_EQ(call.id, "old");
}

// Each width is tried at its limit and one past it. An integer that fits 64 bits but not the
// target is an "invalid value"; one too large for 64 bits has become a floating point number by
// then, and so is an "invalid type".
TEST(JsonRecord, IntegerEdgesOfEachWidth) {
  EXPECT_EQ(from_text<std::uint8_t>("255"), 255);
  EXPECT_EQ(error_of(from_text<std::uint8_t>("256")), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(from_text<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(error_of(from_text<std::uint16_t>("65536")),
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(from_text<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(error_of(from_text<std::int32_t>("2147483648")),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(from_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  // This is 2 to the power 64, which a double holds exactly, so the message shows the same digits
  // with ".0" added.
  EXPECT_EQ(error_of(from_text<std::uint64_t>("18446744073709551616")),
            "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 20");
  EXPECT_EQ(from_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(from_document<std::uint64_t>(*parse_document("18446744073709551615")), UINT64_MAX);
  // The Document keeps the number as unsigned, so the range check for i64 must compare across
  // signedness instead of casting, which would turn it into -1.
  EXPECT_EQ(error_of(from_document<std::int64_t>(*parse_document("18446744073709551615"))),
            "invalid value: integer `18446744073709551615`, expected i64");
  // Documents built in code keep their kinds apart too.
  EXPECT_EQ(error_of(from_document<std::uint32_t>(Document(-1))), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of(from_document<std::uint32_t>(Document(1.0))), "invalid type: floating point `1.0`, expected u32");
  // Built from a signed int, yet accepted: what counts is that the value is not negative, not the
  // signedness it was stored with.
  EXPECT_EQ(from_document<std::uint32_t>(Document(7)), 7u);
  EXPECT_EQ(from_text<std::vector<std::uint8_t>>("[0,255]"), (std::vector<std::uint8_t>{0, 255}));
}

TEST(JsonRecord, PairsAreTwoElementArrays) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(from_text<Pair>(R"(["k","v"])"), Pair("k", "v"));
  EXPECT_EQ(to_text(Pair("k", "v")), R"(["k","v"])");
  // A pair has no defaults to fill in, so the length is the real element count, and the error
  // comes at the closing bracket, column 5.
  EXPECT_EQ(error_of(from_text<Pair>(R"(["k"])")), "invalid length 1, expected a tuple of size 2 at line 1 column 5");
  EXPECT_EQ(error_of(from_document<Pair>(*parse_document(R"(["k","v","w"])"))),
            "invalid length 3, expected fewer elements in array");
}

// The wording depends on the number of variants: none, one, or a list after "one of". Two variants
// are joined by "or", as the provider rows above show.
TEST(JsonRecord, UnknownVariantListForms) {
  const std::string_view one[] = {"a"};
  const std::string_view three[] = {"file", "ncrypt", "secure-enclave"};
  EXPECT_EQ(unknown_variant("x", {}).to_string(), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant("x", one).to_string(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", three).to_string(),
            "unknown variant `x`, expected one of `file`, `ncrypt`, `secure-enclave`");
}

// A value whose form is only known once all members are read (a tag that
// may stand anywhere) reads ahead and then applies the record rules.
struct Tagged {
  std::string kind;
  Participant body;
};

// The repeated "user" survives reading ahead, because read_members keeps the members as a list and
// leaves duplicates for record_from_members to refuse.
TEST(JsonRecord, RecordFromMembersReadAhead) {
  TextReader reader(R"({"user":"u","kind":"p","id":"i","user":"v"})");
  auto members = reader.read_members("internally tagged enum Tagged");
  ASSERT_TRUE(members);
  // The tag is taken out first, so that the remaining members are those of the body alone.
  std::erase_if(*members, [](const auto& m) { return m.first == "kind"; });
  Participant participant;
  auto read = record_from_members(*members, participant);
  ASSERT_FALSE(read);
  // The members carry no position of their own here, so locate adds the place the reader has
  // reached: the closing brace at column 43, not the repeated key, which ends at column 38.
  EXPECT_EQ(reader.locate(read.error()).to_string(), "duplicate field `user` at line 1 column 43");
}

// A value written as text, with its own parse error.
struct Port {
  std::uint16_t number = 0;
  bool operator==(const Port&) const = default;
};
// The codec that TextForm plugs into a field: parse and format convert between string and value,
// and expected is the phrase used when the JSON value is not a string at all.
struct PortText {
  using type = Port;
  static constexpr std::string_view expected = "port text";
  static Result<Port> parse(std::string_view text) {
    auto number = from_text<std::uint16_t>(text);
    // The inner error is replaced, not passed on, because it would carry a position counted within
    // the port text. The new one has none, and the outer reader adds its own. The check for a
    // leading zero also rules out port 0, which would otherwise parse.
    if (!number || text.empty() || text.front() == '0') return fail("invalid port syntax");
    return Port{*number};
  }
  static std::string format(const Port& port) { return std::to_string(port.number); }
};
struct Endpoint {
  std::string host;
  Port port;
  std::optional<Port> backup;
};
// The codec is named per field, so the same Port type could be written differently elsewhere.
// OptionalOf wraps it so that null or absence gives no value and anything else goes through the
// codec.
constexpr auto json_record(const Endpoint*) {
  return record<Endpoint>("struct Endpoint", field("host", &Endpoint::host), field<TextForm<PortText>>("port", &Endpoint::port),
                          field<OptionalOf<TextForm<PortText>>>("backup", &Endpoint::backup, omit_when_none));
}

TEST(JsonRecord, TextFormCodecs) {
  // In the "04" row the column is 23, the closing quote of the port string, and appears once. The
  // Document route gives the bare message.
  check_reads<Endpoint>({
      {"valid", R"({"host":"h","port":"443","backup":null})", "ok", "ok"},
      {"own parse error gets the position once", R"({"host":"h","port":"04"})",
       "invalid port syntax at line 1 column 23", "invalid port syntax"},
      {"inside an optional", R"({"host":"h","port":"1","backup":"x"})", "invalid port syntax at line 1 column 35",
       "invalid port syntax"},
      {"wrong kind", R"({"host":"h","port":443})", "invalid type: integer `443`, expected port text at line 1 column 22",
       "invalid type: integer `443`, expected port text"},
  });
  Endpoint endpoint{"h", {443}, std::nullopt};
  EXPECT_EQ(to_text(endpoint), R"({"host":"h","port":"443"})");
  endpoint.backup = Port{8443};
  EXPECT_EQ(to_text(endpoint), R"({"host":"h","port":"443","backup":"8443"})");
}

// The indented layout: members one a line at two spaces a level, ": "
// between key and value, empty containers as [] and {}, no final newline.
struct Storage {
  std::string kind;
  std::string name;
};
// Members are set by position in the test below, so their order must match the braces there as
// well as the wanted output.
struct Device {
  std::string server;
  std::vector<std::string> endpoints;
  std::vector<std::string> none;
  Storage storage;
  std::optional<std::string> code;
  std::int64_t at = 0;
  std::map<std::string, std::string> empty;
};
constexpr auto json_record(const Storage*) {
  return record<Storage>("struct Storage", field("kind", &Storage::kind), field("name", &Storage::name));
}
constexpr auto json_record(const Device*) {
  return record<Device>("struct Device", field("server", &Device::server), field("endpoints", &Device::endpoints),
                        field("none", &Device::none), field("storage", &Device::storage), field("code", &Device::code),
                        field("at", &Device::at), field("empty", &Device::empty));
}

TEST(JsonRecord, IndentedLayout) {
  // Covers a filled and an empty list, a nested record, an unset optional, a negative number and
  // an empty map in one value.
  Device device{"s", {"a:1", "b:2"}, {}, {"ncrypt", "k"}, std::nullopt, -3, {}};
  const std::string text = to_indented_text(device);
  EXPECT_EQ(text, R"({
  "server": "s",
  "endpoints": [
    "a:1",
    "b:2"
  ],
  "none": [],
  "storage": {
    "kind": "ncrypt",
    "name": "k"
  },
  "code": null,
  "at": -3,
  "empty": {}
})");
  EXPECT_EQ(to_text(device),
            R"({"server":"s","endpoints":["a:1","b:2"],"none":[],"storage":{"kind":"ncrypt","name":"k"},"code":null,"at":-3,"empty":{}})");
  auto back = from_text<Device>(text);
  ASSERT_TRUE(back);
  // Compares by writing again, since Device defines no equality; a field lost in reading would
  // show as a changed line.
  EXPECT_EQ(to_indented_text(*back), text);
}

// Goes through a Document tree and its dump instead of writing the record's text directly.
TEST(JsonRecord, ToDocumentSortsKeys) {
  Participant participant{"p", "u"};
  EXPECT_EQ(dump_document(to_document(participant)), R"({"id":"p","user":"u"})");
  Storage storage{"file", "n"};
  EXPECT_EQ(dump_document(to_document(storage)), R"({"kind":"file","name":"n"})");
}

}  // namespace
}  // namespace vor::json
