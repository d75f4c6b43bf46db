/*
 * Measures and cuts UTF-8 text by terminal columns, one decoded character at a time, using ICU's
 * character properties. Both public functions share one width rule, so a cut text measures within
 * its limit.
 */
#include "util/display_columns.h"

#include <unicode/uchar.h>

#include "util/text.h"

namespace qs::util::display_columns {

namespace {

size_t columns_of_character(char32_t c) {
  const auto code_point = static_cast<UChar32>(c);
  const int8_t category = u_charType(code_point);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR ||
      category == U_CONTROL_CHAR) {
    return 0;
  }
  // The vowels and finals of a Hangul syllable spelt in parts join the leading consonant's cell.
  const int32_t hangul = u_getIntPropertyValue(code_point, UCHAR_HANGUL_SYLLABLE_TYPE);
  if (hangul == U_HST_VOWEL_JAMO || hangul == U_HST_TRAILING_JAMO) return 0;
  const int32_t width = u_getIntPropertyValue(code_point, UCHAR_EAST_ASIAN_WIDTH);
  // Characters whose East Asian width is ambiguous count as one column.
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace

size_t columns_of(std::string_view s) {
  size_t columns = 0;
  size_t pos = 0;
  while (pos < s.size()) columns += columns_of_character(text::decode_utf8(s, pos));
  return columns;
}

std::string_view cut_to_columns(std::string_view s, size_t columns) {
  size_t used = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    used += columns_of_character(text::decode_utf8(s, next));
    // Tested after adding, so zero-width marks still fit at the limit and a wide character is
    // never split: two wide characters cut to 3 columns leave one.
    if (used > columns) return s.substr(0, pos);
    pos = next;
  }
  return s;
}

}  // namespace qs::util::display_columns
