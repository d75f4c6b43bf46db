// Feeds arbitrary stored bytes to the image-object frame decoder. Oracles: a success returns the
// bytes unchanged for a legacy object and exactly the declared raw length for a frame; the owned
// and borrowed decodes agree exactly; the content hash agrees with the decoded bytes whenever
// both succeed, and on success or failure except where libzstd's one-shot and streaming decoders
// differ by design (the streaming decoder's window memory cap, and the laxer legacy pre-1.0
// streaming formats), which the hash road uses and the decode road does not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "hashing/blake3.h"
#include "image/image_object.h"

namespace {

bool contains_legacy_zstd_magic(std::span<const uint8_t> bytes) {
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    const uint32_t m = bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (uint32_t{bytes[i + 3]} << 24);
    if ((m >= 0xFD2FB522u && m <= 0xFD2FB527u) || m == 0x1EB52FFDu) return true;
  }
  return false;
}

bool is_stream_window_cap(const qs::engine_error::EngineError& e) {
  return e.to_string() == "zstd decompress failed: Frame requires too much memory for decoding";
}

uint64_t declared_raw_length(std::span<const uint8_t> stored) {
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | stored[18 + i];
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> stored(data, size);
  auto owned = qs::image::image_object::decode_image_object(
      std::vector<uint8_t>(stored.begin(), stored.end()));
  auto slice = qs::image::image_object::decode_image_object_slice(stored);
  auto hashed = qs::image::image_object::hash_image_object_content(stored);

  if (owned.ok() != slice.ok()) std::abort();
  if (owned.ok()) {
    if (*owned != *slice) std::abort();
    if (!qs::image::image_object::is_framed(stored)) {
      if (!std::equal(owned->begin(), owned->end(), stored.begin(), stored.end())) std::abort();
    } else if (owned->size() != declared_raw_length(stored)) {
      std::abort();
    }
  } else if (owned.error().to_string() != slice.error().to_string()) {
    std::abort();
  }

  if (owned.ok() && hashed.ok() && *hashed != qs::hashing::blake3_hex(*owned)) std::abort();
  if (owned.ok() != hashed.ok()) {
    const bool explained = contains_legacy_zstd_magic(stored) || (!hashed.ok() && is_stream_window_cap(hashed.error()));
    if (!explained) std::abort();
  }
  return 0;
}
