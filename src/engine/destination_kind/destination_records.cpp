// Declarations of the destination records: field tables in declaration order with their
// presence rules. Every destination record skips keys it does not know.
#include "destination_kind/destination_records.h"

#include "destination_kind/redaction.h"

namespace qs::destination_kind {

using json::field;
using json::Presence;
using json::Strictness;
using json::WhenAbsent;

namespace {

// Marks members without which a record means nothing. In the tables below it stands on plain
// members whose struct initializer, if there is one, must not pass for a given value.
constexpr Presence k_required = Presence::required;
constexpr Presence k_defaulted = Presence::defaulted;
// Stands on the std::optional members, where a missing key leaves the member empty. The members
// marked k_defaulted are plain strings, vectors, flags, enumerations or a nested record, which
// have no empty state of their own.
constexpr Presence k_maybe = Presence::defaulted_optional;
// Accompanies k_maybe throughout, so that an empty optional leaves no key in the written record.
// The one k_defaulted member that takes it is the disk image's mount_policy, which has to supply
// its own test for being absent.
constexpr WhenAbsent k_omit = WhenAbsent::omit;

// A network share's url: held and written only in redacted form.
struct RedactedUrlCodec {
  // Reads the url as an ordinary string and replaces it in place, so a successful read never hands
  // the raw text to the record. A failed read returns before the redaction, so the content of out
  // must not be used then.
  static bool read(json::Reader& r, std::string& out) {
    if (!json::Codec<std::string>::read(r, out)) return false;
    out = redaction::redact_credentials(out);
    return true;
  }
  // Redacts again because url is a public string that code can fill without going through read. A
  // url that is read and later written therefore passes through redact_credentials twice, which
  // has to leave its own output unchanged for the record to come back equal.
  static void write(json::Writer& w, const std::string& v) {
    w.string(redaction::redact_credentials(v));
  }
};

// The disk image's mount policy names the enumeration itself when given neither a string nor a
// map (null included), unlike the other enumerations of destinations.
}  // namespace

// Checks the kind before the general reader sees the value, since that reader would word the
// refusal differently. The string "manual" passes on to the enumeration table, while a null or a
// number ends here with an error that names DiskImageMountPolicy and carries position 0, 0.
engine_error::Result<DiskImageMountPolicy> mount_policy_from_value(const json::Value& v) {
  if (v.kind != json::Value::Kind::string && v.kind != json::Value::Kind::object) {
    return engine_error::EngineError::json(engine_error::JsonError{
        util::fmt("invalid type: {}, expected enum DiskImageMountPolicy", json::describe_value(v)),
        0, 0});
  }
  // A string or map is only a candidate at this point: whether it names a known policy is decided
  // by the enumeration's declaration, and that error is returned as it is.
  return read_from_value<DiskImageMountPolicy>(v);
}

namespace {

// Routes the member of a disk image record through mount_policy_from_value, so that a wrong value
// is refused with the same text whether it is nested in a record or read by its own entry.
struct MountPolicyCodec {
  static bool read(json::Reader& r, DiskImageMountPolicy& out) {
    json::Value v;
    // The value is taken from the reader as a tree first, because mount_policy_from_value decides
    // by the kind of a complete value and not by the reader's next characters.
    if (!json::read_value(r, v)) return false;
    auto policy = mount_policy_from_value(v);
    // Dereferencing json_error() relies on mount_policy_from_value building its failures with
    // EngineError::json, as both of its error paths do. A new kind of error there would need
    // handling here. The inner error has no real position, hence the unpositioned failure.
    if (!policy.ok()) return r.fail_unpositioned(policy.error().json_error()->description);
    out = *policy;
    return true;
  }
  static void write(json::Writer& w, DiskImageMountPolicy v) { w.string(mount_policy_name(v)); }
};

}  // namespace

// The pointer argument serves only to pick the overload for a type; it has no name and is never
// read, so callers may pass null. The other json_record_def and json_enum_def functions work the
// same way.
const json::RecordDef<DestinationImmutability>& json_record_def(const DestinationImmutability*) {
  using I = DestinationImmutability;
  // Built once on the first call, which the language makes safe between threads, and kept until
  // the program ends, so the returned reference stays valid. The order of the fields is part of
  // the format: an array is read by position, so a field inserted in the middle shifts the meaning
  // of those after it.
  static const json::RecordDef<I> def{"DestinationImmutability", Strictness::lenient, {
      field<&I::enabled>("enabled", k_maybe, k_omit),
      field<&I::verified>("verified", k_maybe, k_omit),
      field<&I::mode>("mode", k_maybe, k_omit),
      field<&I::retention_mode>("retention_mode", k_maybe, k_omit),
      field<&I::enforcement>("enforcement", k_maybe, k_omit),
      field<&I::proof_provider>("proof_provider", k_maybe, k_omit),
      field<&I::proof_status>("proof_status", k_maybe, k_omit),
      field<&I::evidence_id>("evidence_id", k_maybe, k_omit),
      field<&I::proof_completed_at>("proof_completed_at", k_maybe, k_omit),
      field<&I::retain_until>("retain_until", k_maybe, k_omit),
      field<&I::latest_restore_read_at>("latest_restore_read_at", k_maybe, k_omit),
      field<&I::warnings>("warnings", k_defaulted),
      field<&I::blockers>("blockers", k_defaulted),
  }};
  return def;
}

const json::RecordDef<CloudDestination>& json_record_def(const CloudDestination*) {
  using C = CloudDestination;
  // The members immutability and network_policy are records themselves, read and written by their
  // own declarations. The one for the network policy belongs to the plan records, so a change
  // there also changes what a cloud destination accepts.
  static const json::RecordDef<C> def{"CloudDestination", Strictness::lenient, {
      field<&C::provider>("provider", k_required),
      field<&C::endpoint>("endpoint", k_required),
      field<&C::region>("region", k_required),
      field<&C::bucket>("bucket", k_required),
      field<&C::bucket_id>("bucket_id", k_maybe, k_omit),
      field<&C::prefix>("prefix", k_defaulted),
      field<&C::storage_class>("storage_class", k_maybe, k_omit),
      field<&C::credentials_ref>("credentials_ref", k_required),
      field<&C::immutability>("immutability", k_maybe, k_omit),
      field<&C::network_policy>("network_policy", k_maybe, k_omit),
  }};
  return def;
}

const json::RecordDef<ConsumerCloudDestination>& json_record_def(const ConsumerCloudDestination*) {
  using C = ConsumerCloudDestination;
  // The provider is required although the struct starts at webdav, so a record that leaves it out
  // is refused and not taken for webdav. The endpoint may be missing here, unlike in
  // CloudDestination.
  static const json::RecordDef<C> def{"ConsumerCloudDestination", Strictness::lenient, {
      field<&C::provider>("provider", k_required),
      field<&C::endpoint>("endpoint", k_maybe, k_omit),
      field<&C::root>("root", k_defaulted),
      field<&C::credentials_ref>("credentials_ref", k_required),
      field<&C::display_name>("display_name", k_maybe, k_omit),
      field<&C::network_policy>("network_policy", k_maybe, k_omit),
  }};
  return def;
}

const json::RecordDef<NetworkShareConnectionPolicy>& json_record_def(
    const NetworkShareConnectionPolicy*) {
  using P = NetworkShareConnectionPolicy;
  // The table names no default values. They stand in the struct's initializers:
  // reconnect_before_use and fail_closed_on_missing_mount start true, allow_guest starts false.
  static const json::RecordDef<P> def{"NetworkShareConnectionPolicy", Strictness::lenient, {
      field<&P::reconnect_before_use>("reconnect_before_use", k_defaulted),
      field<&P::fail_closed_on_missing_mount>("fail_closed_on_missing_mount", k_defaulted),
      field<&P::allow_guest>("allow_guest", k_defaulted),
      field<&P::preferred_mount_root>("preferred_mount_root", k_maybe, k_omit),
  }};
  return def;
}

const json::RecordDef<NetworkShareBehaviorProfile>& json_record_def(
    const NetworkShareBehaviorProfile*) {
  using B = NetworkShareBehaviorProfile;
  // Each measurement is optional so that one never taken stays distinct from a measured 0 or
  // false. Filling in zeros for missing figures would lose that difference when the record is
  // written again.
  static const json::RecordDef<B> def{"NetworkShareBehaviorProfile", Strictness::lenient, {
      field<&B::atomic_rename>("atomic_rename", k_maybe, k_omit),
      field<&B::atomic_rename_latency_ms>("atomic_rename_latency_ms", k_maybe, k_omit),
      field<&B::case_sensitive>("case_sensitive", k_maybe, k_omit),
      field<&B::free_space_available>("free_space_available", k_maybe, k_omit),
      field<&B::sparse_file_supported>("sparse_file_supported", k_maybe, k_omit),
      field<&B::small_probe_bytes>("small_probe_bytes", k_maybe, k_omit),
      field<&B::large_probe_bytes>("large_probe_bytes", k_maybe, k_omit),
      field<&B::range_read_probe_bytes>("range_read_probe_bytes", k_maybe, k_omit),
      field<&B::measured_write_bytes_per_second>("measured_write_bytes_per_second", k_maybe, k_omit),
      field<&B::measured_read_bytes_per_second>("measured_read_bytes_per_second", k_maybe, k_omit),
      field<&B::measured_large_write_bytes_per_second>("measured_large_write_bytes_per_second",
                                                       k_maybe, k_omit),
      field<&B::measured_range_read_bytes_per_second>("measured_range_read_bytes_per_second",
                                                      k_maybe, k_omit),
      field<&B::directory_list_latency_ms>("directory_list_latency_ms", k_maybe, k_omit),
      field<&B::smb_version>("smb_version", k_maybe, k_omit),
      field<&B::smb_signing_enabled>("smb_signing_enabled", k_maybe, k_omit),
      field<&B::smb_encryption_enabled>("smb_encryption_enabled", k_maybe, k_omit),
      field<&B::smb_multichannel_supported>("smb_multichannel_supported", k_maybe, k_omit),
      field<&B::smb_session_reconnect_count>("smb_session_reconnect_count", k_maybe, k_omit),
      field<&B::warnings>("warnings", k_defaulted),
  }};
  return def;
}

const json::RecordDef<NetworkShareDestination>& json_record_def(const NetworkShareDestination*) {
  using N = NetworkShareDestination;
  // The url names its codec explicitly; without it the field would be read and written as a plain
  // string, with any credentials in it. The connection policy is a plain member, so a share always
  // has one, even when the key is missing.
  static const json::RecordDef<N> def{"NetworkShareDestination", Strictness::lenient, {
      field<&N::protocol>("protocol", k_required),
      field<&N::url, RedactedUrlCodec>("url", k_required),
      field<&N::display_name>("display_name", k_maybe, k_omit),
      field<&N::mount_path>("mount_path", k_maybe, k_omit),
      field<&N::resolved_path>("resolved_path", k_maybe, k_omit),
      field<&N::credentials_ref>("credentials_ref", k_maybe, k_omit),
      field<&N::connection_policy>("connection_policy", k_defaulted),
      field<&N::behavior_profile>("behavior_profile", k_maybe, k_omit),
  }};
  return def;
}

const json::RecordDef<RemoteSshDestination>& json_record_def(const RemoteSshDestination*) {
  using S = RemoteSshDestination;
  // Only the endpoint must be given. A record holding nothing else reads as profile sftp with the
  // known hosts strategy strict, an empty root and no user or key path.
  static const json::RecordDef<S> def{"RemoteSshDestination", Strictness::lenient, {
      field<&S::profile>("profile", k_defaulted),
      field<&S::endpoint>("endpoint", k_required),
      field<&S::user>("user", k_maybe, k_omit),
      field<&S::root>("root", k_defaulted),
      field<&S::key_path>("key_path", k_maybe, k_omit),
      field<&S::known_hosts_strategy>("known_hosts_strategy", k_defaulted),
      field<&S::display_name>("display_name", k_maybe, k_omit),
      field<&S::network_policy>("network_policy", k_maybe, k_omit),
  }};
  return def;
}

const json::RecordDef<DiskImageDestination>& json_record_def(const DiskImageDestination*) {
  using D = DiskImageDestination;
  // A lambda builds the table because the mount_policy field must be altered before it goes in,
  // and the finished definition is const.
  static const json::RecordDef<D> def = [] {
    // An enumeration has no empty state, so k_omit needs the test set below to know when to leave
    // the key out. With manual the key is not written, and reading that record gives manual again
    // through k_defaulted; attach_before_use is written as its word. Changing the default means
    // changing the struct's initializer and this test together.
    auto policy = field<&D::mount_policy, MountPolicyCodec>("mount_policy", k_defaulted, k_omit);
    // The default policy is left out of the written record.
    policy.absent = [](const D& d) { return d.mount_policy == DiskImageMountPolicy::manual; };
    // The altered field stands last, matching its place in the struct and so its sixth position in
    // the array form.
    return json::RecordDef<D>{"DiskImageDestination", Strictness::lenient, {
        field<&D::image_path>("image_path", k_required),
        field<&D::mount_path>("mount_path", k_maybe, k_omit),
        field<&D::volume_name>("volume_name", k_maybe, k_omit),
        field<&D::display_name>("display_name", k_maybe, k_omit),
        field<&D::filesystem_id>("filesystem_id", k_maybe, k_omit),
        policy,
    }};
  }();
  return def;
}

const json::RecordDef<LocalDestination>& json_record_def(const LocalDestination*) {
  using L = LocalDestination;
  // This record has no entry of its own among the from-value functions at the end; read_from_value
  // can still be used with it directly.
  static const json::RecordDef<L> def{"LocalDestination", Strictness::lenient, {
      field<&L::path>("path", k_required),
      field<&L::filesystem_id>("filesystem_id", k_maybe, k_omit),
  }};
  return def;
}

// ---------------------------------------------------------------- enumerations

const json::EnumDef<ConsumerCloudProvider>& json_enum_def(const ConsumerCloudProvider*) {
  using P = ConsumerCloudProvider;
  // The first list leads from word to value and the second from value to word. A new enumerator
  // needs a pair in both, with the same word, or a written record could not be read back.
  static const json::EnumDef<P> def{
      "ConsumerCloudProvider",
      {{"webdav", P::webdav}, {"gdrive", P::gdrive}, {"dropbox", P::dropbox},
       {"onedrive", P::onedrive}, {"box", P::box}, {"pcloud", P::pcloud}},
      {{P::webdav, "webdav"}, {P::gdrive, "gdrive"}, {P::dropbox, "dropbox"},
       {P::onedrive, "onedrive"}, {P::box, "box"}, {P::pcloud, "pcloud"}}};
  return def;
}

const json::EnumDef<NetworkShareProtocol>& json_enum_def(const NetworkShareProtocol*) {
  using P = NetworkShareProtocol;
  static const json::EnumDef<P> def{"NetworkShareProtocol", {{"smb", P::smb}}, {{P::smb, "smb"}}};
  return def;
}

const json::EnumDef<RemoteSshProfile>& json_enum_def(const RemoteSshProfile*) {
  using P = RemoteSshProfile;
  static const json::EnumDef<P> def{"RemoteSshProfile",
                                    {{"sftp", P::sftp}, {"remote_mac", P::remote_mac}},
                                    {{P::sftp, "sftp"}, {P::remote_mac, "remote_mac"}}};
  return def;
}

const json::EnumDef<RemoteSshKnownHostsStrategy>& json_enum_def(
    const RemoteSshKnownHostsStrategy*) {
  using S = RemoteSshKnownHostsStrategy;
  static const json::EnumDef<S> def{
      "RemoteSshKnownHostsStrategy",
      {{"strict", S::strict}, {"accept", S::accept}, {"add", S::add}},
      {{S::strict, "strict"}, {S::accept, "accept"}, {S::add, "add"}}};
  return def;
}

const json::EnumDef<DiskImageMountPolicy>& json_enum_def(const DiskImageMountPolicy*) {
  using P = DiskImageMountPolicy;
  // MountPolicyCodec writes these words through mount_policy_name, and mount_policy_from_value
  // looks them up again, so they are part of the stored format.
  static const json::EnumDef<P> def{
      "DiskImageMountPolicy",
      {{"manual", P::manual},
       {"attach_before_use", P::attach_before_use},
       {"attach_before_use_and_detach_after_scheduled_run",
        P::attach_before_use_and_detach_after_scheduled_run}},
      {{P::manual, "manual"},
       {P::attach_before_use, "attach_before_use"},
       {P::attach_before_use_and_detach_after_scheduled_run,
        "attach_before_use_and_detach_after_scheduled_run"}}};
  return def;
}

std::string_view consumer_cloud_provider_name(ConsumerCloudProvider p) {
  // The null pointer only selects the overload of json_enum_def and is never dereferenced. Taking
  // the name from the table keeps it equal to the word used in JSON.
  return json_enum_def(static_cast<const ConsumerCloudProvider*>(nullptr)).word(p);
}
std::string_view ssh_profile_name(RemoteSshProfile p) {
  return json_enum_def(static_cast<const RemoteSshProfile*>(nullptr)).word(p);
}
std::string_view known_hosts_strategy_name(RemoteSshKnownHostsStrategy s) {
  return json_enum_def(static_cast<const RemoteSshKnownHostsStrategy*>(nullptr)).word(s);
}
std::string_view network_policy_action_name(NetworkPolicyAction a) {
  // No overload for this enumeration is declared in this namespace; it is found through the
  // argument's type, in the plan records that own the enumeration.
  return json_enum_def(static_cast<const NetworkPolicyAction*>(nullptr)).word(a);
}
std::string_view mount_policy_name(DiskImageMountPolicy p) {
  return json_enum_def(static_cast<const DiskImageMountPolicy*>(nullptr)).word(p);
}

// ---------------------------------------------------------------- writers of nested records

void write_network_policy(json::Writer& w, const BackupNetworkPolicy& policy) {
  // Goes through the same codec that serves the policy as a member of a destination, so the plan
  // records that call this writer produce the same form. The three writers below do likewise for
  // their records.
  json::Codec<BackupNetworkPolicy>::write(w, policy);
}
void write_immutability(json::Writer& w, const DestinationImmutability& immutability) {
  json::Codec<DestinationImmutability>::write(w, immutability);
}
void write_connection_policy(json::Writer& w, const NetworkShareConnectionPolicy& policy) {
  json::Codec<NetworkShareConnectionPolicy>::write(w, policy);
}
void write_behavior_profile(json::Writer& w, const NetworkShareBehaviorProfile& profile) {
  json::Codec<NetworkShareBehaviorProfile>::write(w, profile);
}

}  // namespace qs::destination_kind

