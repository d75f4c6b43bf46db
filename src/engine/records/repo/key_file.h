// The records of a repository's `keys.json`: KeyFile (strict, one list of slots) and KeySlot,
// an internally tagged enumeration whose member `type` names the variant ("passphrase" or
// "recovery_key"), each variant strict with every field required. The readers check form only;
// the key checks and the unlock belong to the key layer. Plain values, safe to copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::records::repo_records {

struct KeySlotPassphrase {
  std::string salt;        // hexadecimal text
  uint32_t m_cost = 0;     // Argon2id memory cost
  uint32_t t_cost = 0;     // Argon2id time cost
  uint32_t p_cost = 0;     // Argon2id parallelism
  std::string wrapped_mk;  // the sealed master key, hexadecimal text

  bool operator==(const KeySlotPassphrase&) const = default;
};

struct KeySlotRecoveryKey {
  std::string salt;
  std::string wrapped_mk;

  bool operator==(const KeySlotRecoveryKey&) const = default;
};

struct KeySlot {
  std::variant<KeySlotPassphrase, KeySlotRecoveryKey> value;

  bool operator==(const KeySlot&) const = default;
};

struct KeyFile {
  std::vector<KeySlot> slots;

  bool operator==(const KeyFile&) const = default;
};

const json::RecordDef<KeySlotPassphrase>& json_record_def(const KeySlotPassphrase*);
const json::RecordDef<KeySlotRecoveryKey>& json_record_def(const KeySlotRecoveryKey*);
const json::TaggedDef<KeySlot>& json_tagged_def(const KeySlot*);
const json::RecordDef<KeyFile>& json_record_def(const KeyFile*);

// Reads `keys.json` from bytes in memory.
engine_error::Result<KeyFile> parse_key_file_json(std::string_view bytes);
// Reads `keys.json` from an open file, which it takes over and closes on every path.
engine_error::Result<KeyFile> parse_key_file_file(std::unique_ptr<json::InputStream> file);

}  // namespace qs::records::repo_records
