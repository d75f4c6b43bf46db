// The width of text on a terminal's screen, in the columns it takes there rather than in its bytes:
// what a line drawn in place must be cut to so that it never wraps, whatever script its words are
// in. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace qs::util::display_columns {

// The columns a terminal gives UTF-8 text `s`: two for a wide or full-width character (most CJK),
// none for a combining mark, a format character or a control, one for every other (an invalid
// byte too, which a terminal shows as one replacement character).
size_t columns_of(std::string_view s);
// The longest start of `s` that takes at most `columns` columns and ends on a whole character;
// the marks that combine with its last character stay with it.
std::string_view cut_to_columns(std::string_view s, size_t columns);

}  // namespace qs::util::display_columns