namespace qs::destination_kind::destination_records {

using destination_kind::read_from_value;

engine_error::Result<CloudDestination> deserialize_cloud_destination_value(const json::Value& v) {
  // The tree is left untouched: read_from_value writes it out as text and parses that text by the
  // record's declaration.
  return read_from_value<CloudDestination>(v);
}
engine_error::Result<ConsumerCloudDestination> deserialize_consumer_cloud_destination_value(
    const json::Value& v) {
  return read_from_value<ConsumerCloudDestination>(v);
}
engine_error::Result<NetworkShareDestination> deserialize_network_share_destination_value(
    const json::Value& v) {
  // The record comes back with its url redacted by RedactedUrlCodec, but the tree passed in keeps
  // the url as it was given.
  return read_from_value<NetworkShareDestination>(v);
}
engine_error::Result<RemoteSshDestination> deserialize_remote_ssh_destination_value(
    const json::Value& v) {
  return read_from_value<RemoteSshDestination>(v);
}
engine_error::Result<DiskImageDestination> deserialize_disk_image_destination_value(
    const json::Value& v) {
  // The mount_policy member is turned into a tree and back into text a second time on the way, as
  // MountPolicyCodec calls read_from_value from within this read.
  return read_from_value<DiskImageDestination>(v);
}
engine_error::Result<BackupNetworkPolicy> deserialize_network_policy_value(const json::Value& v) {
  return read_from_value<BackupNetworkPolicy>(v);
}
engine_error::Result<NetworkShareConnectionPolicy> deserialize_connection_policy_value(
    const json::Value& v) {
  return read_from_value<NetworkShareConnectionPolicy>(v);
}
engine_error::Result<NetworkShareBehaviorProfile> deserialize_behavior_profile_value(
    const json::Value& v) {
  return read_from_value<NetworkShareBehaviorProfile>(v);
}
engine_error::Result<DestinationImmutability> deserialize_immutability_value(const json::Value& v) {
  return read_from_value<DestinationImmutability>(v);
}
engine_error::Result<NetworkPolicyAction> deserialize_network_policy_action_value(
    const json::Value& v) {
  return read_from_value<NetworkPolicyAction>(v);
}
engine_error::Result<std::optional<BackupNetworkPolicy>> deserialize_option_network_policy_value(
    const json::Value& v) {
  // An empty optional here is a success, so callers have two things to check: whether the result
  // is ok, and then whether it holds a policy.
  if (v.kind == json::Value::Kind::null) return std::optional<BackupNetworkPolicy>();
  return read_from_value<std::optional<BackupNetworkPolicy>>(v);
}
engine_error::Result<std::optional<NetworkShareBehaviorProfile>>
deserialize_option_behavior_profile_value(const json::Value& v) {
  if (v.kind == json::Value::Kind::null) return std::optional<NetworkShareBehaviorProfile>();
  return read_from_value<std::optional<NetworkShareBehaviorProfile>>(v);
}
engine_error::Result<std::unique_ptr<DestinationImmutability>> deserialize_boxed_immutability_value(
    const json::Value& v) {
  // QS_TRY returns the error to the caller at once, so the allocation below happens only for a
  // record that was read. Null gets no special treatment here, unlike in the two option entries
  // above; it goes to the record reader like any other value.
  DestinationImmutability im = QS_TRY(read_from_value<DestinationImmutability>(v));
  // A successful result therefore always holds a non-null pointer, owned by the caller.
  return std::make_unique<DestinationImmutability>(std::move(im));
}
engine_error::Result<ConsumerCloudProvider> deserialize_consumer_cloud_provider_value(
    const json::Value& v) {
  return read_from_value<ConsumerCloudProvider>(v);
}
engine_error::Result<NetworkShareProtocol> deserialize_network_share_protocol_value(
    const json::Value& v) {
  return read_from_value<NetworkShareProtocol>(v);
}
engine_error::Result<DiskImageMountPolicy> deserialize_disk_image_mount_policy_value(
    const json::Value& v) {
  // Does not call read_from_value directly like its neighbours, since that would skip the kind
  // check and lose the refusal that names the enumeration.
  return destination_kind::mount_policy_from_value(v);
}

}  // namespace qs::destination_kind::destination_records
