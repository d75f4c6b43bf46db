// Feeds arbitrary stored bytes and a declared length (mostly small, at most 4 MiB) to every decompression
// form. Oracles: a success returns exactly the declared length; the one-shot and owned forms
// agree exactly; the streamed and hashing forms agree with them on the content or its digest
// whenever both succeed, and on success or failure except where libzstd's two decoders differ
// by design:
//   - the streaming decoder refuses frames whose window exceeds its memory cap (128 MiB), which
//     the one-shot decoder does not need;
//   - the legacy (pre-1.0) streaming decoders are laxer than their one-shot counterparts about
//     the bytes around a frame.
//
// Input layout: 3 bytes declared length (drawn by `qs::fuzz::declared_length`), 1 byte
// compression code, 1 byte reader chunk size, then the stored bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compression/compression.h"
#include "decompress_length.h"
#include "hashing/blake3.h"

namespace {

bool contains_legacy_magic(std::span<const uint8_t> bytes) {
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    const uint32_t m = bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (uint32_t{bytes[i + 3]} << 24);
    if ((m >= 0xFD2FB522u && m <= 0xFD2FB527u) || m == 0x1EB52FFDu) return true;
  }
  return false;
}

bool is_stream_window_cap(const qs::engine_error::EngineError& e) {
  return e.to_string() == "zstd decompress failed: Frame requires too much memory for decoding";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint64_t expected = qs::fuzz::declared_length(data);
  const uint8_t code = data[3];
  const size_t chunk = size_t{data[4]} * 97 + 1;
  const std::span<const uint8_t> stored(data + 5, size - 5);

  auto one = qs::compression::decompress_exact(code, stored, expected);
  auto owned = qs::compression::decompress_exact_owned(code, std::vector<uint8_t>(stored.begin(), stored.end()), expected);
  auto hashed = qs::compression::hash_decompressed_exact(code, stored, expected);

  const bool lax = contains_legacy_magic(stored);
  auto agree = [&](bool other_ok, const qs::engine_error::EngineError* other_error) {
    if (other_ok == one.ok()) return true;
    if (lax) return true;
    return other_error != nullptr && is_stream_window_cap(*other_error);
  };

  if (one.ok() != owned.ok()) std::abort();
  if (one.ok()) {
    if (one->size() != expected || *owned != *one) std::abort();
  } else if (one.error().to_string() != owned.error().to_string()) {
    std::abort();
  }
  if (!agree(hashed.ok(), hashed.ok() ? nullptr : &hashed.error())) std::abort();
  if (one.ok() && hashed.ok() && *hashed != qs::hashing::blake3_hex(*one)) std::abort();

  if (code != 0) {
    size_t pos = 0;
    qs::compression::StoredReader reader =
        [&](std::span<uint8_t> out) -> qs::engine_error::Result<size_t> {
      size_t n = std::min({out.size(), stored.size() - pos, chunk});
      if (n != 0) std::memcpy(out.data(), stored.data() + pos, n);
      pos += n;
      return n;
    };
    auto streamed = qs::compression::decompress_exact_streamed(reader, expected);
    if (streamed.ok() && streamed->size() != expected) std::abort();
    if (!agree(streamed.ok(), streamed.ok() ? nullptr : &streamed.error())) std::abort();
    if (streamed.ok() && one.ok() && *streamed != *one) std::abort();
  }
  return 0;
}
