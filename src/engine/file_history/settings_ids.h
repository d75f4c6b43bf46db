// The settings' identifier slugs of clone definitions. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qs::file_history::settings_ids {
// Trimmed, ASCII lower-cased, every other character than a letter, digit, "_" or "-" one "-",
// "-" trimmed from both ends; "scheduled-clone" when nothing is left.
std::string slugify_identifier(std::string_view text);
}  // namespace qs::file_history::settings_ids
