// Writes the corpus of scripts/differential: one folder per fixture shape under DIR/fixtures (the
// folder named on the command line; for the backup-folder layouts, the one that holds
// Quorrelstone/<computer name>...), the secret files under DIR/secrets, and DIR/fixtures.tsv,
// which tells the script what to ask of each fixture:
//
//   qs_write_differential_corpus DIR
//
// fixtures.tsv has one line per fixture, its fields separated by tabs:
//   name  secret  snapshot  folder  file  queries  nofile  restorable  healthy  battery
// `secret` is "none" or "passphrase"; `folder` and `file` are extracted alone; `queries` are
// search texts separated by '|'; `nofile` is 1 for the fixtures run under small open-files
// limits; `restorable` is 1 for the fixtures whose snapshot extracts whole (the image fixtures
// have none, and names over the limit are refused); `healthy` is 1 for the fixtures written
// sound (a reader must verify them healthy and, when restorable, extract them whole), 0 for the
// shapes it must refuse or may refuse; the battery is "full" or "light" (list, one search,
// verify and extract of the whole snapshot: the variants of one small manifest).
// DIR/damage/<name>.txt lists the files of the fixture (relative to its folder) that the script
// damages one at a time: every file, except that only the first and last of the large file's
// packs are listed, of the backup-folder layouts (whose files are those of the plain fixture)
// only the configuration, and of the shapes of names, paths, nesting and manifests none.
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
#include "support/colliding_texts.h"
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
  // Written sound: verifies healthy, and extracts whole when restorable. The shapes a sound
  // reader must refuse are not.
  bool healthy = true;
  // Asked only list, one search, verify and extract of the whole snapshot, and not damaged: the
  // many variants of one small manifest.
  bool light = false;
  bool damaged = true;  // false: nothing of the fixture is damaged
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
    path += i == 0 ? "dd" : "/dd";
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

// `count` times `text`, then `tail`.
std::string repeated(std::string_view text, int count, std::string_view tail = "") {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out += tail;
}

// Names at the limits and beside them, in ASCII and in characters of two, three and four bytes:
// folders of 255 bytes (the file system's limit), files of 220 (a file is written under a longer
// staging name first).
Fixture long_names(const fs::path& dir) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {std::string(255, 'a'), std::string(220, 'c')},
      {std::string(254, 'b'), std::string(219, 'd')},
      {repeated("é", 127, "x"), repeated("é", 110)},
      {repeated("議", 85), repeated("議", 73, "x")},
      {repeated("😀", 63, "xyz"), repeated("😀", 55)},
  };
  std::vector<FixtureFile> files;
  std::vector<std::string> folders;
  for (const auto& [folder, file] : names) {
    folders.push_back(folder);
    files.push_back({folder + "/" + file, {"in " + folder}});
  }
  test::RestoreFixture fixture(dir, RepoFlavour::plain, files, folders);
  return {.name = "long-names", .folder = folders[0], .file = files[3].path, .queries = "aaaa|é|議|😀",
          .damaged = false};
}

// Names a byte over the limits, a file name of 255 bytes, and a sound file beside them; an
// extract of the whole snapshot is refused.
Fixture names_over_limit(const fs::path& dir) {
  test::RestoreFixture fixture(dir, RepoFlavour::plain,
                               {{std::string(256, 'x') + "/f.txt", {"beneath a folder name of 256 bytes"}},
                                {"y/" + std::string(221, 'y'), {"a file name of 221 bytes"}},
                                {"y/" + repeated("é", 111), {"a file name of 222 bytes"}},
                                {"y/" + std::string(255, 'z'), {"a file name of 255 bytes"}},
                                {"ok.txt", {"fits"}}},
                               {"y"});
  return {.name = "names-over-limit", .folder = "y", .file = "ok.txt", .queries = "xxxx|é|ok", .restorable = false,
          .damaged = false};
}

// A path of `bytes` bytes: folders of 200 bytes named by `letter`, then a file name of the rest.
std::string path_of_length(size_t bytes, char letter) {
  std::string path;
  while (bytes - path.size() > 201) path += std::string(200, letter) + "/";
  return path + std::string(bytes - path.size(), 'f');
}

// Paths about as long as a path handed to the system may be (4,096 bytes with its terminating
// zero), and one twice as long.
Fixture long_paths(const fs::path& dir) {
  std::vector<FixtureFile> files;
  char letter = 'p';
  for (size_t bytes : {4000, 4095, 4096, 4097, 8192}) files.push_back({path_of_length(bytes, letter++), {"long"}});
  test::RestoreFixture fixture(dir, RepoFlavour::plain, files);
  return {.name = "long-paths", .folder = std::string(200, 'q'), .file = files[1].path, .queries = "ffff|pppp",
          .damaged = false};
}

