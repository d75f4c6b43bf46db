// Repository keys reach the store from manifests, listings and the command line. Oracle: an
// accepted key is relative, uses only forward slashes, and has no empty, "." or ".." piece
// (one trailing slash aside); a refused key is named in a Message that says so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/repo_store/repository_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view key(reinterpret_cast<const char*>(data), size);
  auto r = qs::store::repo_store::validate_key(key, qs::store::repo_store::k_key_label);
  if (!r.ok()) {
    if (r.error().kind() != qs::engine_error::EngineError::Kind::Message) std::abort();
    if (!r.error().text().starts_with("Invalid repository-relative key \"")) std::abort();
    return 0;
  }
  if (key.empty()) return 0;
  if (key.front() == '/' || key.find('\\') != std::string_view::npos) std::abort();
  if (key.find('\0') != std::string_view::npos) std::abort();
  std::string_view rest = key;
  if (rest.back() == '/') rest.remove_suffix(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece.empty() || piece == "." || piece == ".." || piece.find(':') != std::string_view::npos) {
      std::abort();
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return 0;
}
