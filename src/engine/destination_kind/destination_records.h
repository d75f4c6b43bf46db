// destination_records: the record of each kind of destination and the records they carry (the
// immutability proof of a cloud bucket, a network share's connection policy and behaviour
// profile), with their JSON declarations, the writers of the nested records that the plan
// records share, and the from-value entries that read a record from a parsed value tree.
// destination.h builds the destination of six kinds on these. The network policy's declaration
// is the plan records' own (records/plan/plan_policies.h).
//
// All records are plain values; every function here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "records/plan/plan_policies.h"

namespace qs::destination_kind {

// The network conditions under which backups to a destination may run. The record belongs to
// the backup plans; destinations carry it as their optional "network_policy" member.
using records::plan_records::BackupNetworkPolicy;
using records::plan_records::NetworkPolicyAction;

// ---------------------------------------------------------------- cloud

// The proof that a cloud bucket keeps its objects immutable until a given time. Carried as read;
// only `is_immutability_in_force` gives four of its members a meaning.
struct DestinationImmutability {
  std::optional<bool> enabled;
  std::optional<bool> verified;
  std::optional<std::string> mode;
  std::optional<std::string> retention_mode;
  std::optional<std::string> enforcement;
  std::optional<std::string> proof_provider;
  std::optional<std::string> proof_status;
  std::optional<std::string> evidence_id;
  std::optional<std::string> proof_completed_at;
  std::optional<std::string> retain_until;
  std::optional<std::string> latest_restore_read_at;
  std::vector<std::string> warnings;
  std::vector<std::string> blockers;

  bool operator==(const DestinationImmutability&) const = default;
};

struct CloudDestination {
  std::string provider;
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::optional<std::string> bucket_id;
  std::string prefix;
  std::optional<std::string> storage_class;
  std::string credentials_ref;
  std::optional<DestinationImmutability> immutability;
  std::optional<BackupNetworkPolicy> network_policy;

  bool operator==(const CloudDestination&) const = default;
};

// ---------------------------------------------------------------- consumer cloud

enum class ConsumerCloudProvider : uint8_t { webdav, gdrive, dropbox, onedrive, box, pcloud };

struct ConsumerCloudDestination {
  ConsumerCloudProvider provider = ConsumerCloudProvider::webdav;
  std::optional<std::string> endpoint;
  std::string root;
  std::string credentials_ref;
  std::optional<std::string> display_name;
  std::optional<BackupNetworkPolicy> network_policy;

  bool operator==(const ConsumerCloudDestination&) const = default;
};

// ---------------------------------------------------------------- network share

enum class NetworkShareProtocol : uint8_t { smb };

struct NetworkShareConnectionPolicy {
  bool reconnect_before_use = true;
  bool fail_closed_on_missing_mount = true;
  bool allow_guest = false;
  std::optional<std::string> preferred_mount_root;

  bool operator==(const NetworkShareConnectionPolicy&) const = default;
};

// How a share behaved when it was measured; carried as read.
struct NetworkShareBehaviorProfile {
  std::optional<bool> atomic_rename;
  std::optional<uint64_t> atomic_rename_latency_ms;
  std::optional<bool> case_sensitive;
  std::optional<bool> free_space_available;
  std::optional<bool> sparse_file_supported;
  std::optional<uint64_t> small_probe_bytes;
  std::optional<uint64_t> large_probe_bytes;
  std::optional<uint64_t> range_read_probe_bytes;
  std::optional<uint64_t> measured_write_bytes_per_second;
  std::optional<uint64_t> measured_read_bytes_per_second;
  std::optional<uint64_t> measured_large_write_bytes_per_second;
  std::optional<uint64_t> measured_range_read_bytes_per_second;
  std::optional<uint64_t> directory_list_latency_ms;
  std::optional<std::string> smb_version;
  std::optional<bool> smb_signing_enabled;
  std::optional<bool> smb_encryption_enabled;
  std::optional<bool> smb_multichannel_supported;
  std::optional<uint64_t> smb_session_reconnect_count;
  std::vector<std::string> warnings;

