// The checks across all image sets of a repository: every set id, backup record id, capture
// manifest id and sequence has exactly one owner (ids compared under ASCII case folding), and
// every complete backup's dependencies are present, complete, in increasing sequence and bind
// the chain prefix in front of them.
//
// Pure function; callable from any thread.
#pragma once

#include <vector>

#include "engine_error/result.h"
#include "records/image/image_set.h"

namespace qs::image_manifests::set_authority {

[[nodiscard]] engine_error::Result<void> check_set_authority(
    const std::vector<records::image_records::ImageSetManifest>& sets);

}  // namespace qs::image_manifests::set_authority
