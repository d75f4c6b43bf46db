/*
 * Cleans a text in two stages on one trimmed copy: the user information of the first URL is cut
 * out, then the copy is scanned once per key and the value after each match is swapped for the
 * marker. Keys and the characters that end a value stay, so the rest of the text keeps its shape.
 */
#include "destination_kind/redaction.h"

#include <array>

#include "util/text.h"

namespace qs::destination_kind::redaction {
namespace {

bool ends_authority(char c) { return c == '/' || c == '?' || c == '\\' || c == '#'; }

bool ends_value(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '&' || c == ';'; }

// Does `key` followed by '=' stand at `pos` (key letters compared without ASCII case)?
bool key_at(const std::string& s, size_t pos, std::string_view key) {
  // Leaves room for the '=' too, so the read after the loop stays inside the text.
  if (pos + key.size() >= s.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (util::text::ascii_lower(s[pos + i]) != key[i]) return false;
  }
  return s[pos + key.size()] == '=';
}

void remove_user_info(std::string& s) {
  size_t marker = s.find("://");
  if (marker == std::string::npos) return;
  size_t start = marker + 3;
  size_t end = start;
  while (end < s.size() && !ends_authority(s[end])) ++end;
  std::string_view authority(s.data() + start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return;
  s.erase(start, at + 1);
}

void replace_values(std::string& s, std::string_view key) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (!key_at(s, i, key)) {
      out += s[i];
      ++i;
      continue;
    }
    size_t value = i + key.size() + 1;
    out.append(s, i, value - i);
    out += k_redacted;
    size_t end = value;
    while (end < s.size() && !ends_value(s[end])) ++end;
    // The ending character is not skipped; the next round copies it, so "token=ab&n=1" becomes
    // "token=<redacted>&n=1".
    i = end;
  }
  s = std::move(out);
}

}  // namespace

std::string redact_credentials(std::string_view text) {
  std::string s(util::text::trim(text));
  remove_user_info(s);
  static constexpr std::array<std::string_view, 5> k_keys = {"password", "pass", "passwd", "secret",
                                                            "token"};
  for (std::string_view key : k_keys) replace_values(s, key);
  return s;
}

}  // namespace qs::destination_kind::redaction
