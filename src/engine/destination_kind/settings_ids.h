// The per-character step of the settings' identifier slugger: every character of a text maps
// into the slug alphabet (ASCII letters, ASCII digits, '_' and '-'): a character of the alphabet
// is kept as it is, case included, and every other character, whatever its length in bytes,
// becomes one '-'. Nothing is merged, trimmed, lowered or transliterated.
//
// Pure; touches only its arguments.
#pragma once

#include <string>
#include <string_view>

namespace qs::destination_kind::settings_ids {

// Appends the slug characters of `input` to `out`; what `out` held stays in front. A byte that
// begins no valid UTF-8 sequence counts as one character.
void push_slug_chars(std::string_view input, std::string& out);

}  // namespace qs::destination_kind::settings_ids
