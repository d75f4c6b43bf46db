// The reading rules shared by every record, one table per rule, each case run against bytes in
// memory and against streams refilled 1, 3 and 8192 bytes at a time.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/writer.h"
#include "records/repo/key_file.h"
#include "records/repo/lock_records.h"
#include "records/repo/pack_records.h"
#include "records/repo/repo_config.h"
#include "records/repo/snapshot.h"
#include "support/json_sources.h"

namespace qs::json_rules_test {

using records::repo_records::BackupKind;
using records::repo_records::ChunkRef;

// A lenient record with one field of every value type.
struct Probe {
  // The only required field, so most of the Probe documents below carry "name":"n" ahead of the
  // value under test. That prefix takes columns 1 to 12, and the next key starts at column 13.
  std::string name;
  std::vector<std::string> tags;
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  uint64_t d = 0;
  // Has the same C++ type as d but is bound through UsizeCodec, so a refused value is reported as
  // "expected usize" instead of "expected u64".
  uint64_t e = 0;
  int64_t f = 0;
  bool g = false;
  // Declared Presence::optional, unlike the defaulted fields around it. In the positional form
  // this makes it the first field after name that an array may not leave out.
  std::optional<std::string> h;
  std::optional<BackupKind> kind;
  std::optional<ChunkRef> chunk;
};

// The pointer parameter is unnamed and its value is never used; its type alone selects the
// overload that describes Probe.
const json::RecordDef<Probe>& json_record_def(const Probe*) {
  using json::field;
  using json::Presence;
  // The order of this list is the order of elements in the positional form, so moving a field
  // changes what the array documents mean and which length an error reports. The keyed form takes
  // the same fields in any order.
  static const json::RecordDef<Probe> def{"Probe", json::Strictness::lenient, {
      field<&Probe::name>("name", Presence::required),
      field<&Probe::tags>("tags", Presence::defaulted),
      field<&Probe::a>("a", Presence::defaulted),
      field<&Probe::b>("b", Presence::defaulted),
      field<&Probe::c>("c", Presence::defaulted),
      field<&Probe::d>("d", Presence::defaulted),
      field<&Probe::e, json::UsizeCodec>("e", Presence::defaulted),
      field<&Probe::f>("f", Presence::defaulted),
      field<&Probe::g>("g", Presence::defaulted),
      field<&Probe::h>("h", Presence::optional),
      field<&Probe::kind>("kind", Presence::defaulted_optional),
      field<&Probe::chunk>("chunk", Presence::defaulted_optional),
  }};
  return def;
}

// With no fields and strict reading, any key at all is refused. This reaches the "there are no
// fields" wording, which replaces the list of expected names.
struct Empty {};
const json::RecordDef<Empty>& json_record_def(const Empty*) {
  static const json::RecordDef<Empty> def{"Empty", json::Strictness::strict, {}};
  return def;
}

struct Case {
  const char* doc;
  const char* expected;  // "ok" or the error text with its position
};

// Reads each document as a T from all the test sources and compares each outcome with the one
// expected text, so a message or column that depends on how the bytes arrive fails here. Since doc
// is a C string, a table document cannot contain a zero byte.
template <class T>
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto got = test_support::outcomes_all_sources<T>(c.doc);
    // The index is printed on failure because a mismatch in one source alone points to refill
    // handling, while a mismatch in all of them points to the rule itself.
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.expected) << "document: " << c.doc << " (source " << i << ")";
    }
  }
}

