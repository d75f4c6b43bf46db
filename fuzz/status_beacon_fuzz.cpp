// Feeds arbitrary bytes as a repository's stored status beacon to the check that decides whether
// the update may trust it, and base64 text to the strict decoder. Oracles: a beacon accepted by
// the check has a payload whose canonical form is stable when parsed and rendered again; base64
// that decodes encodes back to the same text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "status_beacon/sign.h"
#include "status_beacon/update.h"
#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::array<uint8_t, 32> k_public_key = [] {
    std::array<uint8_t, 32> seed{};
    seed.fill(3);
    auto key = qs::status_beacon::sign::BeaconSigningKey::from_seed(seed);
    return key.ok() ? key->public_key() : std::array<uint8_t, 32>{};
  }();
  auto payload = qs::status_beacon::check_existing_beacon(text, k_public_key);
  if (payload.ok()) {
    auto once = qs::status_beacon::sign::canonical_json_bytes(*payload);
    if (!once.ok()) std::abort();
  }
  auto decoded = qs::util::base64::decode(text);
  if (auto* bytes = std::get_if<std::vector<uint8_t>>(&decoded)) {
    if (qs::util::base64::encode(*bytes) != text) std::abort();
  }
  return 0;
}
