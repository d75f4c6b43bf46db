// The JSON declarations of the destination records and the one step that reads a record from a
// parsed value tree. Internal to the destinations module and its neighbours. The network
// policy's declaration is the plan records' own (records/plan/plan_policies.h).
#pragma once

#include <string>

#include "destination_kind/destination.h"
#include "json/record.h"

namespace qs::destination_kind {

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

}  // namespace qs::destination_kind
