// Stand-ins for what the backup plans use of their neighbours' records: the remote SSH source's
// enumerations, normaliser and display address, the `Destination` record, and the two status
// enumerations of a plan's setup profile. They hold exactly what the plan records read, keep and
// write, under the names their owners use, so that the owners' full records replace this file
// without touching the plan code.
//
// `Destination` here knows the "local" kind in full; every other kind keeps its object as read
// (a repeated key resolved to its last occurrence) and is written back member by member, with
// the fields the plans look at drawn from it. A network share's `url` is held and written with
// its user information and credential values taken out.
//
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "json/record.h"
#include "json/value.h"

namespace qs::remote_ssh {

enum class RemoteSshProfile { sftp, remote_mac };
enum class RemoteSshKnownHostsStrategy { strict, accept, add };

const json::EnumDef<RemoteSshProfile>& json_enum_def(const RemoteSshProfile*);
const json::EnumDef<RemoteSshKnownHostsStrategy>& json_enum_def(const RemoteSshKnownHostsStrategy*);

[[nodiscard]] Result<RemoteSshProfile> deserialize_ssh_profile(json::Reader& r);
[[nodiscard]] Result<RemoteSshKnownHostsStrategy> deserialize_known_hosts_strategy(json::Reader& r);

}  // namespace qs::remote_ssh

namespace qs::destination_kind {

enum class DestinationKind { local, cloud, consumer_cloud, network_share, remote_ssh, disk_image };

struct Destination {
  DestinationKind kind = DestinationKind::local;
  // "local": `path` and `filesystem_id`.
  std::string path;
  std::optional<std::string> filesystem_id;
  // Every other kind: the object as read, "kind" included.
  json::Value object;

  // The address text of a kind that has one ("network_share" `url`, "remote_ssh" `endpoint`,
  // "disk_image" `image_path`; "local" `path`); empty when the member is missing.
  std::string address() const;
  // Changes to a member of a kind other than "local" (which has only `path` and
  // `filesystem_id`): replace or add a text member, or remove a member.
  void set_text_member(std::string_view key, std::string value);
  void remove_member(std::string_view key);

  bool operator==(const Destination& o) const;
};

Destination local_destination(std::string path);

[[nodiscard]] Result<Destination> deserialize_destination(json::Reader& r);
[[nodiscard]] Result<std::optional<Destination>> deserialize_option_destination(json::Reader& r);
void serialize_destination(json::Writer& w, const Destination& d);

}  // namespace qs::destination_kind

namespace qs::json {
template <>
struct Codec<destination_kind::Destination> {
  static bool read(Reader& r, destination_kind::Destination& out);
  static void write(Writer& w, const destination_kind::Destination& v);
};
}  // namespace qs::json

namespace qs::redaction {
// The text trimmed, with a URL's user information and the values of credential keys taken out.
std::string redact_credentials(std::string_view text);
}  // namespace qs::redaction

namespace qs::recovery_kit {

enum class RecoveryProofStatus { unconfigured, usable, needs_attention, prepared_by_quorrel_stone };
enum class RecoveryKitStatus { not_created, current, needs_refresh, reader_missing, verified };

const json::EnumDef<RecoveryProofStatus>& json_enum_def(const RecoveryProofStatus*);
const json::EnumDef<RecoveryKitStatus>& json_enum_def(const RecoveryKitStatus*);

[[nodiscard]] Result<RecoveryProofStatus> deserialize_recovery_proof_status(json::Reader& r);
[[nodiscard]] Result<RecoveryKitStatus> deserialize_recovery_kit_status(json::Reader& r);

}  // namespace qs::recovery_kit
