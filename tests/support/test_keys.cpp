/*
 * Builds two test fixtures: a key set derived from a repeated-byte master key, and an uncompressed
 * image-object frame.
 */
#include "support/test_keys.h"

#include <array>

#include "image/image_object.h"

namespace qs::test {

std::shared_ptr<const crypto::UnlockedKeySet> fixed_key_set(uint8_t fill) {
  std::array<uint8_t, 32> master{};
  master.fill(fill);
  return crypto::derive_repo_key_set(master, k_test_repo_id);
}

std::vector<uint8_t> image_object_frame(std::string_view raw) {
  std::vector<uint8_t> out(image::image_object::k_frame_magic.begin(),
                           image::image_object::k_frame_magic.end());
  out.push_back(1);
  out.push_back(0);
  // Writes the length as eight bytes, lowest first: 300 becomes 2C 01 and six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(uint64_t{raw.size()} >> (8 * i)));
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

}  // namespace qs::test
