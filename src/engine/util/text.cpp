#include "util/text.h"

#include <array>
#include <cstring>

#include <simdjson.h>
#include <unicode/uchar.h>

namespace qs::util::text {

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

char32_t decode_utf8(std::string_view s, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) { ++pos; return b0; }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { ++pos; return 0xFFFD; }
  if (pos + len > s.size()) { ++pos; return 0xFFFD; }
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) { ++pos; return 0xFFFD; }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++pos; return 0xFFFD; }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// The length of the sequence each lead byte starts (1 for ASCII), 0 for a byte that starts none:
// a continuation byte, the overlong leads 0xC0 and 0xC1, and 0xF5 up (beyond U+10FFFF).
constexpr auto k_utf8_length = [] {
  std::array<uint8_t, 256> t{};
  for (size_t b = 0; b < 0x80; ++b) t[b] = 1;
  for (size_t b = 0xC2; b <= 0xDF; ++b) t[b] = 2;
  for (size_t b = 0xE0; b <= 0xEF; ++b) t[b] = 3;
  for (size_t b = 0xF0; b <= 0xF4; ++b) t[b] = 4;
  return t;
}();

}  // namespace

bool is_valid_utf8(std::string_view s) {
  // Every string with a byte from 0x80 up that a document holds comes here. The vector validator
  // reads 64 bytes at a time; below some two dozen bytes its call costs more than it saves.
  constexpr size_t k_vector_min = 24;
  if (s.size() >= k_vector_min) return simdjson::validate_utf8(s.data(), s.size());
  return is_valid_utf8_scalar(s);
}

bool is_valid_utf8_scalar(std::string_view s) {
  // The well-formed byte sequences of UTF-8: what decode_utf8 takes without a replacement
  // (no overlong form, no surrogate, nothing above U+10FFFF), judged in place rather than
  // decoded. A sequence's continuation bytes are tested at once, read as one little-endian word.
  static constexpr uint32_t k_continuation_mask[5] = {0, 0, 0xC000, 0xC0C000, 0xC0C0C000};
  static constexpr uint32_t k_continuation_bits[5] = {0, 0, 0x8000, 0x808000, 0x80808000};
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t pos = 0;
  while (pos < n) {
    // Runs of ASCII, sixteen bytes at a time: most names are mostly ASCII.
    while (n - pos >= 16) {
      uint64_t words[2];
      std::memcpy(words, b + pos, 16);
      if (((words[0] | words[1]) & 0x8080808080808080ULL) != 0) break;
      pos += 16;
    }
    if (pos == n) break;
    const unsigned char b0 = b[pos];
    const size_t len = k_utf8_length[b0];
    if (len == 1) {
      ++pos;
      continue;
    }
    if (len == 0 || n - pos < len) return false;
    uint32_t word = 0;
    for (size_t i = 1; i < len; ++i) word |= uint32_t{b[pos + i]} << (8 * i);
    if ((word & k_continuation_mask[len]) != k_continuation_bits[len]) return false;
    // The leads whose second byte has a narrower range: overlong forms, surrogates, U+110000 up.
    const unsigned char b1 = b[pos + 1];
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F) || (b0 == 0xF0 && b1 < 0x90) ||
        (b0 == 0xF4 && b1 > 0x8F))
      return false;
    pos += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) append_utf8(out, decode_utf8(s, pos));
  return out;
}

std::string_view trim(std::string_view s) {
  size_t first = s.size();
  size_t last_end = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t before = pos;
    char32_t c = decode_utf8(s, pos);
    bool white = !(c == 0xFFFD && pos - before == 1) && is_white_space(c);
    if (!white) {
      if (first == s.size()) first = before;
      last_end = pos;
    }
  }
  if (first == s.size()) return s.substr(0, 0);
  return s.substr(first, last_end - first);
}

namespace {
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, char32_t c) {
  static const char* digits = "0123456789abcdef";
  out += "\\u{";
  std::string hex;
  do { hex.insert(hex.begin(), digits[c & 0xF]); c >>= 4; } while (c != 0);
  out += hex;
  out += '}';
}
}  // namespace

std::string_view utf8_prefix(std::string_view s, size_t keep) {
  if (s.size() <= keep) return s;
  size_t cut = keep;
  // Back from a continuation byte to the start of its sequence, which is left out whole.
  for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  return s.substr(0, cut);
}

std::string shortened(std::string_view s, size_t keep) {
  if (s.size() <= keep) return std::string(s);
  std::string out(utf8_prefix(s, keep));
  out += "\u2026";
  return out;
}

std::string escape_quoted(std::string_view s) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = decode_utf8(s, pos);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      default: break;
    }
    if (!is_printable(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
      append_hex_escape(out, c);
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  to_hex_into(bytes, out);
  return out;
}

void to_hex_into(std::span<const uint8_t> bytes, std::string& out) {
  static constexpr char k_digits[] = "0123456789abcdef";
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = k_digits[bytes[i] >> 4];
    out[2 * i + 1] = k_digits[bytes[i] & 0xF];
  }
}

namespace {

int hex_nibble(char c, bool either_case) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (either_case && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_into(std::string_view s, std::span<uint8_t> out, bool either_case) {
  if (s.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_nibble(s[2 * i], either_case);
    int lo = hex_nibble(s[2 * i + 1], either_case);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> from_hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 2);
  if (!hex_into(s, out, true)) return std::nullopt;
  return out;
}

bool lower_hex_into(std::string_view s, std::span<uint8_t> out) { return hex_into(s, out, false); }

bool is_lower_hex(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  // Without a branch per byte: every entry of a manifest carries hashes of 64 digits.
  static constexpr auto k_digit = [] {
    std::array<uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = 1;
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = 1;
    return t;
  }();
  // Sixteen digits at a time as one vector compare where the machine has one; the rest by table.
  using Bytes16 = uint8_t __attribute__((vector_size(16)));
  size_t i = 0;
  for (; s.size() - i >= 16; i += 16) {
    Bytes16 v;
    std::memcpy(&v, s.data() + i, 16);
    auto digit = ((v >= (Bytes16{} + '0')) & (v <= (Bytes16{} + '9'))) |
                 ((v >= (Bytes16{} + 'a')) & (v <= (Bytes16{} + 'f')));
    uint64_t lanes[2];
    std::memcpy(lanes, &digit, 16);
    if ((lanes[0] & lanes[1]) != ~uint64_t{0}) return false;
  }
  uint8_t all = 1;
  for (; i < s.size(); ++i) all &= k_digit[static_cast<unsigned char>(s[i])];
  return all != 0;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::optional<uint64_t> parse_decimal_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<uint64_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  return parse_decimal_u64(s);
}

std::optional<uint64_t> parse_requested_workers(const std::optional<std::string>& setting) {
  if (!setting) return std::nullopt;
  std::optional<uint64_t> wanted = parse_count(*setting);
  if (!wanted || *wanted == 0) return std::nullopt;
  return wanted;
}

}  // namespace qs::util::text
