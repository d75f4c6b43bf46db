/*
 * Decides whether a key or prefix may go on to storage, working from the whole text down to its
 * parts. validate_key wraps is_valid_key, which first tests the text as a whole and then hands
 * each slash-separated piece to is_valid_piece. The outcome depends on the text alone, and the
 * label serves only to word the refusal.
 */
#include "store/repo_store/repository_key.h"

#include <array>
#include <vector>

#include "util/format.h"
#include "util/text.h"

namespace qs::store::repo_store {

namespace {

namespace msg {
constexpr const char* invalid_key =
    "Invalid {} {}: keys must contain only normal forward-slash components beneath the "
    "configured repository root.";
}  // namespace msg

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Device names that the Windows file API maps to devices whatever the extension.
bool is_reserved_device_stem(std::string_view piece) {
  // Cuts at the first dot, so "nul.tar.gz" gives the stem "nul" and is refused; a piece without a
  // dot is taken whole.
  std::string_view stem = piece.substr(0, piece.find('.'));
  std::string upper;
  for (char c : stem) upper += ascii_upper(c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // Only a single digit from 1 to 9 counts: "com1" is refused, while "com0" and "com10" pass.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// The piece must not be empty, since the first decode and size() - 1 both need a byte;
// is_valid_piece rules that out beforehand.
bool starts_or_ends_with_white_space(std::string_view piece) {
  size_t pos = 0;
  if (util::text::is_white_space(util::text::decode_utf8(piece, pos))) return true;
  // The last code point: step back over continuation bytes.
  size_t last = piece.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(piece[last]) & 0xC0) == 0x80) --last;
  pos = last;
  return util::text::is_white_space(util::text::decode_utf8(piece, pos));
}

bool is_valid_piece(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  if (starts_or_ends_with_white_space(piece)) return false;
  if (piece.back() == '.') return false;
  if (piece.find(':') != std::string_view::npos) return false;
  return !is_reserved_device_stem(piece);
}

bool is_valid_key(std::string_view key) {
  if (key.empty()) return true;
  if (key.front() == '/' || key.front() == '\\') return false;
  if (key.size() >= 2 && key[1] == ':') return false;
  if (key.find('\\') != std::string_view::npos) return false;
  // decode_utf8 moves pos forward itself. Decoding is needed because controls from U+0080 to
  // U+009F take two bytes in UTF-8.
  for (size_t pos = 0; pos < key.size();) {
    if (is_control(util::text::decode_utf8(key, pos))) return false;
  }
  std::string_view rest = key;
  // One trailing slash is allowed, so "a/b/" is checked as "a/b"; "a//" still leaves an empty last
  // piece and is refused.
  if (rest.back() == '/') rest.remove_suffix(1);
  for (;;) {
    size_t slash = rest.find('/');
    if (!is_valid_piece(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

engine_error::Result<void> validate_key(std::string_view key, std::string_view label) {
  if (is_valid_key(key)) return engine_error::success();
  return engine_error::EngineError::message(
      util::fmt(msg::invalid_key, label, util::text::escape_quoted(key)));
}

}  // namespace qs::store::repo_store
