// The write operations of LocalBackend. The temporary-file commit with read-back that these
// operations need is not part of this build yet; until it is, every local write refuses with
// one clear sentence here, and nothing is written.
#include "backend/local/local_backend.h"

namespace qs::local {

namespace {

constexpr const char* k_writes_unavailable =
    "writing to a local repository is not available in this build yet";

EngineError writes_unavailable() { return EngineError::message(k_writes_unavailable); }

}  // namespace

Result<void> put_object_atomic(const LocalBackend&, std::string_view, std::span<const uint8_t>) {
  return writes_unavailable();
}

Result<void> put_object_streamed(const LocalBackend&, std::string_view, ByteSource&) {
  return writes_unavailable();
}

Result<bool> create_exclusive(const LocalBackend&, std::string_view, std::span<const uint8_t>) {
  return writes_unavailable();
}

Result<void> delete_object(const LocalBackend&, std::string_view) { return writes_unavailable(); }

}  // namespace qs::local
