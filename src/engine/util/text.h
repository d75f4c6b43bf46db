// Small text utilities shared by every layer: Unicode white space, trimming, the escaped
// (debug) form used when a refusal quotes a key, and hexadecimal text.
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qs::util::text {

// True for code points with the Unicode White_Space property (U+00A0 included).
bool is_white_space(char32_t c);

// Removes leading and trailing White_Space code points from UTF-8 text. Invalid UTF-8 bytes
// are never white space and are kept.
std::string_view trim(std::string_view s);

// Decodes one code point from UTF-8 at `pos`, advancing it; invalid sequences yield U+FFFD and
// advance by one byte.
char32_t decode_utf8(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t c);
// Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF. Long texts are
// judged by simdjson's vector validator, short ones by is_valid_utf8_scalar, which judges the
// same sequences one at a time.
bool is_valid_utf8(std::string_view s);
bool is_valid_utf8_scalar(std::string_view s);
// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// The text between double quotes with the escapes of a debug rendering: \" \\ \0 \t \r \n,
// and \u{hex} for every non-printable character and every combining (grapheme-extending) mark.
std::string escape_quoted(std::string_view s);
// A text that may run to megabytes, as a line or a document shows it: the text itself when it
// holds at most `keep` bytes; else as many of its first bytes as end on a whole UTF-8 sequence
// within `keep`, and "…", so that no one takes the part for the whole.
std::string shortened(std::string_view s, size_t keep);
// The longest beginning of `s` that holds at most `keep` bytes and ends on a whole UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, size_t keep);

// Lowercase hexadecimal text of bytes.
std::string to_hex(std::span<const uint8_t> bytes);
// The same text written over `out`, reusing its storage: for loops that render many keys.
void to_hex_into(std::span<const uint8_t> bytes, std::string& out);
// Bytes of hexadecimal text (either case); nothing on odd length or a non-hex character.
std::optional<std::vector<uint8_t>> from_hex(std::string_view s);
// The bytes of exactly 2 * out.size() lowercase hexadecimal digits, written into `out` without an
// allocation; false on any other text (`out` then holds nothing meaningful).
bool lower_hex_into(std::string_view s, std::span<uint8_t> out);
// True when `s` is exactly `length` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view s, size_t length);
// ASCII letters A-Z lowered; every other byte (UTF-8 included) kept as it is. Inline: searches
// call it on every byte of every path.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
// Equal when lowered as ascii_lower does.
bool equals_ascii_ci(std::string_view a, std::string_view b);

// The value of one or more ASCII digits and nothing else (leading zeros allowed); nothing past
// 2^64-1.
std::optional<uint64_t> parse_decimal_u64(std::string_view s);
// A count given as text by a setting or an option: ASCII digits with at most one leading "+",
// nothing else (no space, no "-"); nothing past 2^64-1.
std::optional<uint64_t> parse_count(std::string_view s);
// The worker count a setting asks for: its text when parse_count reads a count above 0 from it;
// nothing when it is unset, 0 or anything else (the caller then chooses by the work).
std::optional<uint64_t> parse_requested_workers(const std::optional<std::string>& setting);

}  // namespace qs::util::text
