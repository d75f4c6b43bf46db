// The pull reader sees a document through windows of any size: a string, an escape or a UTF-8
// sequence cut by a window boundary reads exactly as it does from memory, with the same value
// and, on a fault, the same message at the same line and column. Every case runs against bytes
// in memory and against streams refilled 1 to 17, 64 and 8192 bytes at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.h"
#include "records/repo/snapshot.h"
#include "support/json_sources.h"
#include "util/format.h"

namespace qs::json_windows_test {

using records::repo_records::ManifestEntry;
using records::repo_records::Snapshot;

std::vector<size_t> window_sizes() {
  std::vector<size_t> sizes;
  for (size_t n = 1; n <= 17; ++n) sizes.push_back(n);
  sizes.push_back(64);
  sizes.push_back(json::k_default_refill_size);
  return sizes;
}

// The value read (as a compact document) or the error's text.
std::string string_outcome(const engine_error::Result<std::string>& r) {
  return r.ok() ? "value " + json::to_json(*r) : r.error().json_error()->to_string();
}

// Strings long enough that the plain-byte scan runs over whole words before and after the byte
// that stops it, at every offset within a word.
std::vector<std::string> padded(std::string_view middle) {
  std::vector<std::string> out;
  for (size_t before = 0; before <= 9; ++before) {
    out.push_back(util::fmt("\"{}{}{}\"", std::string(before, 'a'), middle, std::string(17, 'b')));
  }
  return out;
}

TEST(ReaderWindows, StringsAgreeAcrossWindowSizes) {
  const std::vector<std::string> middles = {
      "",                        // plain bytes only
      "\\\"",                    // escaped quote
      "\\\\\\/\\b\\f\\n\\r\\t",  // every short escape
      "\\u00e9\\u20ac",          // escapes of two- and three-byte characters
      "\\ud83d\\ude00",          // a surrogate pair
      "\\ud83d",                 // a lone leading surrogate
      "\\ude00",                 // a lone trailing surrogate
      "\\ud83dx",                // a leading surrogate followed by no escape
      "\\ud83d\\u0041",          // a leading surrogate followed by no trailing one
      "\\u12g4",                 // a bad hex digit
      "\\x",                     // an unknown escape
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",  // raw two-, three- and four-byte characters
      "\xc3",                    // a truncated sequence
      "\xc3\\u0041",             // a truncated sequence ended by an escape
      "\x80",                    // a stray continuation byte
      "\xc0\xaf",                // an overlong form
      "\xed\xa0\x80",            // an encoded surrogate
      "\xf4\x90\x80\x80",        // beyond U+10FFFF
      "\xff",                    // a byte that never starts a sequence
      "\x1f",                    // a raw control byte
      "\n",                      // a raw line feed
      "\x7f",                    // DEL is a plain byte
  };
  for (const std::string& middle : middles) {
    for (const std::string& doc : padded(middle)) {
      std::string expected = string_outcome(json::parse_document<std::string>(doc));
      for (size_t window : window_sizes()) {
        json::MemoryStream stream(doc);
        EXPECT_EQ(string_outcome(json::parse_document<std::string>(stream, window)), expected)
            << "window " << window << " doc " << doc;
      }
    }
  }
}

// The byte that stops a run of plain bytes, at every offset of the first blocks the scan reads at
// once: the windows of 1 to 15 bytes never fill a block, so they read the same string byte by
// byte and must agree.
TEST(ReaderWindows, StopBytesAtEveryOffsetOfABlock) {
  for (std::string_view stop : {"\\n", "\x01", "\xc3\xa9", "\xff", "\"x", "\x80"}) {
    for (size_t before = 0; before <= 40; ++before) {
      std::string doc = util::fmt("\"{}{}{}\"", std::string(before, 'a'), stop, std::string(20, 'b'));
      std::string expected = string_outcome(json::parse_document<std::string>(doc));
      if (stop == "\\n" || stop == "\xc3\xa9") {
        std::string middle = stop == "\\n" ? "\n" : "\xc3\xa9";
        EXPECT_EQ(expected, "value " + json::to_json(std::string(before, 'a') + middle + std::string(20, 'b'))) << doc;
      } else {
        EXPECT_NE(expected.rfind("value ", 0), 0u) << doc;
      }
      for (size_t window : window_sizes()) {
        json::MemoryStream stream(doc);
        EXPECT_EQ(string_outcome(json::parse_document<std::string>(stream, window)), expected)
            << "window " << window << " doc " << doc;
      }
    }
  }
}

TEST(ReaderWindows, Utf8Validity) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain ascii", true},
      {"\xc2\x80", true},            // smallest two-byte character
      {"\xdf\xbf", true},            // largest two-byte character
      {"\xe0\xa0\x80", true},        // smallest three-byte character
      {"\xef\xbf\xbd", true},        // U+FFFD itself
      {"\xf0\x90\x80\x80", true},    // smallest four-byte character
      {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
      {"\xc1\xbf", false},           // overlong two-byte
      {"\xe0\x9f\xbf", false},       // overlong three-byte
      {"\xf0\x8f\xbf\xbf", false},   // overlong four-byte
      {"\xed\xa0\x80", false},       // U+D800
      {"\xed\xbf\xbf", false},       // U+DFFF
      {"\xf4\x90\x80\x80", false},   // U+110000
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
      {"\xe2\x82", false},           // truncated three-byte
      {"\xe2\x28\xa1", false},       // bad continuation
      {"\xbf", false},               // lone continuation
      {"\xfe", false},
  };
  for (const Case& c : cases) {
    // At every offset in a word, so that the word-at-a-time ASCII run meets it everywhere.
    for (size_t before = 0; before <= 9; ++before) {
      std::string doc = util::fmt("\"{}{}yyyyyyyyy\"", std::string(before, 'x'), c.text);
      std::string expected = c.valid
          ? "value " + json::to_json(std::string(before, 'x') + c.text + "yyyyyyyyy")
          : "invalid unicode code point at line 1 column " + std::to_string(doc.size());
      for (std::string outcome : test_support::outcomes_all_sources<std::string>(doc)) {
        if (outcome == "ok") outcome = string_outcome(json::parse_document<std::string>(doc));
        EXPECT_EQ(outcome, expected) << doc;
      }
      for (size_t window : window_sizes()) {
        json::MemoryStream stream(doc);
        EXPECT_EQ(string_outcome(json::parse_document<std::string>(stream, window)), expected)
            << "window " << window << " doc " << doc;
      }
    }
  }
}