// One file whose path is 64 KiB of short folder names, without folder entries (with one per level
// the reading costs the square of the depth).
Fixture deep_path_64k(const fs::path& dir) {
  std::string path = "dd";
  std::string folder;
  for (int level = 1; path.size() + 12 < 64 * 1024; ++level) {
    if (level == 100) folder = path;
    path += "/dd";
  }
  test::RestoreFixture fixture(dir, RepoFlavour::plain,
                               {{path + "/deep.txt", {"at the bottom"}}, {"top.txt", {"at the top"}}});
  return {.name = "deep-path-64k", .folder = folder, .file = path + "/deep.txt", .queries = "deep|top",
          .damaged = false};
}

// Top-level folders whose names share one value under the standard library's string hash.
Fixture colliding_names(const fs::path& dir) {
  test::LargeSnapshotShape shape;
  shape.files = 2000;
  shape.files_per_folder = 1;
  shape.folder_names = test::colliding_texts(shape.files);
  test::write_large_snapshot(dir, shape);
  return {.name = "colliding-names", .folder = shape.folder_names[3], .file = test::large_snapshot_file(shape, 5),
          .queries = "notes|Rechnung", .damaged = false};
}

// A file `a` and a file `a/b` beneath it, and a sound folder beside them.
Fixture beneath_a_file(const fs::path& dir) {
  test::RestoreFixture fixture(dir, RepoFlavour::plain, {{"a", {"upper"}}, {"a/b", {"lower"}}, {"c/d", {"beside"}}},
                               {"c"});
  return {.name = "beneath-a-file", .folder = "c", .file = "a/b", .queries = "a|b", .healthy = false, .damaged = false};
}

// ---- one small manifest, each of its fields removed, retyped and given an unknown neighbour ----

using JsonFields = std::vector<std::pair<std::string, std::string>>;  // key, JSON text of the value

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// What is done to one field of one object of the manifest: "removed", "neighbour" (an unknown
// key after it, holding nested values), or "as-string", "as-number", "as-object".
struct FieldChange {
  std::string object;  // header, entry, chunk or placeholder
  std::string key;
  std::string change;
};

char json_kind(const std::string& value) {
  return value[0] == '"' ? 's' : value[0] == '{' ? 'o' : value[0] == '[' ? 'a' : 'n';
}

std::string object_text(std::string_view object, const JsonFields& fields, const FieldChange& change) {
  std::string out;
  for (const auto& [key, value] : fields) {
    const bool changed = change.object == object && change.key == key;
    if (changed && change.change == "removed") continue;
    std::string text = value;
    if (changed && change.change == "as-string") text = "\"7\"";
    if (changed && change.change == "as-number") text = "7";
    if (changed && change.change == "as-object") text = R"({"value": "7"})";
    out += (out.empty() ? "" : ", ") + json_string(key) + ": " + text;
    if (changed && change.change == "neighbour")
      out += ", " + json_string(key + "_next") + R"(: {"added": [1, {"later": null}], "by": "a newer writer"})";
  }
  return "{" + out + "}";
}

