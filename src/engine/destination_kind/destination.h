// Backup destinations: where a backup plan writes. A `Destination` is one of six kinds (a local
// or mounted folder, a cloud bucket, a consumer cloud service, a network share, a host reached
// over SSH, a disk image); each kind carries its own record (destination_records.h). Destinations
// are stored inside the application settings and the backup plans, as an object whose member
// "kind" names the kind with the kind's fields beside it, or, for a local folder, as a bare path
// string.
//
// Reading goes through an in-memory value tree: a repeated key resolves to its last occurrence,
// members are visited in the byte order of their names, and every destination record skips keys
// it does not know. The url of a network share is held only in redacted form: the reader redacts
// it, and the writer redacts it again, so no credential a document carried survives a read.
//
// All records are plain values; every function here is pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "destination_kind/destination_records.h"
#include "engine_error/result.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "time/rfc3339.h"

namespace qs::destination_kind {

// ---------------------------------------------------------------- destination

// The six kinds, in declaration order.
using DestinationValue = std::variant<LocalDestination, CloudDestination, ConsumerCloudDestination,
                                      NetworkShareDestination, RemoteSshDestination,
                                      DiskImageDestination>;

struct Destination {
  DestinationValue value;

  bool operator==(const Destination&) const = default;
};

// A local folder by its path, without a filesystem id.
Destination local_destination(std::string path);

// "local", "cloud", "consumer_cloud", "network_share", "remote_ssh" or "disk_image".
std::string_view kind_name(const Destination& d);

// Reads one destination at the reader's position (a member value or list element inside a
// larger document): a bare string is a local folder, an object is read as the kind its "kind"
// names. A failure is recorded in the reader (its position settled by the enclosing record).
bool read_destination(json::Reader& r, Destination& out);
// The same, as the element reader of a list of destinations.
engine_error::Result<Destination> deserialize_destination(json::Reader& r);
// An optional destination: null gives none, anything else is read by deserialize_destination.
engine_error::Result<std::optional<Destination>> deserialize_option_destination(json::Reader& r);
// A whole document holding one destination (nothing but white space may follow it).
engine_error::Result<Destination> parse_destination(std::string_view bytes);

// Writes the destination as one object, "kind" first, into a compact or pretty writer.
void serialize_destination(json::Writer& w, const Destination& d);
std::string to_json(const Destination& d, json::Layout layout = json::Layout::compact);

// One line for people: the user's name for the destination where there is one, else a URL-like
// text of its fields; a network share's url only in redacted form.
std::string describe_destination(const Destination& d);

// Whether the proof holds at `now`: an accepted or verified-with-evidence proof whose
// "retain_until" (RFC 3339 with an offset) lies strictly after `now`. Never fails.
bool is_immutability_in_force(const DestinationImmutability& immutability,
                              time::rfc3339::Instant now);

}  // namespace qs::destination_kind

// Destinations as field values of other records: a plan's optional primary destination (null
// gives none) and its list of replica destinations. The record layer's codec is specialised by
// its qualified name, so that this module opens no namespace but its own.
template <>
struct qs::json::Codec<qs::destination_kind::Destination> {
  static bool read(Reader& r, destination_kind::Destination& out) {
    return destination_kind::read_destination(r, out);
  }
  static void write(Writer& w, const destination_kind::Destination& v) {
    destination_kind::serialize_destination(w, v);
  }
};
