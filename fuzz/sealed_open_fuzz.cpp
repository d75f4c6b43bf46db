// Feeds arbitrary bytes to the sealed-buffer and sealed-segment openers. Oracles: an open never
// succeeds on bytes that were not sealed under the key (a forgery would be a cipher break), a
// failure is always one of the opener's own sentences, and bytes sealed here open back to
// themselves and stop opening once any byte of the envelope changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "crypto/sealed_file.h"

namespace {

const std::set<std::string>& known_errors() {
  static const std::set<std::string> texts = {
      "sealed buffer too short",
      "bad sealed-file magic",
      "aead decrypt failed (wrong key, tampered, or wrong aad)",
      "sealed segment too short",
  };
  return texts;
}

void expect_known_failure(const qs::engine_error::Result<std::vector<uint8_t>>& r) {
  if (r.ok()) std::abort();  // arbitrary bytes authenticated
  const std::string text = r.error().to_string();
  if (known_errors().count(text) == 0 && text.rfind("unsupported sealed-file version ", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t key_bytes[32] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  const std::span<const uint8_t, 32> key(key_bytes);
  const std::span<const uint8_t> input(data, size);

  expect_known_failure(qs::crypto::sealed_file::open_sealed_buffer(key, "fuzz|pack|1", input));
  expect_known_failure(qs::crypto::sealed_file::open_sealed_buffer_in_place(
      key, "fuzz|pack|1", std::vector<uint8_t>(input.begin(), input.end())));
  expect_known_failure(qs::crypto::sealed_file::open_sealed_segment(key, "fuzz|pack|1", input));

  // Round trip: the input as plaintext, with a label taken from its first bytes.
  const std::string aad(reinterpret_cast<const char*>(data), size < 8 ? size : 8);
  for (bool segment : {false, true}) {
    auto sealed = segment ? qs::crypto::sealed_file::seal_segment(key, aad, input)
                          : qs::crypto::sealed_file::seal_buffer(key, aad, input);
    if (!sealed.ok()) std::abort();
    auto opened = segment ? qs::crypto::sealed_file::open_sealed_segment(key, aad, *sealed)
                          : qs::crypto::sealed_file::open_sealed_buffer(key, aad, *sealed);
    if (!opened.ok() || *opened != std::vector<uint8_t>(input.begin(), input.end())) std::abort();
    if (!segment) {
      auto in_place = qs::crypto::sealed_file::open_sealed_buffer_in_place(key, aad, *sealed);
      if (!in_place.ok() || *in_place != *opened) std::abort();
    }
    std::vector<uint8_t> damaged = *sealed;
    damaged[size % damaged.size()] ^= 0x20;
    auto bad = segment ? qs::crypto::sealed_file::open_sealed_segment(key, aad, damaged)
                       : qs::crypto::sealed_file::open_sealed_buffer(key, aad, damaged);
    expect_known_failure(bad);
  }
  return 0;
}
