/*
 * Builds an identifier slug by trimming, mapping characters through the destination_kind helper,
 * lower-casing and cutting outer dashes.
 */
#include "file_history/settings_ids.h"

#include "destination_kind/settings_ids.h"
#include "util/text.h"

namespace qs::file_history::settings_ids {

std::string slugify_identifier(std::string_view text) {
  std::string out;
  destination_kind::settings_ids::push_slug_chars(util::text::trim(text), out);
  out = util::text::ascii_lower(out);
  size_t start = out.find_first_not_of('-');
  // Empty text and text of dashes alone both end here.
  if (start == std::string::npos) return "scheduled-clone";
  return out.substr(start, out.find_last_not_of('-') - start + 1);
}

}  // namespace qs::file_history::settings_ids
