/*
 * Appends one slug byte per decoded character, so "a é" adds "a--".
 */
#include "destination_kind/settings_ids.h"

#include "util/text.h"

namespace qs::destination_kind::settings_ids {

void push_slug_chars(std::string_view input, std::string& out) {
  size_t pos = 0;
  while (pos < input.size()) {
    // Decoding moves pos past the character, which is what ends the loop.
    char32_t c = util::text::decode_utf8(input, pos);
    bool keep = (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
                c == U'_' || c == U'-';
    out.push_back(keep ? static_cast<char>(c) : '-');
  }
}

}  // namespace qs::destination_kind::settings_ids
