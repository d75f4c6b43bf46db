// commit: the last step of a local write, after the temporary file was renamed onto its final
// name. When the folder flush stayed uncertain even after its retry, the object is read back
// through the folder's descriptor so that the caller learns exactly what is in place: the exact
// bytes (or fingerprint), other bytes, or nothing readable. Every such outcome is an error,
// because durability could not be proven; the caller decides whether to treat it as saved.
//
// Thread safety: no state; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "engine_error/result.h"
#include "fs/confined_fs.h"
#include "hashing/blake3.h"

namespace qs::backend::commit {

engine_error::Result<void> commit_object_with_readback(fs::confined_fs::ParentFlushState& state,
                                                       const fs::BoundDirectory& parent,
                                                       std::string_view name,
                                                       const std::filesystem::path& object_path,
                                                       std::span<const uint8_t> written);

engine_error::Result<void> commit_streamed_object_with_readback(
    fs::confined_fs::ParentFlushState& state, const fs::BoundDirectory& parent,
    std::string_view name, const std::filesystem::path& object_path, uint64_t written_size,
    const hashing::Digest& written_digest);

}  // namespace qs::backend::commit