  bool operator==(const NetworkShareBehaviorProfile&) const = default;
};

struct NetworkShareDestination {
  NetworkShareProtocol protocol = NetworkShareProtocol::smb;
  std::string url;  // always in redacted form
  std::optional<std::string> display_name;
  std::optional<std::string> mount_path;
  std::optional<std::string> resolved_path;
  std::optional<std::string> credentials_ref;
  NetworkShareConnectionPolicy connection_policy;
  std::optional<NetworkShareBehaviorProfile> behavior_profile;

  bool operator==(const NetworkShareDestination&) const = default;
};

// ---------------------------------------------------------------- remote SSH

enum class RemoteSshProfile : uint8_t { sftp, remote_mac };
enum class RemoteSshKnownHostsStrategy : uint8_t { strict, accept, add };

struct RemoteSshDestination {
  RemoteSshProfile profile = RemoteSshProfile::sftp;
  std::string endpoint;
  std::optional<std::string> user;
  std::string root;
  std::optional<std::string> key_path;
  RemoteSshKnownHostsStrategy known_hosts_strategy = RemoteSshKnownHostsStrategy::strict;
  std::optional<std::string> display_name;
  std::optional<BackupNetworkPolicy> network_policy;

  bool operator==(const RemoteSshDestination&) const = default;
};

// ---------------------------------------------------------------- disk image

enum class DiskImageMountPolicy : uint8_t {
  manual,
  attach_before_use,
  attach_before_use_and_detach_after_scheduled_run,
};

struct DiskImageDestination {
  std::string image_path;
  std::optional<std::string> mount_path;
  std::optional<std::string> volume_name;
  std::optional<std::string> display_name;
  std::optional<std::string> filesystem_id;
  DiskImageMountPolicy mount_policy = DiskImageMountPolicy::manual;

  bool operator==(const DiskImageDestination&) const = default;
};

// ---------------------------------------------------------------- local folder

struct LocalDestination {
  std::string path;
  std::optional<std::string> filesystem_id;

  bool operator==(const LocalDestination&) const = default;
};

// ---------------------------------------------------------------- JSON

const json::RecordDef<DestinationImmutability>& json_record_def(const DestinationImmutability*);
const json::RecordDef<CloudDestination>& json_record_def(const CloudDestination*);
const json::RecordDef<ConsumerCloudDestination>& json_record_def(const ConsumerCloudDestination*);
const json::RecordDef<NetworkShareConnectionPolicy>& json_record_def(
    const NetworkShareConnectionPolicy*);
const json::RecordDef<NetworkShareBehaviorProfile>& json_record_def(
    const NetworkShareBehaviorProfile*);
const json::RecordDef<NetworkShareDestination>& json_record_def(const NetworkShareDestination*);
const json::RecordDef<RemoteSshDestination>& json_record_def(const RemoteSshDestination*);
const json::RecordDef<DiskImageDestination>& json_record_def(const DiskImageDestination*);
const json::RecordDef<LocalDestination>& json_record_def(const LocalDestination*);

const json::EnumDef<ConsumerCloudProvider>& json_enum_def(const ConsumerCloudProvider*);
const json::EnumDef<NetworkShareProtocol>& json_enum_def(const NetworkShareProtocol*);
const json::EnumDef<RemoteSshProfile>& json_enum_def(const RemoteSshProfile*);
const json::EnumDef<RemoteSshKnownHostsStrategy>& json_enum_def(const RemoteSshKnownHostsStrategy*);
const json::EnumDef<DiskImageMountPolicy>& json_enum_def(const DiskImageMountPolicy*);

// The disk image's mount policy from a value tree: a string or a one-member map as every
// enumeration, anything else refused naming the enumeration.
engine_error::Result<DiskImageMountPolicy> mount_policy_from_value(const json::Value& v);

// Reads a value of type T from a parsed value tree by its declaration: the tree is laid out as
// text once more and read in the buffered mode of value trees, whose surplus elements fail with
// "fewer elements in array". The error keeps the reader's text and no position.
template <class T>
engine_error::Result<T> read_from_value(const json::Value& v) {
  json::Writer w;
  json::write_value(w, v);
  json::Reader sub(w.text());
  sub.set_buffered_mode(json::Reader::Surplus::fewer_elements_in_array);
  T out{};
  if (!json::Codec<T>::read(sub, out)) {
    return engine_error::EngineError::json(engine_error::JsonError{sub.error_message(), 0, 0});
  }
  return out;
}

// Writers of the nested records, shared with the plan records that carry them.
void write_network_policy(json::Writer& w, const BackupNetworkPolicy& policy);
void write_immutability(json::Writer& w, const DestinationImmutability& immutability);
void write_connection_policy(json::Writer& w, const NetworkShareConnectionPolicy& policy);
void write_behavior_profile(json::Writer& w, const NetworkShareBehaviorProfile& profile);

// JSON names of the enumerations.
std::string_view consumer_cloud_provider_name(ConsumerCloudProvider p);
std::string_view ssh_profile_name(RemoteSshProfile p);
std::string_view known_hosts_strategy_name(RemoteSshKnownHostsStrategy s);
std::string_view network_policy_action_name(NetworkPolicyAction a);
std::string_view mount_policy_name(DiskImageMountPolicy p);

}  // namespace qs::destination_kind

