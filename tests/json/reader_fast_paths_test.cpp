// The reader's in-place shortcuts (the key due next compared where it stands, literals compared
// at once, strings of a stream handed out as views into its window) must read every document
// exactly as the byte-by-byte path does. A stream refilled one byte at a time never holds a whole
// token in its window, so it takes none of the shortcuts: every other source must agree with it,
// value for value and fault for fault, at every window size that cuts the document differently.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace qs::json_fast_paths_test {

// Keys that share prefixes with one another, so that a due key can stand at the start of another.
struct Keys {
  std::string ab;
  std::optional<bool> abc;
  uint32_t b = 0;
  std::optional<std::string> n;
};

const json::RecordDef<Keys>& json_record_def(const Keys*) {
  using json::field;
  using json::Presence;
  static const json::RecordDef<Keys> def{"Keys", json::Strictness::strict, {
      field<&Keys::ab>("ab", Presence::required),
      field<&Keys::abc>("abc", Presence::defaulted_optional),
      field<&Keys::b>("b", Presence::defaulted),
      field<&Keys::n>("n", Presence::defaulted_optional),
  }};
  return def;
}

// A key no in-place compare may take: a byte from 0x80 up.
struct Accented {
  uint32_t e = 0;
  uint32_t plain = 0;
};

const json::RecordDef<Accented>& json_record_def(const Accented*) {
  using json::field;
  using json::Presence;
  static const json::RecordDef<Accented> def{"Accented", json::Strictness::strict, {
      field<&Accented::e>("\xc3\xa9", Presence::required),
      field<&Accented::plain>("plain", Presence::defaulted),
  }};
  return def;
}

template <class T>
std::string outcome(const engine_error::Result<T>& r) {
  if (!r.ok()) return r.error().json_error()->to_string();
  json::Writer w;
  json::Codec<T>::write(w, *r);
  return "value " + w.take();
}

template <class T>
void expect_all_sources_agree(const std::vector<std::string>& docs) {
  for (const std::string& doc : docs) {
    json::MemoryStream exact_stream(doc);
    const std::string exact = outcome(json::parse_document<T>(exact_stream, 1));
    EXPECT_EQ(outcome(json::parse_document<T>(doc)), exact) << "memory, doc " << doc;
    for (size_t window = 2; window <= doc.size() + 1; ++window) {
      json::MemoryStream stream(doc);
      EXPECT_EQ(outcome(json::parse_document<T>(stream, window)), exact) << "window " << window << " doc " << doc;
    }
  }
}

TEST(ReaderFastPaths, KeysAgreeWithTheByteWisePath) {
  expect_all_sources_agree<Keys>({
      R"({"ab":"x","abc":true,"b":7,"n":"y"})",             // declaration order
      R"({"n":null,"b":7,"abc":false,"ab":"x"})",           // reversed
      R"({"abc":true,"ab":"x"})",                           // the due key's text starts another key
      R"({"ab":"x","ab":"y"})",                             // repeated
      R"({"ab":"x","a\u0062":"y"})",                        // repeated, the second time escaped
      R"({"\u0061b":"x","abc":null})",                      // the due key escaped
      R"({"ab" :"x", "abc"	:true,
"b"
:1})",                                                      // white space and line feeds around keys
      R"({"ab":"x","abd":1})",                              // an unknown key that shares a prefix
      R"({"a":"x"})",                                       // a prefix of the due key
      R"({"abc)",                                           // cut inside a key
      R"({"ab)",                                            // cut right after the due key's text
      R"({"ab":"x",)",                                      // cut before a key
      R"({"ab":"x",})",                                     // trailing comma
      R"({"ab":"x" "b":1})",                                // missing comma
      R"({"ab":"x",b:1})",                                  // unquoted key
      "{\"ab\":\"x\",\"b\x01\":1}",                         // control byte in a key
      "{\"ab\":\"x\",\"b\xc3\xa9\":1}",                     // unknown key with a two-byte character
      "{\"ab\":\"x\",\"b\xc3\":1}",                         // invalid UTF-8 in a key
      R"({"b":1})",                                         // missing required key
  });
  expect_all_sources_agree<Accented>({
      "{\"\xc3\xa9\":1,\"plain\":2}",
      R"({"\u00e9":1})",
      R"({"plain":2})",
      R"({"e":1})",
  });
}

TEST(ReaderFastPaths, LiteralsAndNumbersAgreeWithTheByteWisePath) {
  expect_all_sources_agree<Keys>({
      R"({"ab":"x","abc":true,"n":null})",
      R"({"ab":"x","abc":tru})",
      R"({"ab":"x","abc":trux})",
      R"({"ab":"x","abc":fals)",
      R"({"ab":"x","n":nul})",
      R"({"ab":"x","n":nulL})",
      "{\"ab\":\"x\",\"n\":n\null}",                       // a line feed inside a literal
      R"({"ab":"x","b":4294967295})",
      R"({"ab":"x","b":4294967296})",
      R"({"ab":"x","b":-1})",
      R"({"ab":"x","b":01})",
      R"({"ab":"x","b":1.0})",
      R"({"ab":"x","b":1e2})",
      R"({"ab":"x","b":12)",
  });
}

TEST(ReaderFastPaths, OnlyMemoryStringsOutliveTheNextToken) {
  const std::string doc = R"("plain text")";
  json::Reader memory(doc);
  ASSERT_EQ(memory.peek(), '"');
  memory.eat();
  std::string_view s;
  ASSERT_TRUE(memory.parse_str(s));
  EXPECT_EQ(s, "plain text");
  EXPECT_TRUE(memory.last_str_borrowed());

  // A view into a stream's window is valid only until the next token: it is never borrowed.
  json::MemoryStream stream(doc);
  json::Reader streamed(stream);
  ASSERT_EQ(streamed.peek(), '"');
  streamed.eat();
  ASSERT_TRUE(streamed.parse_str(s));
  EXPECT_EQ(s, "plain text");
  EXPECT_FALSE(streamed.last_str_borrowed());
}

}  // namespace qs::json_fast_paths_test
