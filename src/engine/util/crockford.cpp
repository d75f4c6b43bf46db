/*
 * Converts bytes to unpadded Crockford base-32 and back through a small bit accumulator.
 * decode_into first holds the output size to decoded_len, then looks each symbol up in a reverse
 * table built at compile time.
 */
#include "util/crockford.h"

#include <array>

namespace qs::util::crockford {

namespace {

constexpr std::string_view k_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < k_alphabet.size(); ++i) table[static_cast<uint8_t>(k_alphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> k_reverse = make_reverse();

}  // namespace

std::optional<size_t> decoded_len(size_t symbols) {
  switch (symbols % 8) {
    case 1: case 3: case 6: return std::nullopt;  // no whole number of bytes ends there
    // For example, 26 symbols carry 130 bits, which is 16 bytes with 2 bits left over.
    default: return symbols * 5 / 8;
  }
}

bool decode_into(std::string_view text, std::span<uint8_t> out) {
  auto len = decoded_len(text.size());
  if (!len || *len != out.size()) return false;
  uint32_t acc = 0;
  int bits = 0;
  size_t pos = 0;
  for (char ch : text) {
    // The cast keeps bytes above 127 from becoming negative indexes.
    int8_t v = k_reverse[static_cast<uint8_t>(ch)];
    if (v < 0) return false;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[pos++] = static_cast<uint8_t>(acc >> bits);
      // Keeps only the bits not yet written, which the final zero test relies on.
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over in the last symbol must be zero, or two texts would decode alike.
  return acc == 0 && pos == out.size();
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += k_alphabet[(acc >> bits) & 31];
    }
    acc &= (1u << bits) - 1;
  }
  // Fills the last symbol with low zero bits: 0xFF gives "Z", then 111 becomes 11100, "W".
  if (bits > 0) out += k_alphabet[(acc << (5 - bits)) & 31];
  return out;
}

}  // namespace qs::util::crockford
