/*
 * Converts bytes to padded base64 and back by packing bits into an integer, eight per byte and six
 * per symbol. decode validates in a fixed order (symbols, length, padding count, leftover bits),
 * and that order decides which fault is reported when a text has several.
 */
#include "util/base64.h"

#include "util/format.h"

namespace qs::util::base64 {

namespace {

namespace msg {
constexpr const char* invalid_symbol = "invalid symbol at {}";
constexpr const char* invalid_length = "invalid length at {}";
constexpr const char* invalid_padding = "invalid padding length at {}";
constexpr const char* trailing_bits = "non-zero trailing bits at {}";
}  // namespace msg

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for anything outside the alphabet, "=" included, so decode handles padding before it
// asks.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += k_alphabet[(v >> 18) & 63];
    out += k_alphabet[(v >> 12) & 63];
    out += k_alphabet[(v >> 6) & 63];
    out += k_alphabet[v & 63];
  }
  // One or two bytes may remain. They are shifted to the top of the 24-bit group, so the unused
  // low bits of the last symbol are zero, as decode requires.
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out += k_alphabet[(v >> 18) & 63];
    out += k_alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += k_alphabet[(v >> 18) & 63];
    out += k_alphabet[(v >> 12) & 63];
    out += k_alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::variant<std::vector<uint8_t>, std::string> decode(std::string_view text) {
  // Symbols are checked before the length so that a stray character is named where it stands.
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      if (padding == 0) {
        // Padding may only close the text.
        for (size_t j = i; j < text.size(); ++j) {
          // The offset named is that of the character after the padding, not of the "=": "QQ=A"
          // fails at 3.
          if (text[j] != '=') return fmt(msg::invalid_symbol, j);
        }
        padding = text.size() - i;
        break;
      }
    } else if (symbol_value(c) < 0) {
      return fmt(msg::invalid_symbol, i);
    }
  }
  if (text.size() % 4 != 0) return fmt(msg::invalid_length, text.size());
  // Three or more "=" would leave a last group without the two symbols a byte needs: "A===" fails
  // at 1.
  if (padding > 2) return fmt(msg::invalid_padding, text.size() - padding);

  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const size_t data_len = text.size() - padding;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    // Bits already written out are not cleared; they shift off the top, and the masks here and
    // below ignore them.
    acc = (acc << 6) | static_cast<uint32_t>(symbol_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // "QQ==" leaves four zero bits and decodes to one byte, 0x41; "QR==" leaves 0001 and is refused
  // at 1.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return fmt(msg::trailing_bits, data_len - 1);
  }
  return out;
}

}  // namespace qs::util::base64