// A refused key is reported at its closing quote: in {"slots":[],"slots":[]} the second key fills
// columns 13 to 19, hence 19. With a space before the colon the duplicate is reported at 20, so
// that blank has already been passed. A missing field can only be known at the end, so it is
// reported at the closing brace.
TEST(RecordRules, KeyedFormKeysAnyOrderRepeatedMissingUnknown) {
  run_table<records::repo_records::KeyFile>({
      {R"({"slots":[]})", "ok"},
      {R"({"slots":[],"slots":[]})", "duplicate field `slots` at line 1 column 19"},
      // Refused before the value is read, even when the value is malformed.
      {R"({"slots":[],"slots" : nul)", "duplicate field `slots` at line 1 column 20"},
      {R"({"slots":[],"extra":1})", "unknown field `extra`, expected `slots` at line 1 column 19"},
      {R"({"bogus": nul)", "unknown field `bogus`, expected `slots` at line 1 column 8"},
      {R"({"Slots":[]})", "unknown field `Slots`, expected `slots` at line 1 column 8"},
      {R"({"slo\u0074s":[]})", "ok"},
      {"{}", "missing field `slots` at line 1 column 2"},
      {"{ \n }", "missing field `slots` at line 2 column 2"},
  });
  // A lenient record accepts an undeclared key even twice, but a declared one only once. The h
  // case shows that repetition is tracked apart from the value: the first h is null and leaves the
  // optional empty, yet the second is still a duplicate.
  run_table<Probe>({
      {R"({"name":"n","zzz":{"a":[1,{"b":null}]},"zzz":2})", "ok"},
      {R"({"name":"n","name":null})", "duplicate field `name` at line 1 column 18"},
      {R"({"h":null,"h":"x","name":"n"})", "duplicate field `h` at line 1 column 13"},
      {R"({"a":1})", "missing field `name` at line 1 column 7"},
  });
  run_table<Empty>({
      {"{}", "ok"},
      {R"({"x":1})", "unknown field `x`, there are no fields at line 1 column 4"},
  });
  // A field missing from a nested record is reported at that record's own closing brace: column 93
  // closes compression, while the outer object closes at 94.
  run_table<records::repo_records::RepoConfig>({
      {R"({"created":"c","hash_algo":"blake3"})", "missing field `version` at line 1 column 36"},
      {R"({"vers":1})",
       "unknown field `vers`, expected one of `version`, `machine_name`, `hash_algo`, `created`, "
       "`lineage_id`, `legacy_repo_ids`, `encryption`, `compression` at line 1 column 7"},
      {R"({"version":1,"machine_name":"m","hash_algo":"h","created":"c","compression":{"algorithm":"a"}})",
       "missing field `level` at line 1 column 93"},
  });
}

// An array that is too short is reported at its closing bracket, once the count is known. One that
// is too long is reported at the first surplus element: in ["h",5,6] that is the 6 at column 8. A
// comma followed directly by the bracket is a trailing comma, whether or not all the elements were
// given.
TEST(RecordRules, PositionalForm) {
  run_table<ChunkRef>({
      {R"(["h",5])", "ok"},
      {R"(["h"])", "invalid length 1, expected struct ChunkRef with 2 elements at line 1 column 5"},
      {R"(["h",5,6])", "trailing characters at line 1 column 8"},
      {R"(["h",5,])", "trailing comma at line 1 column 8"},
      {R"(["h",5)", "EOF while parsing a list at line 1 column 6"},
      {R"(["h",])", "trailing comma at line 1 column 6"},
      {R"(["h" 5])", "expected `,` or `]` at line 1 column 6"},
  });
  // In ["n"] the eight fields from tags to g fall back to their defaults, and reading stops at h,
  // which has none. That is why the error says length 9 although the array holds one element. The
  // second document supplies ten values and leaves out just kind and chunk, which both have
  // defaults.
  run_table<Probe>({
      // Defaulted fields may be left out only as far as the first field without a default.
      {R"(["n"])", "invalid length 9, expected struct Probe with 12 elements at line 1 column 5"},
      {R"(["n",[],1,2,3,4,5,-6,true,null])", "ok"},
      {R"(["n",[],1,2,3,4,5,-6,true,"x","full",["h",1]])", "ok"},
  });
  run_table<records::repo_records::KeyFile>({
      {"[]", "invalid length 0, expected struct KeyFile with 1 element at line 1 column 2"},
      {"[[]]", "ok"},
      {"[[],1]", "trailing characters at line 1 column 5"},
  });
}

