// Crockford base-32 ("0123456789ABCDEFGHJKMNPQRSTVWXYZ"): five bits per symbol, most
// significant bit first, no padding. Decoding is strict: upper-case symbols only, no ignored
// characters, no look-alike translation (I, L, O and U are invalid), a valid unpadded length,
// and zero bits left over in the last symbol. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qs::util::crockford {

// The number of bytes `symbols` symbols decode to, or nothing when no unpadded text has that length.
std::optional<size_t> decoded_len(size_t symbols);

// Decodes `text` into `out`, which must be exactly decoded_len(text.size()) bytes long; false when
// the text is not canonical Crockford base-32 (the content of `out` is then unspecified). Writing
// into a caller's buffer lets secrets be decoded straight into memory that wipes itself.
bool decode_into(std::string_view text, std::span<uint8_t> out);

std::string encode(std::span<const uint8_t> bytes);

}  // namespace qs::util::crockford
