// The state the desktop application keeps while it sets up an encrypted destination:
// `PendingEncryptedSetup` (the setup under way, `pending_encrypted_setup`) and
// `RetainedEncryptedSetup` (setups set aside, `retained_encrypted_setups`). Every field is
// required and none may be null; texts are held exactly as read and nothing is derived from
// them. Read only; plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "destination_kind/destination.h"
#include "engine_error/result.h"
#include "json/record.h"
#include "records/plan/plan_enums.h"
#include "file_history/plan_record.h"

namespace qs::settings::settings_records {

struct PendingEncryptedSetup {
  uint32_t version = 0;
  std::string operation_id;
  destination_kind::Destination destination;
  std::string destination_label;
  std::string destination_type;
  std::vector<std::string> sources;
  std::vector<file_history::plan_records::FileHistoryDefinition> intended_definitions;
  std::string active_definition_id;
  bool auto_backup = false;
  bool start_at_login = false;
  records::settings_records::EncryptedSetupPhase phase =
      records::settings_records::EncryptedSetupPhase::ready_to_create;
  std::string created_at;
  std::string updated_at;

  bool operator==(const PendingEncryptedSetup&) const = default;
};

struct RetainedEncryptedSetup {
  std::string operation_id;
  destination_kind::Destination destination;
  std::string destination_label;
  std::string retained_at;
  std::string reason;

  bool operator==(const RetainedEncryptedSetup&) const = default;
};

const json::RecordDef<PendingEncryptedSetup>& json_record_def(const PendingEncryptedSetup*);
const json::RecordDef<RetainedEncryptedSetup>& json_record_def(const RetainedEncryptedSetup*);

[[nodiscard]] engine_error::Result<PendingEncryptedSetup> deserialize_pending_encrypted_setup(
    json::Reader& r);
// null (after white space) is no pending setup; anything else is read as one.
[[nodiscard]] engine_error::Result<std::optional<PendingEncryptedSetup>>
deserialize_option_pending_encrypted_setup(json::Reader& r);
[[nodiscard]] engine_error::Result<RetainedEncryptedSetup> deserialize_retained_encrypted_setup(
    json::Reader& r);

}  // namespace qs::settings::settings_records
