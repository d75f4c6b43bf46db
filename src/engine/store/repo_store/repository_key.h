// Repository keys: the rules a key or a key prefix must meet before it reaches storage.
//
// A key is a relative, forward-slash path beneath the repository root; the empty text names
// the root itself (as a prefix: no prefix). The repository store checks its own prefix and
// every key it is given with `validate_key`; the backend applies its own, separate resolution
// rules afterwards. Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "engine_error/result.h"

namespace qs::store::repo_store {

// The labels the store passes; they are part of the refusal text.
inline constexpr std::string_view k_prefix_label = "repository backend prefix";
inline constexpr std::string_view k_key_label = "repository-relative key";

// Success, or the Message "Invalid {label} {"key"}: keys must contain only normal forward-slash
// components beneath the configured repository root." with the key in escaped quoted form.
engine_error::Result<void> validate_key(std::string_view key, std::string_view label);

}  // namespace qs::store::repo_store
