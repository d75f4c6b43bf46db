#include "util/bytes.h"
#include "util/display_columns.h"
#include "util/text.h"
#include "util/format.h"
#include "hashing/blake3.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n x \n", "x"},
      {"\xC2\xA0x\xE2\x80\x83", "x"},              // no-break space, em space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero-width space is not White_Space
      {"\xFF ", "\xFF"},                            // invalid bytes are kept
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::text::trim(c.in), c.out) << c.in;
}

TEST(Text, EscapeQuotedMatchesTheDebugForm) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"a\\b", R"("a\\b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"\x7F", R"("\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"\xC2\xA0", R"("\u{a0}")"},
      {"e\xCC\x81", R"("e\u{301}")"},   // combining acute accent
      {"caf\xC3\xA9 ok'", "\"caf\xC3\xA9 ok'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::text::escape_quoted(c.in), c.out);
}

TEST(Text, ShortenedKeepsWholeSequencesAndMarksTheCut) {
  struct Case {
    std::string text;
    size_t keep;
    std::string shown;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"", 0, ""},
      {"a", 0, "\u2026"},
      // "é" (2 bytes) and "€" (3 bytes) are cut before their first byte, never inside.
      {"a\u00e9b", 2, "a\u2026"},
      {"a\u00e9b", 3, "a\u00e9\u2026"},
      {"\u20ac\u20ac", 5, "\u20ac\u2026"},
      {"\u20ac\u20ac", 6, "\u20ac\u20ac"},
      {"a\U0001F600", 4, "a\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::text::shortened(c.text, c.keep), c.shown) << c.text << " " << c.keep;
}

TEST(Text, DisplayColumnsCountWhatATerminalShows) {
  struct Case {
    std::string text;
    size_t columns;   // of the whole text
    size_t room;      // cut to this many columns
    std::string cut;
  } cases[] = {
      {"writing", 7, 4, "writ"},
      {"", 0, 3, ""},
      // "é" precomposed and spelt with a combining accent: one column either way, its mark kept.
      {"\u00e9crit", 5, 1, "\u00e9"},
      {"e\u0301crit", 5, 1, "e\u0301"},
      // Wide characters take two columns and are never cut in half.
      {"\u5199\u5165x", 5, 3, "\u5199"},
      {"\u5199\u5165x", 5, 4, "\u5199\u5165"},
      {"\uff21b", 3, 1, ""},
      // An invalid byte shows as one replacement character.
      {"a\xFF" "b", 3, 2, "a\xFF"},
      {"a\u200bb", 2, 1, "a\u200b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::display_columns::columns_of(c.text), c.columns) << c.text;
    EXPECT_EQ(util::display_columns::cut_to_columns(c.text, c.room), c.cut) << c.text << " " << c.room;
  }
}

TEST(Text, HexRoundTripAndCanonicalCheck) {
  std::vector<uint8_t> bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(util::text::to_hex(bytes), "00abff");
  EXPECT_EQ(*util::text::from_hex("00ABff"), bytes);
  EXPECT_FALSE(util::text::from_hex("abc"));
  EXPECT_FALSE(util::text::from_hex("zz"));
  EXPECT_TRUE(util::text::is_lower_hex("00abff", 6));
  EXPECT_FALSE(util::text::is_lower_hex("00ABff", 6));
  std::array<uint8_t, 3> into{};
  EXPECT_TRUE(util::text::lower_hex_into("00abff", into));
  EXPECT_EQ(std::vector<uint8_t>(into.begin(), into.end()), bytes);
  for (const char* refused : {"00ABff", "00abf", "00abff00", "00abfg"})
    EXPECT_FALSE(util::text::lower_hex_into(refused, into)) << refused;
  EXPECT_FALSE(util::text::is_lower_hex("00abf", 6));
}

// Hashes are checked in blocks: one wrong byte anywhere, in a block or in the tail, is found.
TEST(Text, LowerHexFindsOneWrongByteAnywhere) {
  for (size_t length : {size_t{64}, size_t{40}, size_t{7}}) {
    std::string good;
    for (size_t i = 0; i < length; ++i) good += "0123456789abcdef"[i % 16];
    EXPECT_TRUE(util::text::is_lower_hex(good, length));
    for (size_t at = 0; at < length; ++at) {
      for (char wrong : {'A', 'F', 'g', '/', ':', '`', '\0', static_cast<char>(0xb0)}) {
        std::string bad = good;
        bad[at] = wrong;
        EXPECT_FALSE(util::text::is_lower_hex(bad, length)) << length << " " << at << " " << int(wrong);
      }
    }
  }
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(util::text::is_valid_utf8("caf\xC3\xA9 \xEF\xBF\xBD"));
  EXPECT_FALSE(util::text::is_valid_utf8("a\xFF"));
  EXPECT_FALSE(util::text::is_valid_utf8("\xC0\x80"));  // overlong NUL
  EXPECT_EQ(util::text::to_valid_utf8("a\xFFz"), "a\xEF\xBF\xBDz");
}

// The in-place validity check against the decoder's own verdict (a sequence it takes without a
// replacement): every lead and second byte, the boundary values of the bytes after them, after
// an ASCII run the sixteen-byte scan reads whole and after one it does not.
TEST(Text, Utf8ValidityAgreesWithTheDecoder) {
  auto decoder_verdict = [](std::string_view s) {
    for (size_t pos = 0; pos < s.size();) {
      size_t before = pos;
      if (util::text::decode_utf8(s, pos) == 0xFFFD && pos - before == 1) return false;
    }
    return true;
  };
  const unsigned char tails[] = {0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  for (size_t before : {size_t{3}, size_t{17}}) {
    char text[32];
    std::memset(text, 'a', sizeof text);
    char* seq = text + before;
    for (int b0 = 0x80; b0 <= 0xff; ++b0) {
      seq[0] = static_cast<char>(b0);
      for (int b1 = 0; b1 <= 0xff; ++b1) {
        seq[1] = static_cast<char>(b1);
        auto expect_agrees = [&](size_t len) {
          std::string_view s(text, before + len);
          ASSERT_EQ(util::text::is_valid_utf8(s), decoder_verdict(s))
              << before << " " << b0 << " " << b1 << " " << int(static_cast<unsigned char>(seq[2])) << " " << len;
        };
        expect_agrees(2);
        for (unsigned char b2 : tails) {
          seq[2] = static_cast<char>(b2);
          expect_agrees(3);
          if (b0 < 0xe0) continue;  // a two-byte lead decides on its second byte
          for (unsigned char b3 : {0x7f, 0x80, 0xbf, 0xc0}) {
            seq[3] = static_cast<char>(b3);
            expect_agrees(4);
          }
        }
      }
    }
  }
}

// Long texts are judged by the vector validator: it agrees with the one-sequence-at-a-time
// reading on every well-formed and broken sequence, wherever it stands among 64-byte blocks.
TEST(Text, Utf8ValidityOfLongTextsAgreesWithTheScalarReading) {
  const std::string sequences[] = {
      "\xc3\xa9",         "\xe3\x83\x97",     "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xef\xbf\xbd",
      "\xc0\x80",         "\xc1\xbf",         "\xe0\x9f\xbf",     "\xed\xa0\x80",     "\xf0\x8f\xbf\xbf",
      "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff",             "\x80",             "\xbf",
      "\xc3",             "\xe3\x83",         "\xf0\x9f\x98",     "\xc3\x28",         "\xe3\x28\x97",
  };
  for (const std::string& seq : sequences) {
    for (size_t before = 0; before <= 140; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{30}}) {
        std::string s(before, 'a');
        s += seq;
        s.append(after, 'z');
        EXPECT_EQ(util::text::is_valid_utf8(s), util::text::is_valid_utf8_scalar(s))
            << before << " " << after << " " << testing::PrintToString(seq);
      }
    }
  }
  std::string mixed;
  for (int i = 0; i < 20; ++i) mixed += "\xe3\x83\x97\xe3\x83\xad 1570/m\xc3\xbasica/\xce\xa3 ";
  EXPECT_TRUE(util::text::is_valid_utf8(mixed));
  mixed[mixed.size() / 2 + 1] = '\xff';
  EXPECT_FALSE(util::text::is_valid_utf8(mixed));
}

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(util::text::ascii_lower("FAT32 \xC3\x89t\xC3\xA9 Zz@["), "fat32 \xC3\x89t\xC3\xA9 zz@[");
  EXPECT_TRUE(util::text::equals_ascii_ci("Fat32", "fAT32"));
  EXPECT_FALSE(util::text::equals_ascii_ci("fat32", "fat3"));
  EXPECT_FALSE(util::text::equals_ascii_ci("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII
  EXPECT_FALSE(util::text::equals_ascii_ci("@", "`"));  // one apart from A and a
}

TEST(Text, DecimalCountsAndTheirOneOptionalPlus) {
  struct Case { std::string_view in; std::optional<uint64_t> decimal, count; };
  const Case cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"000000000000000000000018446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},  // 2^64
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"+5", std::nullopt, 5},
      {"+", std::nullopt, std::nullopt},
      {"++5", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"+ 5", std::nullopt, std::nullopt},
      {"1a", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"\xD9\xA5", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT FIVE is no ASCII digit
      {std::string_view("1\0", 2), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::text::parse_decimal_u64(c.in), c.decimal) << c.in;
    EXPECT_EQ(util::text::parse_count(c.in), c.count) << c.in;
  }
}

TEST(Bytes, LittleEndianLoads) {
  const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8, 0xFF};
  EXPECT_EQ(util::bytes::load_le16(b), 0x0201u);
  EXPECT_EQ(util::bytes::load_le32(b), 0x04030201u);
  EXPECT_EQ(util::bytes::load_le64(b), 0xF807060504030201ull);
  EXPECT_EQ(util::bytes::load_le16(std::span<const uint8_t>(b), 7), 0xFFF8u);
  EXPECT_EQ(util::bytes::load_le32(std::span<const uint8_t>(b), 5), 0xFFF80706u);
}

TEST(Format, FillsPlaceholdersInOrder) {
  EXPECT_EQ(util::fmt("pack {} at {} of {}", "abc", uint64_t{7}, 9), "pack abc at 7 of 9");
  EXPECT_EQ(util::fmt("no placeholder"), "no placeholder");
  EXPECT_EQ(util::fmt("{} and {}", "only one"), "only one and {}");
}

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(hashing::blake3_hex(std::string_view("")),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hashing::blake3_hex(std::string_view("abc")),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

}  // namespace
}  // namespace qs