// The from-value entries: each reads one destination sub-record from a parsed value tree (an
// object in keyed form, an array in positional form). Errors carry the reader's text without a
// position; the destination reader hands them to the enclosing document.
namespace qs::destination_kind::destination_records {

using destination_kind::BackupNetworkPolicy;
using destination_kind::CloudDestination;
using destination_kind::ConsumerCloudDestination;
using destination_kind::ConsumerCloudProvider;
using destination_kind::DestinationImmutability;
using destination_kind::DiskImageDestination;
using destination_kind::DiskImageMountPolicy;
using destination_kind::NetworkPolicyAction;
using destination_kind::NetworkShareBehaviorProfile;
using destination_kind::NetworkShareConnectionPolicy;
using destination_kind::NetworkShareDestination;
using destination_kind::NetworkShareProtocol;
using destination_kind::RemoteSshDestination;

engine_error::Result<CloudDestination> deserialize_cloud_destination_value(const json::Value& v);
engine_error::Result<ConsumerCloudDestination> deserialize_consumer_cloud_destination_value(
    const json::Value& v);
engine_error::Result<NetworkShareDestination> deserialize_network_share_destination_value(
    const json::Value& v);
engine_error::Result<RemoteSshDestination> deserialize_remote_ssh_destination_value(
    const json::Value& v);
engine_error::Result<DiskImageDestination> deserialize_disk_image_destination_value(
    const json::Value& v);
engine_error::Result<BackupNetworkPolicy> deserialize_network_policy_value(const json::Value& v);
engine_error::Result<NetworkShareConnectionPolicy> deserialize_connection_policy_value(
    const json::Value& v);
engine_error::Result<NetworkShareBehaviorProfile> deserialize_behavior_profile_value(
    const json::Value& v);
engine_error::Result<DestinationImmutability> deserialize_immutability_value(const json::Value& v);
engine_error::Result<NetworkPolicyAction> deserialize_network_policy_action_value(
    const json::Value& v);
// Null gives none; anything else is read by the entry above.
engine_error::Result<std::optional<BackupNetworkPolicy>> deserialize_option_network_policy_value(
    const json::Value& v);
engine_error::Result<std::optional<NetworkShareBehaviorProfile>>
deserialize_option_behavior_profile_value(const json::Value& v);
// The immutability proof behind an owning pointer, as a holder that keeps it out of line takes it.
engine_error::Result<std::unique_ptr<DestinationImmutability>> deserialize_boxed_immutability_value(
    const json::Value& v);
engine_error::Result<ConsumerCloudProvider> deserialize_consumer_cloud_provider_value(
    const json::Value& v);
engine_error::Result<NetworkShareProtocol> deserialize_network_share_protocol_value(
    const json::Value& v);
engine_error::Result<DiskImageMountPolicy> deserialize_disk_image_mount_policy_value(
    const json::Value& v);

}  // namespace qs::destination_kind::destination_records
