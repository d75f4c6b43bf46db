// Small fixtures shared by tests that need a key set or image-object frames: a key set derived
// from a master key of one repeated byte, and an uncompressed image-object frame around raw bytes.
// Test-only code.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "crypto/key_set.h"

namespace qs::test {

inline constexpr std::string_view k_test_repo_id = "0123456789abcdef0123456789abcdef";

// The key set of a master key whose 32 bytes are all `fill`, for the test repository id.
std::shared_ptr<const crypto::UnlockedKeySet> fixed_key_set(uint8_t fill);

// An image-object frame of version 1 with compression 0 holding `raw`.
std::vector<uint8_t> image_object_frame(std::string_view raw);

}  // namespace qs::test
