// Standard base64 (the RFC 4648 alphabet with "=" padding). Encoding always pads; decoding is
// strict: the length is a multiple of four, only alphabet symbols and the final padding appear
// (no white space, no URL-safe symbols), and the unused low bits of the last symbol are zero.
// A refusal says why and where: "invalid length", "invalid symbol", "non-zero trailing bits" or
// "invalid padding length", followed by " at " and the byte offset in the text.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qs::util::base64 {

std::string encode(std::span<const uint8_t> bytes);

// The decoded bytes, or the description of the first fault.
std::variant<std::vector<uint8_t>, std::string> decode(std::string_view text);

}  // namespace qs::util::base64
