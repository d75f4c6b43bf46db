// The one rule every image id obeys before it names a file: set, backup, record, manifest and
// checkpoint ids, and the ids inside dependency lists, are non-empty and made of ASCII letters,
// digits, "-", "." and "_" only. Also the ASCII case folding under which image ids collide.
//
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "engine_error/result.h"

namespace qs::image_manifests {

// Nothing, or "invalid image set id: {}" whatever kind of id it is.
[[nodiscard]] engine_error::Result<void> check_image_id(std::string_view id);

}  // namespace qs::image_manifests
