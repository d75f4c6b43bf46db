// Repositories for the verification tests: a RepoWriter plus snapshots whose chunked files are
// made of named blob contents (whole-file digest and sizes computed), loose objects written the
// way the object store names them, and a reader opened on the folder (keys handed over directly
// so no key derivation runs). Test-only code.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "records/repo/snapshot.h"
#include "restore_reader/restore_reader.h"
#include "support/repo_writer.h"

namespace qs::test {

// A chunked file whose chunks are these contents, in order.
records::repo_records::ManifestEntry chunked_file(std::string path,
                                                  const std::vector<std::string>& chunks);
// A file stored as one loose object of this content.
records::repo_records::ManifestEntry whole_file(std::string path, std::string_view content);

// Writes snapshots/<id>.json (sealed when the writer is encrypted).
void add_snapshot(RepoWriter& writer, std::string_view id,
                  const std::vector<records::repo_records::ManifestEntry>& entries);

// The loose object of `content` under objects/ (sealed and keyed-named when encrypted); returns
// its path.
std::filesystem::path add_loose_object(const RepoWriter& writer, std::string_view content);

// The reader on the writer's folder, unlocked with the writer's keys when encrypted.
restore_reader::RestoreReader open_reader(const RepoWriter& writer);

// Flips one byte of a file (offset counted from the end when negative).
void flip_byte(const std::filesystem::path& path, long long offset);
void truncate_file(const std::filesystem::path& path, uint64_t size);

}  // namespace qs::test