// A number is classified before its target type is considered. Plain digits that fit a 64-bit
// integer give "invalid value: integer" when the field is too narrow. A fraction, an exponent, -0
// or a magnitude beyond 64 bits makes it floating point, which gives "invalid type" even for a
// whole value such as 12.0.
TEST(RecordRules, ValueTypesAndIntegerRanges) {
  // A wrong scalar is reported at its last byte, but a list or object at the byte before its
  // opening bracket, which has only been looked at: {"name":["x"]} gives column 8, the colon. In
  // the raw literals \t is a two-character JSON escape and not a tab, so the "tab\there" document
  // is valid.
  run_table<Probe>({
      {R"({"name":"n","a":255,"b":65535,"c":4294967295,"d":18446744073709551615})", "ok"},
      {R"({"name":"n","a":256})", "invalid value: integer `256`, expected u8 at line 1 column 19"},
      {R"({"name":"n","b":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 21"},
      {R"({"name":"n","c":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"name":"n","c":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"({"name":"n","c":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 19"},
      {R"({"name":"n","c":12.0})", "invalid type: floating point `12.0`, expected u32 at line 1 column 20"},
      {R"({"name":"n","c":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 19"},
      {R"({"name":"n","c":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 18"},
      {R"({"name":"n","c":"7"})", "invalid type: string \"7\", expected u32 at line 1 column 19"},
      {R"({"name":"n","d":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 36"},
      {R"({"name":"n","e":-3})", "invalid value: integer `-3`, expected usize at line 1 column 18"},
      {R"({"name":"n","f":-9223372036854775808})", "ok"},
      {R"({"name":"n","f":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35"},
      {R"({"name":"n","f":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 36"},
      {R"({"name":"n","f":null})", "invalid type: null, expected i64 at line 1 column 20"},
      {R"({"name":"n","g":1})", "invalid type: integer `1`, expected a boolean at line 1 column 17"},
      {R"({"name":"n","g":nul})", "expected ident at line 1 column 20"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":["x"]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"name":"tab\there"})", "ok"},
      {R"({"name":"n","h":nulx})", "expected ident at line 1 column 20"},
      {R"({"name":"n","h":null})", "ok"},
      {R"({"name":"n","chunk":"x"})", "invalid type: string \"x\", expected struct ChunkRef at line 1 column 23"},
      {R"({"name":"n","chunk":null})", "ok"},
  });
}

// A variant is written either as a string or as an object with that one key and a null value.
// Names are matched with their case. The key is judged here as an ordinary value, so a numeric key
// gives "invalid type" and not "key must be a string".
TEST(RecordRules, Enumerations) {
  run_table<Probe>({
      {R"({"name":"n","kind":"full"})", "ok"},
      {R"({"name":"n","kind":{"differential":null}})", "ok"},
      {R"({"name":"n","kind":"Full"})",
       "unknown variant `Full`, expected one of `full`, `differential`, `incremental` at line 1 column 25"},
      {R"({"name":"n","kind":{"full":1}})", "invalid type: integer `1`, expected unit at line 1 column 28"},
      {R"({"name":"n","kind":{"full":null,"x":1}})", "expected value at line 1 column 31"},
      {R"({"name":"n","kind":{"full":null)", "EOF while parsing an object at line 1 column 31"},
      {R"({"name":"n","kind":{1:null}})", "invalid type: integer `1`, expected variant identifier at line 1 column 21"},
      {R"({"name":"n","kind":{}})", "expected value at line 1 column 21"},
      {R"({"name":"n","kind":5})", "expected value at line 1 column 20"},
      {R"({"name":"n","kind":)", "EOF while parsing a value at line 1 column 19"},
  });
  // In Snapshot the kind may not be null. The fault is placed at the first byte of null, column
  // 72, because no form of a variant can begin there.
  run_table<records::repo_records::Snapshot>({
      {R"({"id":"i","timestamp":"t","source_path":"p","entries":[],"backup_kind":null})",
       "expected value at line 1 column 72"},
  });
}

// The message at the end of input depends on what was due: after ["a", another value is, after
// ["a" the list itself is still open. Having a default covers only an absent key, so an explicit
// null for tags is a type error and not an empty list.
TEST(RecordRules, Lists) {
  run_table<Probe>({
      {R"({"name":"n","tags":[]})", "ok"},
      {R"({"name":"n","tags":["a","b"]})", "ok"},
      {R"({"name":"n","tags":["a",]})", "trailing comma at line 1 column 25"},
      {R"({"name":"n","tags":["a" "b"]})", "expected `,` or `]` at line 1 column 25"},
      {R"({"name":"n","tags":["a",)", "EOF while parsing a value at line 1 column 24"},
      {R"({"name":"n","tags":["a")", "EOF while parsing a list at line 1 column 23"},
      {R"({"name":"n","tags":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"name":"n","tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 22"},
      {R"({"name":"n","tags":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 25"},
  });
}

// Repeats open, then places inner, then repeats close: nested(2, "[", "]") gives [[]]. When open
// ends in a colon, as {"k": does, inner must be a value or the innermost object is malformed.
std::string nested(int depth, const char* open, const char* close, const char* inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(RecordRules, NestingLimit) {
  // The record takes one level and the list one more: 127 levels read, the 128th fails.
  std::string ok_doc = R"({"name":"n","tags":)" + nested(1, "[", "]") + "}";
  EXPECT_EQ(test_support::outcome(json::parse_document<Probe>(ok_doc)), "ok");

  // Values under undeclared keys of lenient records are skipped without counting nesting.
  std::string deep = R"({"name":"n","skip":)" + nested(200, "[", "]") + "}";
  // Two hundred levels would break the limit if they were counted, so reading this document shows
  // that skipping keeps no nesting count.
  for (const auto& o : test_support::outcomes_all_sources<Probe>(deep)) EXPECT_EQ(o, "ok");
  std::string deep_obj = R"({"name":"n","skip":)" + nested(300, R"({"k":)", "}", "1") + "}";
  for (const auto& o : test_support::outcomes_all_sources<Probe>(deep_obj)) EXPECT_EQ(o, "ok");

  // Typed nesting: key file, list and slot take three levels; 124 more arrays make 127 and
  // are read (the slot then fails on its undeclared member), 125 make 128 and fail.
  std::string slot125 = R"({"slots":[{"type":"recovery_key","x":)" + nested(125, "[", "]") + "}]}";
  auto slots = test_support::outcomes_all_sources<records::repo_records::KeyFile>(slot125);
  for (const auto& o : slots) EXPECT_EQ(o, "recursion limit exceeded at line 1 column 162");
  // The 124 pairs end at column 37 + 248 = 285, the slot's brace is 286 and the list's bracket
  // 287, where the fault is placed. The value under x is therefore read, and its nesting counted,
  // before the undeclared key is refused.
  std::string slot124 = R"({"slots":[{"type":"recovery_key","x":)" + nested(124, "[", "]") + "}]}";
  for (const auto& o :
       test_support::outcomes_all_sources<records::repo_records::KeyFile>(slot124)) {
    EXPECT_EQ(o, "unknown field `x`, expected `salt` or `wrapped_mk` at line 1 column 287");
  }
}

// A skip that used one call frame per level would risk overflowing the stack at a million levels,
// so the depth has to be followed without recursion. Both the memory and the stream reader are
// run, the stream with its default window.
TEST(RecordRules, HugeUndeclaredValueSkipsInConstantStack) {
  std::string doc = R"({"name":"n","skip":)";
  doc.append(1000000, '[');
  doc.append(1000000, ']');
  doc += "}";
  EXPECT_EQ(test_support::outcome(json::parse_document<Probe>(doc)), "ok");
  json::MemoryStream stream(doc);
  EXPECT_EQ(test_support::outcome(json::parse_document<Probe>(stream)), "ok");
  // Unclosed, it fails at the end instead of exhausting anything.
  std::string open = R"({"name":"n","skip":)" + std::string(1000000, '[');
  // The head is 19 bytes long, so the last byte before the end of input is at column 19 + 1000000.
  EXPECT_EQ(test_support::outcome(json::parse_document<Probe>(open)),
            "EOF while parsing a list at line 1 column 1000019");
}

TEST(RecordRules, TrailingTextAndEmptyInput) {
  run_table<ChunkRef>({
      {"{\"hash\":\"h\",\"len\":1}\n   \t\r\n", "ok"},
      {R"({"hash":"h","len":1}x)", "trailing characters at line 1 column 21"},
      {R"({"hash":"h","len":1}{"hash":"h","len":1})", "trailing characters at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\f{}", "expected value at line 1 column 1"},
  });
}

TEST(RecordRules, SyntaxMessages) {
  // Skipped values have messages of their own in places: [1,] under an undeclared key gives
  // "expected value", whereas a typed list gives "trailing comma". The literal "a\x01" is split
  // from "b" because a hex escape in C++ would otherwise take the b as another digit.
  run_table<Probe>({
      {R"({"name")", "EOF while parsing an object at line 1 column 7"},
      {R"({"name" "n"})", "expected `:` at line 1 column 9"},
      {R"({"name":"n" "a":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name":"n",})", "trailing comma at line 1 column 13"},
      {R"({name:1})", "key must be a string at line 1 column 2"},
      {R"({"name":"n)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":"\x"})", "invalid escape at line 1 column 11"},
      {R"({"name":"\u12"})", "invalid escape at line 1 column 15"},
      {R"({"name":"\u12)", "EOF while parsing a string at line 1 column 13"},
      {R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"name":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\ud83d\ude00"})", "ok"},
      {"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"name\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 13"},
      {R"({"name":"n","c":01})", "invalid number at line 1 column 18"},
      {R"({"name":"n","c":1.})", "invalid number at line 1 column 19"},
      {R"({"name":"n","c":1e})", "invalid number at line 1 column 19"},
      {R"({"name":"n","c":-})", "invalid number at line 1 column 18"},
      {R"({"name":"n","c":1e999})", "number out of range at line 1 column 21"},
      // An exponent past the 32-bit range fails at the digit that left it.
      {R"({"name":"n","c":1e99999999999})", "number out of range at line 1 column 28"},
      {R"({"name":"n","c":0.0e99999999999})", "invalid type: floating point `0.0`, expected u32 at line 1 column 31"},
      {R"({"name":"n","c":1e-99999999999})", "invalid type: floating point `0.0`, expected u32 at line 1 column 30"},
      // A control character in a skipped string is reported before its byte, in a read one after.
      {"{\"name\":\"n\",\"zzz\":\"a\x01" "b\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"},
      {"{\"name\":\"n\",\"zzz\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"},
      {R"({"name":"n","c":tru})", "expected ident at line 1 column 20"},
      {R"({"name":"n","skip":[1,]})", "expected value at line 1 column 23"},
      {R"({"name":"n","skip":{"a" 1}})", "expected `:` at line 1 column 25"},
      {R"({"name":"n","skip":[1 2]})", "expected `,` or `]` at line 1 column 23"},
      {R"({"name":"n","skip":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 27"},
      {R"({"name":"n","skip":{1:2}})", "key must be a string at line 1 column 21"},
      {R"({"name":"n","skip":[)", "EOF while parsing a list at line 1 column 20"},
      {R"({"name":"n","skip":"\q"})", "invalid escape at line 1 column 22"},
  });
}

// Only a line feed starts a new line. A carriage return counts as one more column: in the last
// document it is byte 13, which puts the x at column 20.
TEST(RecordRules, PositionsCountBytesFromTheLastLineFeed) {
  run_table<ChunkRef>({
      {"{\n  \"hash\": \"h\",\n  \"len\": 1.5\n}", "invalid type: floating point `1.5`, expected u32 at line 3 column 12"},
      {"{\n  \"h\xc3\xa9\": 1,\n  \"len\": x}", "expected value at line 3 column 10"},
      {"{\"hash\":\"h\",\r\"len\":x}", "expected value at line 1 column 20"},
  });
}

// A string or number longer than its cap fails at the first byte beyond it, read or skipped, from
// memory and from streams (every window crossing the cap); one of exactly the cap reads, its
// length counted in the document's bytes.
TEST(RecordRules, TokensLongerThanTheirCapsFailAtTheFirstByteBeyond) {
  // All lengths below are derived from the reader's caps, so the cases stay on the boundary if
  // either cap changes.
  const size_t s = json::k_max_string_bytes;
  const size_t n = json::k_max_number_bytes;
  const std::string string_fault = util::fmt("string longer than {} bytes", s);
  const std::string number_fault = util::fmt("number longer than {} bytes", n);
  auto at = [](const std::string& fault, size_t line, size_t column) {
    return util::fmt("{} at line {} column {}", fault, line, column);
  };
  auto text = [](size_t plain, std::string_view tail = "") {
    return '"' + std::string(plain, 'a') + std::string(tail) + '"';
  };
  // The columns of the quote or first byte of the value after each head.
  const std::string name = R"({"name":)";          // 9
  const std::string skip = R"({"name":"n","skip":)";  // 20
  const std::string c = R"({"name":"n","c":)";        // 17
  struct LongCase {
    std::string doc;
    std::string expected;
  };
  // A string fault stands at the opening quote's column plus s + 1, for example 9 + s + 1. A
  // number has no quote, so its fault is at the head's length plus n + 1, for example 16 + n + 1.
  // The prefixes count too: "1e-" with n - 2 zeros makes n + 1 bytes, one too many.
  const LongCase cases[] = {
      {name + text(s) + "}", "ok"},
      {name + text(s + 1) + "}", at(string_fault, 1, 9 + s + 1)},
      // Escapes count as written: six bytes for one decoded character, and one may cross the cap.
      {name + text(s - 6, "\\u00e9") + "}", "ok"},
      {name + text(s - 1, "\\u00e9") + "}", at(string_fault, 1, 9 + s + 1)},
      {"{\n" + name.substr(1) + text(s + 1) + "}", at(string_fault, 2, 8 + s + 1)},
      {skip + text(s) + "}", "ok"},
      {skip + text(s + 1) + "}", at(string_fault, 1, 20 + s + 1)},
      {R"({"name":"n",)" + text(s + 1) + ":1}", at(string_fault, 1, 13 + s + 1)},
      // Numbers: the sign, fraction and exponent count; a number of the cap reads to its value.
      {c + "0." + std::string(n - 2, '0') + "}",
       util::fmt("invalid type: floating point `0.0`, expected u32 at line 1 column {}", 16 + n)},
      {c + "0." + std::string(n - 1, '0') + "}", at(number_fault, 1, 16 + n + 1)},
      {c + std::string(n + 1, '1') + "}", at(number_fault, 1, 16 + n + 1)},
      {c + "-" + std::string(n, '1') + "}", at(number_fault, 1, 16 + n + 1)},
      {c + "1e-" + std::string(n - 2, '0') + "}", at(number_fault, 1, 16 + n + 1)},
      {skip + "-" + std::string(n - 1, '1') + "}", "ok"},
      {skip + "-" + std::string(n, '1') + "}", at(number_fault, 1, 19 + n + 1)},
      {skip + "1.5e+" + std::string(n - 4, '0') + "}", at(number_fault, 1, 19 + n + 1)},
  };
  for (const LongCase& k : cases) {
    auto got = test_support::outcomes_all_sources<Probe>(k.doc);
    for (size_t i = 0; i < got.size(); ++i) {
      // Only the size and the first 24 bytes are printed, since most of these documents are as
      // long as a cap.
      EXPECT_EQ(got[i], k.expected) << "document of " << k.doc.size() << " bytes: " << k.doc.substr(0, 24)
                                    << " (source " << i << ")";
    }
  }
}

// read_list reports success as a bool and leaves a failure in the reader, while the element reader
// here returns a Result. The second half checks that an element's error still reaches take_error,
// with the position of the element's closing brace.
TEST(RecordRules, ReadRecordListTakesAnyElementReader) {
  // An element reader in the Result form, as other subsystems supply them.
  auto read_chunk = [](json::Reader& r) { return json::read_one<ChunkRef>(r); };
  // The two elements use the keyed and the positional form, which may be mixed within one list.
  json::Reader r(R"([{"hash":"a","len":1},["b",2]])");
  std::vector<ChunkRef> out;
  ASSERT_TRUE(json::read_list(r, out, read_chunk));
  ASSERT_TRUE(r.end_document());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].hash, "b");

  json::Reader bad(R"([{"hash":"a","len":1}, {"hash":"b"} ])");
  std::vector<ChunkRef> none;
  EXPECT_FALSE(json::read_list(bad, none, read_chunk));
  EXPECT_EQ(bad.take_error().to_string(), "json error: missing field `len` at line 1 column 35");
}

TEST(RecordRules, StreamReadFailureEndsTheReadWithTheSystemText) {
  // Delivers a single opening brace and fails on each later call, so the failure arrives in the
  // middle of a document that was valid so far.
  struct FailingStream : json::InputStream {
    int calls = 0;
    engine_error::Result<size_t> read(uint8_t* buf, size_t n) override {
      if (calls++ == 0 && n > 0) {
        buf[0] = '{';
        return size_t{1};
      }
      return engine_error::EngineError::io(
          engine_error::IoError::with_message(engine_error::IoErrorKind::other, "disk on fire"));
    }
  } stream;
  auto r = json::parse_document<ChunkRef>(stream, 1);
  ASSERT_FALSE(r.ok());
  // The system's text takes the place of a syntax message, and the position is that of the last
  // byte delivered, the brace at column 1. It must not be mistaken for an ordinary end of input.
  EXPECT_EQ(r.error().json_error()->to_string(), "disk on fire at line 1 column 1");
}

TEST(RecordRules, InterruptedReadsAreRetriedAndTheCallbackStreamCloses) {
  std::string doc = R"({"hash":"h","len":3})";
  size_t pos = 0;
  bool interrupt = true;
  bool closed = false;
  {
    // The stream lives in an inner block so that it is destroyed before closed is checked. The
    // callbacks capture the variables above by reference, so those must outlive it.
    json::CallbackStream stream(
        [&](uint8_t* buf, size_t n) -> engine_error::Result<size_t> {
          // Flips on each call, starting from true: the first call delivers data, the second is
          // interrupted, and so on. An interrupted call leaves pos alone, so the retry gets the
          // same bytes.
          interrupt = !interrupt;
          if (interrupt)
            return engine_error::EngineError::io(
                engine_error::IoError::from_kind(engine_error::IoErrorKind::interrupted));
          // Once pos reaches the end this is zero, and returning zero bytes is how the callback
          // signals the end of the stream.
          size_t k = std::min(n, doc.size() - pos);
          std::copy_n(doc.data() + pos, k, buf);
          pos += k;
          return k;
        },
        [&] { closed = true; });
    auto r = json::parse_document<ChunkRef>(stream, 2);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->len, 3u);
  }
  EXPECT_TRUE(closed);
}

// The text has the fewest digits that read back to the same double, and keeps a ".0" or an
// exponent so that it remains a floating point number. The last value, 2^64, has the same text as
// in the reader's message for an integer too large for u64.
TEST(RecordRules, FloatingPointTextIsShortestRoundTrip) {
  EXPECT_EQ(json::format_double(1.5), "1.5");
  EXPECT_EQ(json::format_double(12.0), "12.0");
  EXPECT_EQ(json::format_double(1e20), "1e20");
  EXPECT_EQ(json::format_double(0.1), "0.1");
  EXPECT_EQ(json::format_double(1.25e-7), "1.25e-7");
  EXPECT_EQ(json::format_double(0.00012), "0.00012");
  EXPECT_EQ(json::format_double(-0.0), "-0.0");
  EXPECT_EQ(json::format_double(18446744073709551616.0), "1.8446744073709552e19");
}

// Each layout boundary (sixteen integer digits, four leading zeros) on both sides, the extremes of
// the type, and the values JSON cannot express, which must come out as a value a reader accepts.
TEST(RecordRules, FloatingPointTextAtItsBoundariesAndBeyondJson) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {12345678901234568.0, "1.2345678901234568e16"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::quiet_NaN(), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  // The table holds both sides of each switch of layout: 1e15 has sixteen integer digits and is
  // written out, 1e16 is not; 1e-5 has four zeros after the point and is written out, 1e-6 is not.
  for (const auto& c : cases) EXPECT_EQ(json::format_double(c.value), c.text) << c.text;
  // The writer follows the same rule, so an infinity inside an array becomes null and the output
  // remains valid JSON.
  json::Writer w(json::Layout::compact);
  w.begin_array();
  w.f64(inf);
  w.f64(0.5);
  w.end_array();
  EXPECT_EQ(w.take(), "[null,0.5]");
}

}  // namespace qs::json_rules_test

