// Writes the corpus of scripts/differential: one folder per fixture shape under DIR/fixtures (the
// folder named on the command line; for the backup-folder layouts, the one that holds
// Quorrelstone/<computer name>...), the secret files under DIR/secrets, and DIR/fixtures.tsv,
// which tells the script what to ask of each fixture:
//
//   qs_write_differential_corpus DIR
//
// fixtures.tsv has one line per fixture, its fields separated by tabs:
//   name  secret  snapshot  folder  file  queries  nofile  restorable
// `secret` is "none" or "passphrase"; `folder` and `file` are extracted alone; `queries` are
// search texts separated by '|'; `nofile` is 1 for the fixtures run under small open-files
// limits; `restorable` is 1 for the fixtures whose snapshot extracts whole (the image fixtures
// have none). DIR/damage/<name>.txt lists the files of the fixture (relative to its folder) that
// the script damages one at a time: every file, except that only the first and last of the large
// file's packs are listed, and of the backup-folder layouts (whose files are those of the plain
// fixture) only the configuration.
//
// A tool of scripts/differential, not a test; it writes with the tests' own writers. Sealed
// artifacts take fresh nonces, so two corpora differ byte for byte; one corpus serves both builds.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/external_artifact_repo.h"
#include "support/fixture_repo.h"
#include "support/image_repo.h"
#include "support/large_snapshot.h"
#include "support/restore_fixture.h"
#include "support/verify_repo.h"

