// The key file of an encrypted repository (`keys.json`): loading it with its size bound, the
// rules its two slots must follow, and opening its slots with a secret to obtain the master key.
// The slot cryptography itself is in crypto/keys.h; the records are in records/repo/key_file.h.
//
// Every refusal is a Message error. A wrong secret is never reported per slot: only the final
// "incorrect passphrase or recovery key" reaches the caller. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "crypto/keys.h"
#include "engine_error/result.h"
#include "records/repo/key_file.h"

namespace qs::crypto::keys {

// The largest `keys.json` accepted, tested on the file's size before anything is parsed.
inline constexpr uint64_t k_key_file_limit = 65536;

engine_error::Result<records::repo_records::KeyFile> load_key_file(
    const std::filesystem::path& path);
engine_error::Result<void> validate_key_file(const records::repo_records::KeyFile& key_file);
engine_error::Result<MasterKey> unlock_master_key(const records::repo_records::KeyFile& key_file,
                                                  std::string_view secret);

// Hexadecimal text read two characters at a time: "bad hex" for an odd length, "hex: {}" for a
// pair that is not a base-16 number.
engine_error::Result<std::vector<uint8_t>> decode_hex(std::string_view text);

}  // namespace qs::crypto::keys