namespace qs::json_rules_test {

// A holder may default a nested record to values other than the record's own initialisers; a
// nested record that is present is read from its own initialisers all the same.
struct Inner {
  std::string kept;
  std::optional<std::string> note;
  uint32_t count = 0;
  // Compares all three members, so a single value left over from the holder's default makes the
  // test fail.
  bool operator==(const Inner&) const = default;
};
struct Holder {
  // Each member differs from what Inner's own initialisers give, most visibly the note and the 9,
  // so a nested record read on top of this default would show.
  Inner inner = Inner{"holder", "holder's note", 9};
  bool operator==(const Holder&) const = default;
};
const json::RecordDef<Inner>& json_record_def(const Inner*) {
  using json::field;
  using json::Presence;
  static const json::RecordDef<Inner> def{"Inner", json::Strictness::lenient, {
      field<&Inner::kept>("kept", Presence::required),
      field<&Inner::note>("note", Presence::defaulted_optional),
      field<&Inner::count>("count", Presence::defaulted),
  }};
  return def;
}
const json::RecordDef<Holder>& json_record_def(const Holder*) {
  // The field is defaulted, so Inner's required kept is demanded only when inner is present.
  static const json::RecordDef<Holder> def{"Holder", json::Strictness::lenient, {
      json::field<&Holder::inner>("inner", json::Presence::defaulted),
  }};
  return def;
}

TEST(RecordRules, PresentNestedRecordStartsFromItsOwnInitialisers) {
  // Both forms name only kept. The note and count must then come from Inner itself, empty and 0,
  // and not from the holder's "holder's note" and 9.
  for (const char* doc : {R"({"inner":{"kept":"x"}})", R"([["x"]])"}) {
    auto got = json::parse_document<Holder>(doc);
    ASSERT_TRUE(got.ok()) << doc;
    EXPECT_EQ(got->inner, (Inner{"x", std::nullopt, 0})) << doc;
  }
  // Here inner is absent in both forms, the empty array stopping before its only field, so the
  // holder's default survives whole.
  for (const char* doc : {"{}", "[]"}) {
    EXPECT_EQ(json::parse_document<Holder>(doc)->inner, (Inner{"holder", "holder's note", 9})) << doc;
  }
}

}  // namespace qs::json_rules_test
