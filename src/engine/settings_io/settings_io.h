// settings_io: the per-user application data folder and the bounded reads of the files kept
// there (and of the owner records of repository lock claims).
//
// The folder is resolved afresh on every call, never cached, so a change of
// QUORRELSTONE_APP_DATA_DIR takes effect at the next call; nothing here creates it. A bounded
// read accepts a file only when it is one regular file (not a link, folder or special file), no
// larger than the caller's limit, and unchanged in size while it is read; anything else is
// refused with a sentence that names the file by the caller's label and leaves it in place.
//
// Thread safety: no state; every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "platform/platform.h"
#include "records/repo/lock_records.h"

namespace qs::settings_io {

inline constexpr std::string_view k_app_data_dir_variable = "QUORRELSTONE_APP_DATA_DIR";
// The folder below the per-user data folder ($XDG_DATA_HOME or ~/.local/share).
inline constexpr std::string_view k_application_folder = "Quorrelstone";

// QUORRELSTONE_APP_DATA_DIR when it is set, valid UTF-8 and not blank after trimming (the
// trimmed text, taken as a path, relative or not); else the per-user data folder joined with
// "Quorrelstone". Fails with "no app data dir" when neither can be found.
engine_error::Result<std::filesystem::path> app_data_dir();

// The folder holds the beacon's signing key, so whoever creates it makes it the user's alone.
inline constexpr mode_t k_app_data_dir_mode = 0700;

inline constexpr std::string_view k_settings_file_name = "settings.json";
// The folder joined with "settings.json"; the folder's error passes through unchanged.
engine_error::Result<std::filesystem::path> settings_file_path();

// The file's bytes, or an `Io` error of the system, or one of the refusals (label first, limit
// second): "{} is not one regular non-reparse file; preserving it for inspection", "{} is larger
// than {} bytes; preserving it for inspection", "{} grew beyond {} bytes while it was being
// read; preserving it for inspection", "{} changed size while it was being read; preserving it
// for inspection", "{} changed to a non-regular or reparse file while opening; preserving it for
// inspection". The final name is never followed.
engine_error::Result<std::vector<uint8_t>> read_regular_file_bounded(
    const std::filesystem::path& path, std::string_view label, uint64_t limit);
// The same for the child `name` of the directory open at `dir`, so that nothing above the
// directory is resolved again.
engine_error::Result<std::vector<uint8_t>> read_regular_file_bounded_at(const platform::Fd& dir,
                                                                        std::string_view name,
                                                                        std::string_view label,
                                                                        uint64_t limit);

// A bounded read, then the bytes read as one LockInfo; a document that is no LockInfo is a
// `Json` error. The repository locks pass "repository lock owner metadata" and 65,536.
engine_error::Result<records::repo_records::LockInfo> read_lock_info_file(
    const std::filesystem::path& path, std::string_view label, uint64_t limit);
engine_error::Result<records::repo_records::LockInfo> read_lock_info_file_at(
    const platform::Fd& dir, std::string_view name, std::string_view label, uint64_t limit);

}  // namespace qs::settings_io