namespace {

namespace fs = std::filesystem;
using namespace qs;
using test::FixtureFile;
using test::RepoFlavour;

constexpr const char* k_snapshot = "20260101-000000";
constexpr const char* k_second_snapshot = "20260102-000000";

struct Fixture {
  std::string name;
  std::string folder;
  std::string file;
  std::string queries;
  std::string secret = "none";
  bool nofile = false;
  bool restorable = true;
  std::vector<std::string> not_damaged;  // files left out of the damage list
  std::vector<std::string> damaged_only;  // when set, the damage list
};

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The files of the everyday shapes: nested folders, an empty file and an empty folder, a file of
// several chunks (every second one compressed), chunks shared between files, non-ASCII names.
std::vector<FixtureFile> everyday_files() {
  const std::string compressible = "part b, compressed: " + std::string(400, 'b');
  return {
      {"docs/readme.txt", {"read me first\n"}, 1700000100},
      {"docs/reports/2025/q1.txt", {"quarter one, part a; ", compressible, "part c"}, 1700000200},
      {"docs/reports/2025/q2.txt", {"quarter two"}, 1700000300},
      {"docs/empty.txt", {}, 1700000400},
      {"photos/été clair/bild 1.jpg", {"\xff\xd8\xff\xe0 not really a jpeg"}, 1700000500},
      {"top.bin", {"quarter two", std::string(3000, 'z'), "read me first\n"}, 1700000600},
  };
}
std::vector<std::string> everyday_folders() {
  return {"docs", "docs/reports", "docs/reports/2025", "photos", "photos/été clair", "empty folder"};
}

// A second snapshot of the same files less one, with its sidecar.
void add_second_snapshot(test::RestoreFixture& fixture) {
  records::repo_records::Snapshot second = fixture.snapshot();
  second.id = k_second_snapshot;
  second.timestamp = "2026-01-02T00:00:00+00:00";
  second.parent_snapshot_id = k_snapshot;
  second.backup_kind = records::repo_records::BackupKind::Differential;
  std::erase_if(second.entries, [](const auto& e) { return e.path == "docs/reports/2025/q2.txt"; });
  fixture.writer().add_snapshot_text(second.id, test::snapshot_json(second));
  records::repo_records::SnapshotMeta meta{second.id, second.timestamp, second.source_path};
  meta.backup_kind = second.backup_kind;
  meta.parent_snapshot_id = second.parent_snapshot_id;
  for (const auto& e : second.entries) {
    if (e.file_type != records::repo_records::EntryKind::File) continue;
    meta.file_count += 1;
    meta.total_bytes += e.size;
  }
  test::write_sidecar(fixture.writer().root(), meta, fixture.writer().keys().get());
}

// The repository is written at `below` in the fixture's folder.
Fixture everyday(const fs::path& dir, std::string name, RepoFlavour flavour, test::FixturePacks packs,
                 const std::string& below = ".") {
  test::RestoreFixture fixture(dir / below, flavour, everyday_files(), everyday_folders(), packs);
  add_second_snapshot(fixture);
  return {.name = std::move(name), .folder = "docs/reports", .file = "docs/reports/2025/q1.txt",
          .queries = "readme|2025|été|.txt|no such thing",
          .secret = flavour == RepoFlavour::plain ? "none" : "passphrase"};
}

// Two source roots holding the same relative paths.
Fixture source_roots(const fs::path& dir) {
  test::RestoreFixture fixture(dir, RepoFlavour::plain,
                               {{"notes/todo.txt", {"home todo"}},
                                {"notes/todo.txt", {"work todo, ", std::string(300, 'w')}},
                                {"notes/ideas.md", {"ideas"}},
                                {"top.txt", {"at the top of the home root"}}},
                               {"notes", "notes"});
  records::repo_records::Snapshot snapshot = fixture.snapshot();
  auto set_root = [](records::repo_records::ManifestEntry& e, const char* id, const char* label, const char* path) {
    e.source_root_id = id;
    e.source_root_label = label;
    e.source_root_path = path;
  };
  // Entries in order: folder, folder, then the files.
  set_root(snapshot.entries[0], "r1", "Home", "/home/ada");
  set_root(snapshot.entries[1], "r2", "Work", "/srv/work");
  set_root(snapshot.entries[2], "r1", "Home", "/home/ada");
  set_root(snapshot.entries[3], "r2", "Work", "/srv/work");
  set_root(snapshot.entries[4], "r2", "Work", "/srv/work");
  set_root(snapshot.entries[5], "r1", "Home", "/home/ada");
  fixture.writer().add_snapshot_text(snapshot.id, test::snapshot_json(snapshot));
  return {.name = "source-roots", .folder = "notes", .file = "notes/todo.txt", .queries = "todo|notes|Work"};
}

// One file of 24 chunks of 256 KiB (every second one compressible and stored compressed) in six
// packs, and a small file; the packs of the large file are sampled.
Fixture large_file(const fs::path& dir) {
  test::RepoWriter writer(dir);
  std::vector<std::string> chunks;
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (int c = 0; c < 24; ++c) {
    std::string chunk(256 * 1024, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (c % 2 == 0) {
        chunk[i] = static_cast<char>("large file words "[(i + c) % 17]);
      } else {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        chunk[i] = static_cast<char>(state);
      }
    }
    chunks.push_back(std::move(chunk));
  }
  std::vector<records::repo_records::PackIndexRecord> records;
  std::vector<std::string> pack_keys;
  for (size_t first = 0; first < chunks.size(); first += 4) {
    std::vector<test::PackBlob> blobs;
    for (size_t c = first; c < first + 4; ++c)
      blobs.push_back({chunks[c], c % 2 == 0 ? test::BlobCompression::Zstd : test::BlobCompression::None});
    test::WrittenPack pack = writer.add_pack_v1(blobs);
    records.push_back(test::RepoWriter::record_of(pack));
    pack_keys.push_back(pack.key);
  }
  test::WrittenPack small = writer.add_pack_v1({{"a small file beside it"}});
  records.push_back(test::RepoWriter::record_of(small));
  writer.add_shard(records);
  test::add_snapshot(writer, k_snapshot,
                     {test::chunked_file("media/big video.bin", chunks),
                      test::chunked_file("media/small.txt", {"a small file beside it"})});
  return {.name = "large-file", .folder = "media", .file = "media/big video.bin", .queries = "video|media",
          .nofile = true, .not_damaged = {pack_keys.begin() + 1, pack_keys.end() - 1}};
}

// Files stored whole as loose objects (the older layout) beside a chunked one.
Fixture legacy_objects(const fs::path& dir) {
  test::RepoWriter writer(dir);
  test::add_loose_object(writer, "a letter kept as one object");
  test::add_loose_object(writer, "another whole object, a little longer than the first");
  test::WrittenPack pack = writer.add_pack_v1({{"a chunked "}, {"newer file"}});
  writer.add_shard({test::RepoWriter::record_of(pack)});
  test::add_snapshot(writer, k_snapshot,
                     {test::whole_file("old/letter.txt", "a letter kept as one object"),
                      test::whole_file("old/other.txt", "another whole object, a little longer than the first"),
                      test::chunked_file("new/chunked.txt", {"a chunked ", "newer file"})});
  return {.name = "legacy-objects", .folder = "old", .file = "old/letter.txt", .queries = "letter|chunked"};
}

// One file 200 folders deep, with a folder entry for every level.
Fixture deep_path(const fs::path& dir) {
  std::string path;
  std::vector<std::string> folders;
  for (int i = 0; i < 200; ++i) {
    path += (i == 0 ? "" : "/") + std::string("dd");
    folders.push_back(path);
  }
  test::RestoreFixture fixture(dir, RepoFlavour::plain, {{path + "/deep.txt", {"at the bottom"}}, {"top.txt", {"at the top"}}},
                               folders);
  return {.name = "deep-path", .folder = folders[100], .file = path + "/deep.txt", .queries = "deep|dd"};
}

// The home-folder shape: a few thousand small files in about a hundred folders.
Fixture many_files(const fs::path& dir) {
  test::LargeSnapshotShape shape;
  shape.files = 3000;
  test::write_large_snapshot(dir, shape);
  return {.name = "many-files", .folder = test::large_snapshot_folder(1), .file = test::large_snapshot_file(shape, 7),
          .queries = "Rechnung|notes 12|議事録|.md", .nofile = true};
}

Fixture image_chain(const fs::path& dir, std::string name, bool encrypted) {
  test::RepoWriter::Options options;
  options.encrypted = encrypted;
  test::RepoWriter writer(dir, options);
  test::ImageRepoWriter(writer).put_chain(encrypted ? test::sound_chain() : test::incremental_chain(5));
  return {.name = std::move(name), .folder = "disk0", .file = "p1", .queries = "f1",
          .secret = encrypted ? "passphrase" : "none", .restorable = false};
}

Fixture external_artifact(const fs::path& dir, const fs::path& scratch) {
  test::ExternalArtifactRepo repo(dir, scratch / "source-disk0.img", true, {.zstd = true});
  return {.name = "image-external", .folder = "disk0", .file = "p1", .queries = "i1", .restorable = false};
}

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  if (fs::exists(root) && !fs::is_empty(root)) {
    std::fprintf(stderr, "%s is not empty\n", root.c_str());
    return 2;
  }
  auto host = platform::computer_name();
  if (!host.ok()) {
    std::fprintf(stderr, "no host name: %s\n", host.error().to_string().c_str());
    return 1;
  }
  const fs::path fixtures = root / "fixtures";
  const fs::path scratch = root / "scratch";
  fs::create_directories(fixtures);
  fs::create_directories(scratch);
  test::RepoWriter::Options secrets;
  write_text(root / "secrets/passphrase", secrets.passphrase + "\n");
  write_text(root / "secrets/recovery-key", secrets.recovery_key + "\n");
  write_text(root / "secrets/wrong", "wrong horse\n");
  // The layout of this folder, which scripts/differential checks before it reuses a corpus.
  write_text(root / "format", "1\n");