// A manifest read whole and read through windows: the same head, the same entries in the same
// order, or the same fault at the same place.
// Window 0 reads from memory.
std::string manifest_outcome(std::string_view doc, size_t window) {
  Snapshot head;
  std::vector<ManifestEntry> entries;
  auto sink = [&](ManifestEntry& e) { entries.push_back(std::move(e)); };
  engine_error::Result<void> r = engine_error::success();
  if (window == 0) {
    r = records::repo_records::parse_snapshot_json(doc, head, sink);
  } else {
    json::MemoryStream stream(doc);
    r = records::repo_records::parse_snapshot_json(stream, head, sink, window);
  }
  if (!r.ok()) return r.error().to_string();
  head.entries = std::move(entries);
  return json::to_json(head);
}

TEST(ReaderWindows, ManifestsAgreeAcrossWindowSizes) {
  const std::string head = R"({"id":"s1","timestamp":"2026-01-01T00:00:00Z","source_path":"C:\\Users\\me",)";
  const std::string entry =
      R"({"source_root_id":"r\u00e9","path":"d\u00e9j\u00e0 vu/caf)" "\xc3\xa9" R"( \"menu\".txt",)"
      R"("file_type":"file","size":3,"mtime":-12,"created_at":1.5e0,"mode":33188,)"
      R"("hash":"0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("chunks":[{"hash":"1111111111111111111111111111111111111111111111111111111111111111","len":3}],)"
      R"("extra":{"nested":[1,-2.5e-3,true,false,null,"\ud83d\ude00"]}})";
  const std::vector<std::string> docs = {
      head + R"("entries":[)" + entry + "," + entry + "]}",
      head + "\"entries\" :\n [\n  " + entry + ",\n  " + entry + "\n ]\n}\n",
      head + R"("entries":[)" + entry + ",[null,null,null,\"p\",\"dir\",0,0,null,16877,null]]}",
      head + R"("entries":[)" + entry + R"(,{"path":"x\u00zz"}]})",                 // bad escape
      head + R"("entries":[)" + entry + R"(,{"path":"x)" "\xe9" R"(y"}]})",          // bad UTF-8
      head + R"("entries":[)" + entry + R"(,{"path":"x","size":1e999}]})",           // out of range
      head + R"("entries":[)" + entry + R"(,{"path":"x","mode":-1}]})",
      head + R"("entries":[)" + entry + R"(,{"path":"x",}]})",                       // trailing comma
      head + R"("entries":[)" + entry + "," + R"({"path":"unterminated)",          // cut off
      head + R"("entries":[)" + entry + "]} x",                                     // trailing text
      head + R"("entries":[)" + entry + R"(,{"path":"a	b"}]})",                       // raw tab
  };
  for (const std::string& doc : docs) {
    std::string expected = manifest_outcome(doc, 0);
    for (size_t window : window_sizes()) {
      EXPECT_EQ(manifest_outcome(doc, window), expected) << "window " << window << " doc " << doc;
    }
  }
}

}  // namespace qs::json_windows_test