// A folder, a file of two chunks that carries every field of an entry, and a plain file; the
// snapshot is one of a chain, so that every field of its header holds a value.
std::vector<Fixture> manifest_fields(const fs::path& fixtures) {
  const std::vector<FixtureFile> files = {
      {"docs/note.txt", {"a note, ", "in two chunks, the second compressed: " + std::string(200, 'n')}, 1700000100},
      {"docs/other.txt", {"other"}, 1700000200}};
  const std::string earlier = "20251231-000000";
  auto header = [&](const std::string& entries) {
    return JsonFields{{"id", json_string(k_snapshot)},
                      {"timestamp", json_string("2026-01-01T00:00:00+00:00")},
                      {"source_path", json_string("/home/ada")},
                      {"definition_id", json_string("documents-1")},
                      {"definition_name", json_string("Documents")},
                      {"backup_kind", json_string("incremental")},
                      {"backup_set_id", json_string(earlier)},
                      {"parent_snapshot_id", json_string(earlier)},
                      {"base_full_snapshot_id", json_string(earlier)},
                      {"entries", entries}};
  };
  auto file_entry = [](const records::repo_records::ManifestEntry& e, const std::string& chunks,
                       const std::string& created_at) {
    return JsonFields{{"path", json_string(e.path)},     {"file_type", json_string("file")},
                      {"size", std::to_string(e.size)},  {"mtime", std::to_string(e.mtime)},
                      {"created_at", created_at},        {"mode", "33188"},
                      {"hash", json_string(*e.hash)},    {"chunks", chunks}};
  };
  auto chunk = [](const records::repo_records::ChunkRef& c) {
    return JsonFields{{"hash", json_string(c.hash)}, {"len", std::to_string(c.len)}};
  };
  const JsonFields folder = {{"path", json_string("docs")}, {"file_type", json_string("dir")}, {"size", "96"},
                             {"mtime", "1700000000"}, {"created_at", "null"}, {"mode", "16877"}, {"hash", "null"}};
  const JsonFields placeholder = {{"path", json_string("docs/note.txt")},
                                  {"provider", json_string("OneDrive")},
                                  {"reason", json_string("Cloud placeholder materialized before backup")}};

  // The manifest as written, then every change of every field (added once the fields are known).
  std::vector<FieldChange> changes = {FieldChange{}};
  auto add_changes = [&](const std::string& object, const JsonFields& fields) {
    for (const auto& [key, value] : fields) {
      changes.push_back({object, key, "removed"});
      for (auto [kind, change] : {std::pair{'s', "as-string"}, {'n', "as-number"}, {'o', "as-object"}})
        if (json_kind(value) != kind) changes.push_back({object, key, change});
      changes.push_back({object, key, "neighbour"});
    }
  };

  std::vector<Fixture> out;
  for (size_t i = 0; i < changes.size(); ++i) {
    const FieldChange change = changes[i];
    const std::string name =
        change.object.empty() ? "manifest-base" : "manifest-" + change.object + "-" + change.key + "-" + change.change;
    test::RestoreFixture fixture(fixtures / name, RepoFlavour::plain, files, {"docs"});
    const auto& written = fixture.snapshot().entries;  // the folder, then the files
    const auto& note = written[1];
    const auto& other = written[2];
    // Objects named "" are never changed.
    JsonFields rich = file_entry(note,
                                 "[" + object_text("chunk", chunk(note.chunks->at(0)), change) + ", " +
                                     object_text("", chunk(note.chunks->at(1)), change) + "]",
                                 "1690000000");
    rich.insert(rich.begin(), {{"source_root_id", json_string("home")},
                               {"source_root_label", json_string("Home")},
                               {"source_root_path", json_string("/home/ada")}});
    rich.insert(rich.end() - 1, {{"ntfs_security_descriptor", json_string("O:BAG:BAD:(A;;FA;;;BA)")},
                                 {"cloud_placeholder", object_text("placeholder", placeholder, change)}});
    const JsonFields plain =
        file_entry(other, "[" + object_text("", chunk(other.chunks->at(0)), change) + "]", "null");
    const std::string entries = "[" + object_text("", folder, change) + ", " + object_text("entry", rich, change) +
                                ", " + object_text("", plain, change) + "]";
    fixture.writer().add_snapshot_text(k_snapshot, object_text("header", header(entries), change));
    out.push_back({.name = name, .folder = "docs", .file = "docs/note.txt", .queries = "note",
                   .healthy = change.change.empty() || change.change == "neighbour", .light = true, .damaged = false});
    if (i == 0) {
      add_changes("header", header("[]"));
      add_changes("entry", rich);
      add_changes("chunk", chunk(note.chunks->at(0)));
      add_changes("placeholder", placeholder);
    }
  }
  return out;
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
  write_text(root / "format", "2\n");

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
  written.push_back(long_names(fixtures / "long-names"));
  written.push_back(names_over_limit(fixtures / "names-over-limit"));
  written.push_back(long_paths(fixtures / "long-paths"));
  written.push_back(deep_path_64k(fixtures / "deep-path-64k"));
  written.push_back(colliding_names(fixtures / "colliding-names"));
  written.push_back(beneath_a_file(fixtures / "beneath-a-file"));
  for (Fixture& f : manifest_fields(fixtures)) written.push_back(std::move(f));

  std::ofstream tsv(root / "fixtures.tsv", std::ios::binary);
  fs::create_directories(root / "damage");
  for (const auto& f : written) {
    tsv << f.name << '\t' << f.secret << '\t' << k_snapshot << '\t' << f.folder << '\t' << f.file << '\t' << f.queries
        << '\t' << (f.nofile ? 1 : 0) << '\t' << (f.restorable ? 1 : 0) << '\t' << (f.healthy ? 1 : 0) << '\t'
        << (f.light ? "light" : "full") << '\n';
    std::ofstream list(root / "damage" / (f.name + ".txt"), std::ios::binary);
    if (!f.damaged) continue;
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
