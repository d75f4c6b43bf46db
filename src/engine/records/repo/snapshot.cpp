/*
 * Maps snapshot manifests and their sidecars to records through field tables, and reads manifests
 * either whole or entry by entry. The three manifest readers share one path: a json::Reader over
 * bytes or a stream goes to read_streamed, which fills the head fields in place and passes each
 * finished entry to a sink. The reader that returns a whole Snapshot is that same path with a sink
 * that collects the entries. Because streaming uses a second table for the manifest, that table
 * and the Snapshot table have to be changed together.
 */
#include "records/repo/snapshot.h"

namespace qs::records::repo_records {

using json::field;
using json::Presence;
using json::Strictness;
using json::WhenAbsent;

// The first list holds the spellings accepted on reading, the second the one word written for each
// value. "Dir" and "dir" both read as EntryKind::Dir, which is written as "dir", so a document
// that is read and written again may change its spelling.
const json::EnumDef<EntryKind>& json_enum_def(const EntryKind*) {
  static const json::EnumDef<EntryKind> def{
      "EntryKind",
      {{"File", EntryKind::File}, {"file", EntryKind::File}, {"Dir", EntryKind::Dir},
       {"dir", EntryKind::Dir}, {"Symlink", EntryKind::Symlink}, {"symlink", EntryKind::Symlink}},
      {{EntryKind::File, "file"}, {EntryKind::Dir, "dir"}, {EntryKind::Symlink, "symlink"}}};
  return def;
}

// Only the lower-case words are listed here, unlike EntryKind, which also takes capitalised ones.
const json::EnumDef<BackupKind>& json_enum_def(const BackupKind*) {
  static const json::EnumDef<BackupKind> def{
      "BackupKind",
      {{"full", BackupKind::Full}, {"differential", BackupKind::Differential},
       {"incremental", BackupKind::Incremental}},
      {{BackupKind::Full, "full"}, {BackupKind::Differential, "differential"},
       {BackupKind::Incremental, "incremental"}}};
  return def;
}

// The address of the argument serves only to pick the right json_enum_def overload; the word comes
// from that table's second list.
std::string_view entry_kind_word(EntryKind kind) { return json_enum_def(&kind).word(kind); }
std::string_view backup_kind_word(BackupKind kind) { return json_enum_def(&kind).word(kind); }

const json::RecordDef<ChunkRef>& json_record_def(const ChunkRef*) {
  static const json::RecordDef<ChunkRef> def{"ChunkRef", Strictness::lenient, {
      field<&ChunkRef::hash>("hash", Presence::required),
      field<&ChunkRef::len>("len", Presence::required),
  }};
  return def;
}

const json::RecordDef<CloudPlaceholderEntry>& json_record_def(const CloudPlaceholderEntry*) {
  static const json::RecordDef<CloudPlaceholderEntry> def{
      "CloudPlaceholderEntry", Strictness::lenient, {
          field<&CloudPlaceholderEntry::path>("path", Presence::required),
          field<&CloudPlaceholderEntry::provider>("provider", Presence::required),
          field<&CloudPlaceholderEntry::reason>("reason", Presence::required),
      }};
  return def;
}

// The order of the fields matters as well as their keys, since a record may also be written as an
// array and is then read by position.
const json::RecordDef<ManifestEntry>& json_record_def(const ManifestEntry*) {
  static const json::RecordDef<ManifestEntry> def{"ManifestEntry", Strictness::lenient, {
      field<&ManifestEntry::source_root_id>("source_root_id", Presence::defaulted_optional),
      field<&ManifestEntry::source_root_label>("source_root_label", Presence::defaulted_optional),
      field<&ManifestEntry::source_root_path>("source_root_path", Presence::defaulted_optional),
      field<&ManifestEntry::path>("path", Presence::required),
      field<&ManifestEntry::file_type>("file_type", Presence::required),
      field<&ManifestEntry::size>("size", Presence::required),
      field<&ManifestEntry::mtime>("mtime", Presence::required),
      field<&ManifestEntry::created_at>("created_at", Presence::optional),
      field<&ManifestEntry::mode>("mode", Presence::required),
      // Only the keyed form may leave the hash out.
      field<&ManifestEntry::hash>("hash", Presence::optional),
      field<&ManifestEntry::ntfs_security_descriptor>("ntfs_security_descriptor",
                                                      Presence::defaulted_optional),
      field<&ManifestEntry::cloud_placeholder>("cloud_placeholder", Presence::defaulted_optional),
      field<&ManifestEntry::chunks>("chunks", Presence::defaulted_optional),
  }};
  return def;
}

// Reading a manifest goes through streamed_snapshot_def instead, so a field added, moved or given
// another presence here needs the same change there.
const json::RecordDef<Snapshot>& json_record_def(const Snapshot*) {
  static const json::RecordDef<Snapshot> def{"Snapshot", Strictness::lenient, {
      field<&Snapshot::id>("id", Presence::required),
      field<&Snapshot::timestamp>("timestamp", Presence::required),
      field<&Snapshot::source_path>("source_path", Presence::required),
      field<&Snapshot::definition_id>("definition_id", Presence::defaulted_optional),
      field<&Snapshot::definition_name>("definition_name", Presence::defaulted_optional),
      field<&Snapshot::backup_kind>("backup_kind", Presence::defaulted),
      field<&Snapshot::backup_set_id>("backup_set_id", Presence::defaulted_optional),
      field<&Snapshot::parent_snapshot_id>("parent_snapshot_id", Presence::defaulted_optional),
      field<&Snapshot::base_full_snapshot_id>("base_full_snapshot_id",
                                              Presence::defaulted_optional),
      field<&Snapshot::entries>("entries", Presence::required),
  }};
  return def;
}

const json::RecordDef<SnapshotMeta>& json_record_def(const SnapshotMeta*) {
  // Printed results leave absent identities out.
  static const json::RecordDef<SnapshotMeta> def{"SnapshotMeta", Strictness::lenient, {
      field<&SnapshotMeta::id>("id", Presence::required),
      field<&SnapshotMeta::timestamp>("timestamp", Presence::required),
      field<&SnapshotMeta::source_path>("source_path", Presence::required),
      field<&SnapshotMeta::definition_id>("definition_id", Presence::defaulted_optional,
                                          WhenAbsent::omit),
      field<&SnapshotMeta::definition_name>("definition_name", Presence::defaulted_optional,
                                            WhenAbsent::omit),
      field<&SnapshotMeta::backup_kind>("backup_kind", Presence::defaulted),
      field<&SnapshotMeta::backup_set_id>("backup_set_id", Presence::defaulted_optional,
                                          WhenAbsent::omit),
      field<&SnapshotMeta::parent_snapshot_id>("parent_snapshot_id", Presence::defaulted_optional,
                                               WhenAbsent::omit),
      field<&SnapshotMeta::base_full_snapshot_id>("base_full_snapshot_id",
                                                  Presence::defaulted_optional, WhenAbsent::omit),
      field<&SnapshotMeta::file_count>("file_count", Presence::required),
      field<&SnapshotMeta::total_bytes>("total_bytes", Presence::required),
  }};
  return def;
}

namespace {

// The manifest read with its entries handed to a sink instead of stored: the same keys, order,
// presence rules and name as the Snapshot record, so every message and position is the same.
struct StreamedSnapshot {
  // Both pointers are borrowed from the arguments of read_streamed and must be set before the
  // table below is used, since its readers dereference them without a check.
  Snapshot* head = nullptr;
  const ManifestEntrySink* on_entry = nullptr;
};

// Builds a field whose value lands in the Snapshot behind head rather than in StreamedSnapshot
// itself. Member is a template argument, so the lambda captures nothing, and T, the member's own
// type, selects the same codec family that an ordinary field of that type uses. Only the key, the
// presence and the reader are filled in, which is what reading needs.
template <auto Member>
json::FieldDef<StreamedSnapshot> head_field(std::string_view key, Presence presence) {
  using T = typename json::detail::member_traits<decltype(Member)>::type;
  json::FieldDef<StreamedSnapshot> f;
  f.key = key;
  f.presence = presence;
  f.read = [](json::Reader& r, StreamedSnapshot& s) -> bool { return json::Codec<T>::read(r, s.head->*Member); };
  return f;
}

// As the record reader reads a record, into a value the caller has just made (the record
// reader's own fresh copy would move every entry once more).
template <class R>
bool read_in_place(json::Reader& r, R& fresh, const json::RecordDef<R>& def) {
  // The first character after white space decides the form: an object is read by key, an array by
  // position. End of input and any other value are told apart, so that a cut-off document is not
  // reported as one of the wrong type.
  int c = r.skip_ws();
  if (c < 0) return r.fail_at_peek(std::string(json::msg::eof_value));
  if (c != '{' && c != '[') return r.fail_invalid_type(def.type_name);
  return c == '{' ? json::read_record_keyed(r, fresh, def) : json::read_record_positional(r, fresh, def);
}

// The entries list, read as the list codec reads it, one element at a time.
bool read_entries(json::Reader& r, StreamedSnapshot& s) {
  // The sink runs inside the parse, so the time it takes is part of reading, and entries arrive
  // before the rest of the document has been checked.
  return json::read_list_value(r, [&] {
    return json::for_each_element(r, [&] {
      // A new entry for each element keeps optional fields of one from showing up in the next, and
      // lets the sink move from it. The sink sees an entry only once it is complete: if the third
      // of three is malformed, the sink has run twice when the read stops.
      ManifestEntry entry;
      if (!read_in_place(r, entry, json::Codec<ManifestEntry>::def())) return false;
      (*s.on_entry)(entry);
      return true;
    });
  });
}

const json::RecordDef<StreamedSnapshot>& streamed_snapshot_def() {
  // Built once, on the first call. The entries field is made by hand because its reader feeds the
  // sink, where the other fields use head_field. The name given is "Snapshot" and not the struct's
  // own, since it goes into the error for a value of the wrong type.
  static const json::RecordDef<StreamedSnapshot> def = [] {
    json::FieldDef<StreamedSnapshot> entries;
    entries.key = "entries";
    entries.presence = Presence::required;
    entries.read = read_entries;
    return json::RecordDef<StreamedSnapshot>{"Snapshot", Strictness::lenient, {
        head_field<&Snapshot::id>("id", Presence::required),
        head_field<&Snapshot::timestamp>("timestamp", Presence::required),
        head_field<&Snapshot::source_path>("source_path", Presence::required),
        head_field<&Snapshot::definition_id>("definition_id", Presence::defaulted_optional),
        head_field<&Snapshot::definition_name>("definition_name", Presence::defaulted_optional),
        head_field<&Snapshot::backup_kind>("backup_kind", Presence::defaulted),
        head_field<&Snapshot::backup_set_id>("backup_set_id", Presence::defaulted_optional),
        head_field<&Snapshot::parent_snapshot_id>("parent_snapshot_id", Presence::defaulted_optional),
        head_field<&Snapshot::base_full_snapshot_id>("base_full_snapshot_id", Presence::defaulted_optional),
        entries,
    }};
  }();
  return def;
}

engine_error::Result<void> read_streamed(json::Reader& r, Snapshot& head, const ManifestEntrySink& on_entry) {
  // Clears whatever the caller's head held, so a field missing from this document cannot keep a
  // value from an earlier one.
  head = Snapshot{};
  StreamedSnapshot target{&head, &on_entry};
  const auto& def = streamed_snapshot_def();
  // The end of the document is checked only after the record was read, so the first fault is the
  // one reported. Content after the manifest is a failure too, and by then every entry has already
  // gone to the sink. On failure the head is emptied again, so no half-filled one is left behind.
  if (!read_in_place(r, target, def) || !r.end_document()) {
    head = Snapshot{};
    return r.take_error();
  }
  return engine_error::success();
}

}  // namespace

engine_error::Result<void> parse_snapshot_json(std::string_view bytes, Snapshot& head,
                                               const ManifestEntrySink& on_entry) {
  json::Reader r(bytes);
  return read_streamed(r, head, on_entry);
}

// The stream is borrowed and must stay open until this returns; refill_size is handed to the
// reader unchanged.
engine_error::Result<void> parse_snapshot_json(json::InputStream& stream, Snapshot& head,
                                               const ManifestEntrySink& on_entry, size_t refill_size) {
  json::Reader r(stream, refill_size);
  return read_streamed(r, head, on_entry);
}

engine_error::Result<Snapshot> parse_snapshot_json(std::string_view bytes) {
  Snapshot snapshot;
  std::vector<ManifestEntry> entries;
  // The entries gather in a separate vector, because the streaming reader leaves head.entries
  // empty, and are attached only once the whole document has been accepted. Moving them is
  // allowed, as each is a local of the read loop.
  QS_CHECK(parse_snapshot_json(bytes, snapshot, [&](ManifestEntry& e) { entries.push_back(std::move(e)); }));
  snapshot.entries = std::move(entries);
  return snapshot;
}

engine_error::Result<SnapshotMeta> parse_snapshot_meta_json(std::string_view bytes) {
  // A sidecar holds totals instead of an entry list, so the ordinary document parser is enough.
  return json::parse_document<SnapshotMeta>(bytes);
}

}  // namespace qs::records::repo_records
