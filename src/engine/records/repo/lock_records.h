// The lock owner records: LockInfo (the owner record of a local lock file) and LeaseInfo (the
// content of a remote lock marker), both lenient, their readers, and their stored form: pretty
// JSON with a two-space indent, every field written in declaration order, no line feed after
// the closing brace. Plain values; the functions keep no state and are safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "json/record.h"

namespace qs::records::repo_records {

struct LockInfo {
  uint32_t pid = 0;
  std::string host;
  std::string operation;
  std::string mode;     // "shared", "writer" or "exclusive" when this system writes it
  std::string created;  // RFC 3339 UTC text, as written

  bool operator==(const LockInfo&) const = default;
};

struct LeaseInfo {
  std::string owner;
  std::string host;
  uint32_t pid = 0;
  std::string operation;
  std::string mode;
  uint64_t acquired_epoch = 0;
  bool released = false;

  bool operator==(const LeaseInfo&) const = default;
};

const json::RecordDef<LockInfo>& json_record_def(const LockInfo*);
const json::RecordDef<LeaseInfo>& json_record_def(const LeaseInfo*);

engine_error::Result<LockInfo> parse_lock_info_json(std::string_view bytes);
engine_error::Result<LeaseInfo> parse_lease_info_json(std::string_view bytes);

// The stored form of an owner record (the bytes a lock file holds).
std::string encode_lock_info(const LockInfo& info);

}  // namespace qs::records::repo_records

namespace qs::records {

// Writes the seven fields of a LeaseInfo as one object into the writer.
void serialize_lease_info(json::Writer& w, const repo_records::LeaseInfo& lease);
// The stored form of a lease marker; a writer failure would be a Json engine error.
engine_error::Result<std::string> encode_lease_info(const repo_records::LeaseInfo& lease);

}  // namespace qs::records
