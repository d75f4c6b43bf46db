#include "support/colliding_texts.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/text.h"

namespace qs::test {

namespace {

// libstdc++ hashes a text 8 bytes x at a time: h = (h ^ F(x)) * m, with F(x) = s(x * m) * m and
// s(v) = v ^ (v >> 47). Two blocks whose F differ in the top bit alone leave two states that
// differ in the top bit alone, and every later step keeps that difference: the xor keeps it, and
// so does the product with an odd m (2^63 * m = 2^63 modulo 2^64). A text of k blocks, each one of
// a pair, thus ends in one of two states by the parity of the partners it holds, and the 2^(k-1)
// texts of even parity share one hash. s is linear over xor and its own inverse, so
// F(y) = F(x) ^ 2^63 exactly when y * m = x * m ^ s(2^63): each x has one partner, and a search
// keeps the x whose partner is a name too.
constexpr uint64_t k_mul = 0xc6a4a7935bd1e995ULL;
constexpr uint64_t k_mul_inverse = [] {
  uint64_t inverse = k_mul;  // right in its low 3 bits; each step doubles them
  for (int i = 0; i < 5; ++i) inverse *= 2 - k_mul * inverse;
  return inverse;
}();
static_assert(k_mul * k_mul_inverse == 1);
constexpr uint64_t k_top_bit_apart = (uint64_t{1} << 63) | (uint64_t{1} << 16);  // s(2^63)
constexpr int k_blocks = 17;
static_assert(size_t{1} << (k_blocks - 1) == k_max_colliding_texts);

struct Pair {
  std::string x, y;
};

uint64_t next_random(uint64_t& state) {  // splitmix64
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Whole UTF-8 characters that a portable name may hold anywhere in it.
bool is_name_block(std::string_view block) {
  for (size_t at = 0; at < block.size();) {
    const size_t start = at;
    const char32_t c = util::text::decode_utf8(block, at);
    if (c == 0xFFFD || c <= 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    if (at - start == 1 && std::string_view("\"*./:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// 8 bytes of characters of any UTF-8 length (not all of them names).
std::string random_block(uint64_t& state) {
  static constexpr char32_t k_first[] = {0x21, 0xa0, 0x800, 0x10000};
  static constexpr char32_t k_count[] = {0x7e - 0x21 + 1, 0x800 - 0xa0, 0x10000 - 0x800, 0x110000 - 0x10000};
  std::string out;
  while (out.size() < 8) {
    const uint64_t r = next_random(state);
    const size_t length = 1 + r % std::min<size_t>(8 - out.size(), 4);
    util::text::append_utf8(out, k_first[length - 1] + static_cast<char32_t>((r >> 8) % k_count[length - 1]));
  }
  return out;
}

std::vector<Pair> make_pairs() {
  uint64_t state = 36;
  std::vector<Pair> pairs;
  while (pairs.size() < k_blocks) {
    Pair pair{random_block(state), std::string(8, '\0')};
    if (!is_name_block(pair.x)) continue;
    uint64_t x = 0;
    std::memcpy(&x, pair.x.data(), 8);  // as libstdc++ loads a block, on a little-endian machine
    const uint64_t y = (x * k_mul ^ k_top_bit_apart) * k_mul_inverse;
    std::memcpy(pair.y.data(), &y, 8);
    if (is_name_block(pair.y)) pairs.push_back(std::move(pair));
  }
  return pairs;
}

}  // namespace

std::vector<std::string> colliding_texts(size_t count) {
  assert(count <= k_max_colliding_texts);
  static const std::vector<Pair> pairs = make_pairs();
  std::vector<std::string> texts(count);
  for (size_t i = 0; i < count; ++i) {
    for (size_t b = 0; b + 1 < k_blocks; ++b) texts[i] += (i >> b & 1) != 0 ? pairs[b].y : pairs[b].x;
    texts[i] += std::popcount(i) % 2 != 0 ? pairs.back().y : pairs.back().x;
  }
  return texts;
}

std::vector<std::string> ordinary_texts(size_t count) {
  // A last block of its own, its number, sets each text's hash apart; the blocks before it, and
  // so the order of the texts, are the colliding ones'.
  std::vector<std::string> texts = colliding_texts(count);
  for (size_t i = 0; i < count; ++i) {
    std::string& text = texts[i];
    for (size_t d = 1, n = i; d <= 8; ++d, n /= 10) text[text.size() - d] = static_cast<char>('0' + n % 10);
  }
  return texts;
}

}  // namespace qs::test