  std::vector<Fixture> written;
  written.push_back(everyday(fixtures / "plain", "plain", RepoFlavour::plain, test::FixturePacks::one));
  written.push_back(everyday(fixtures / "sealed-v1", "sealed-v1", RepoFlavour::encrypted_v2, test::FixturePacks::one));
  written.push_back(everyday(fixtures / "packs-v3", "packs-v3", RepoFlavour::encrypted_v3, test::FixturePacks::per_file));
  written.back().nofile = true;
  written.push_back(everyday(fixtures / "plain-per-file", "plain-per-file", RepoFlavour::plain,
                             test::FixturePacks::per_file));
  written.back().nofile = true;
  // The backup folder the application writes into, named on the command line instead of the
  // repository: the program finds the repository by this computer's name.
  for (const std::string container : {".qrstone", ""}) {
    const std::string name = container.empty() ? "backup-folder-older" : "backup-folder";
    const std::string repo = "Quorrelstone/" + *host + container;
    written.push_back(everyday(fixtures / name, name, RepoFlavour::plain, test::FixturePacks::one, repo));
    written.back().damaged_only = {repo + "/config.json"};
  }
  written.push_back(source_roots(fixtures / "source-roots"));
  written.push_back(large_file(fixtures / "large-file"));
  written.push_back(legacy_objects(fixtures / "legacy-objects"));
  written.push_back(deep_path(fixtures / "deep-path"));
  written.push_back(many_files(fixtures / "many-files"));
  written.push_back(image_chain(fixtures / "image-chain", "image-chain", false));
  written.push_back(image_chain(fixtures / "image-sealed", "image-sealed", true));
  written.push_back(external_artifact(fixtures / "image-external", scratch));

  std::ofstream tsv(root / "fixtures.tsv", std::ios::binary);
  fs::create_directories(root / "damage");
  for (const auto& f : written) {
    tsv << f.name << '\t' << f.secret << '\t' << k_snapshot << '\t' << f.folder << '\t' << f.file << '\t' << f.queries
        << '\t' << (f.nofile ? 1 : 0) << '\t' << (f.restorable ? 1 : 0) << '\n';
    std::ofstream list(root / "damage" / (f.name + ".txt"), std::ios::binary);
    for (const auto& file : f.damaged_only.empty() ? files_below(fixtures / f.name) : f.damaged_only)
      if (std::find(f.not_damaged.begin(), f.not_damaged.end(), file) == f.not_damaged.end()) list << file << '\n';
  }
  fs::remove_all(scratch);
  if (!tsv.good()) {
    std::fprintf(stderr, "could not write %s\n", (root / "fixtures.tsv").c_str());
    return 1;
  }
  std::printf("%zu fixtures in %s\n", written.size(), fixtures.c_str());
  return 0;
}
