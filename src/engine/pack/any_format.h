// A stored pack opened by the one rule for repositories that may hold packs of both formats: as
// format 3 first when asked, and as format 1 when that is not asked or fails. Both readers'
// refusals are kept, so each caller words a pack that neither reader accepts in its own sentence.
// Reads only; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "engine_error/engine_error.h"
#include "pack/pack_v3.h"
#include "pack/reader.h"
#include "store/repo_store/repository_store.h"

namespace qs::pack {

struct AnyFormatPack {
  std::optional<pack_v3::PackV3Reader> v3;  // opened as format 3
  std::optional<reader::OpenedPack> v1;     // opened as format 1
  std::optional<engine_error::EngineError> v3_error;  // why format 3 refused it, when it was tried
  std::optional<engine_error::EngineError> v1_error;  // why format 1 refused it, when it was tried
  bool opened() const { return v3.has_value() || v1.has_value(); }
};

AnyFormatPack open_stored_pack_any_format(const store::RepositoryStore& store,
                                          std::string_view name, bool try_v3);

}  // namespace qs::pack
