// A small written repository for the restore tests: files given as their chunk texts, stored in
// one pack of the repository's format (plain, encrypted with format-1 packs, or encrypted with
// format-3 packs), indexed by one shard, listed in one snapshot manifest, and opened (and
// unlocked) as the commands would. Test-only code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "records/repo/snapshot.h"
#include "restore_reader/restore_reader.h"
#include "support/repo_writer.h"

namespace qs::test {

enum class RepoFlavour { plain, encrypted_v2, encrypted_v3 };
// Every blob in one pack, or each file's blobs in a pack of their own (a restore that holds many
// packs open at once).
enum class FixturePacks { one, per_file };

struct FixtureFile {
  std::string path;
  std::vector<std::string> chunks;  // the file's content, chunk by chunk; empty for an empty file
  int64_t mtime = 1700000000;
};

inline constexpr std::string_view k_restore_snapshot_id = "20260101-000000";

class RestoreFixture {
 public:
  RestoreFixture(const std::filesystem::path& root, RepoFlavour flavour, const std::vector<FixtureFile>& files,
                 const std::vector<std::string>& folders = {}, FixturePacks packs = FixturePacks::one);

  RepoWriter& writer() { return writer_; }
  // The pack (the first one, with a pack per file).
  const WrittenPack& pack() const { return pack_; }
  const records::repo_records::Snapshot& snapshot() const { return snapshot_; }
  // A fresh reader on the repository, unlocked when it is encrypted.
  restore_reader::RestoreReader open() const;
  // The content of a fixture file.
  static std::string content_of(const FixtureFile& file);

 private:
  RepoWriter writer_;
  WrittenPack pack_;
  records::repo_records::Snapshot snapshot_;
};

RepoWriter::Options options_for(RepoFlavour flavour);

}  // namespace qs::test
