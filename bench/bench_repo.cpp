// bench_repo: the benchmark's data set and repositories.
//
//   bench_repo data DIR --size-mib N --seed S
//     writes a deterministic data set: many small files (4-64 KiB) in nested folders, a few large
//     files, each file either compressible (repeated words) or random.
//   bench_repo home DIR --files N --seed S
//     writes the deterministic home-folder shape: N small files (0-8 KiB, a third empty or under
//     100 bytes) about 30 to a folder, up to 8 levels deep, long and non-ASCII names, duplicates.
//   bench_repo repo DATA REPO --flavour plain|sealed1|v3
//     stores DATA as one snapshot (id 20260101-000000) with the tests' repository writer: files
//     cut into chunks of at most 1 MiB, packs of about 16 MiB, one index shard.
//
// A tool of the benchmark (bench/run), not part of the program.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hashing/blake3.h"
#include "support/fixture_repo.h"
#include "support/repo_writer.h"
#include "support/restore_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace qs;

constexpr size_t k_chunk = 1 << 20;
constexpr size_t k_pack_target = 16 << 20;
constexpr size_t k_large_file = 64ull << 20;

int usage() {
  std::fprintf(stderr,
               "usage: bench_repo data DIR --size-mib N --seed S\n"
               "       bench_repo home DIR --files N --seed S\n"
               "       bench_repo repo DATA REPO --flavour plain|sealed1|v3\n");
  return 2;
}

void fill(std::mt19937_64& rng, std::string& out, size_t size, bool compressible) {
  out.clear();
  out.reserve(size);
  if (!compressible) {
    while (out.size() < size) {
      uint64_t v = rng();
      out.append(reinterpret_cast<const char*>(&v), std::min<size_t>(8, size - out.size()));
    }
    return;
  }
  static const char* words[] = {"restore ", "backup ", "folder ", "snapshot ", "chunk ", "pack ", "ledger ",
                                "quorrel ", "stone ",  "index ",  "verify ", "extract "};
  while (out.size() < size) {
    const char* w = words[rng() % 12];
    out.append(w, std::min(std::strlen(w), size - out.size()));
    if (rng() % 16 == 0) out += std::to_string(rng() % 100000) + "\n";
    if (out.size() > size) out.resize(size);
  }
}

int make_data(const fs::path& dir, uint64_t size_mib, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const uint64_t total = size_mib << 20;
  // Half of the bytes in small files, half in a few large ones.
  const uint64_t small_total = total / 2;
  const size_t large_count = std::max<size_t>(1, std::min<size_t>(8, (total - small_total) / k_large_file + 1));
  const uint64_t large_size = (total - small_total) / large_count;
  fs::create_directories(dir);
  std::string content;
  uint64_t written = 0;
  size_t n = 0;
  while (written < small_total) {
    // Nested folders: d<a>/e<b>/f<c>, 5 x 5 x 5 leaves.
    size_t folder = n / 32;
    fs::path sub = dir / ("d" + std::to_string(folder % 5)) / ("e" + std::to_string((folder / 5) % 5)) /
                   ("f" + std::to_string((folder / 25) % 5));
    fs::create_directories(sub);
    size_t size = 4096 + rng() % (60 * 1024);
    fill(rng, content, size, n % 2 == 0);
    std::ofstream(sub / ("s" + std::to_string(n) + ".dat"), std::ios::binary).write(content.data(), content.size());
    written += size;
    ++n;
  }
  fs::create_directories(dir / "large");
  for (size_t i = 0; i < large_count; ++i) {
    std::ofstream out(dir / "large" / ("l" + std::to_string(i) + ".bin"), std::ios::binary);
    for (uint64_t done = 0; done < large_size; done += k_chunk) {
      size_t piece = static_cast<size_t>(std::min<uint64_t>(k_chunk, large_size - done));
      fill(rng, content, piece, (done / k_chunk) % 2 == 0);
      out.write(content.data(), content.size());
    }
  }
  std::printf("%zu small files, %zu large files\n", n, large_count);
  return 0;
}

// The home-folder shape: `count` files of 0-8 KiB (a third empty or under 100 bytes), about 30 to
// a folder, folders up to 8 levels deep (four below each), long and non-ASCII names, and every
// tenth file a copy of an earlier one.
int make_home_data(const fs::path& dir, uint64_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const char* folder_names[] = {"Documents", "Fotos – Été 2019", "プロジェクト", "Rechnungen Übersicht",
                                       "música", "Projects", "Σημειώσεις", "Downloads"};
  static const char* file_names[] = {"notes", "Rechnung_Übersicht", "写真", "résumé", "report final (2)",
                                     "данные", "IMG", "budget"};
  static const char* extensions[] = {".txt", ".md", ".jpg", ".pdf", ".json", ""};
  const std::string long_part(120, 'x');
  constexpr uint64_t k_per_folder = 30;
  constexpr uint64_t k_fan_out = 4;
  const uint64_t folders = std::max<uint64_t>(1, (count + k_per_folder - 1) / k_per_folder);
  // Folder k lies in folder (k - 1) / 4; folder 0 is the data set's root.
  std::vector<fs::path> folder_path(folders);
  folder_path[0] = dir;
  for (uint64_t k = 1; k < folders; ++k) {
    std::string name = folder_names[rng() % 8] + (" " + std::to_string(k));
    if (k % 17 == 0) name += " " + long_part;
    folder_path[k] = folder_path[(k - 1) / k_fan_out] / name;
  }
  std::vector<std::string> kept;  // contents later files copy
  std::string content;
  for (uint64_t n = 0; n < count; ++n) {
    const fs::path& folder = folder_path[std::min<uint64_t>(n / k_per_folder, folders - 1)];
    if (n % k_per_folder == 0) fs::create_directories(folder);
    std::string name = file_names[rng() % 8] + ("_" + std::to_string(n)) + extensions[rng() % 6];
    if (n % 13 == 0) name = long_part + "_" + name;
    if (n % 10 == 9 && !kept.empty()) {
      content = kept[rng() % kept.size()];
    } else {
      uint64_t kind = rng() % 3;
      size_t size = kind == 0 ? (rng() % 2 == 0 ? 0 : 1 + rng() % 99) : 100 + rng() % (8192 - 100 + 1);
      fill(rng, content, size, rng() % 2 == 0);
      if (kept.size() < 1024) kept.push_back(content);
      else kept[rng() % kept.size()] = content;
    }
    std::ofstream(folder / name, std::ios::binary).write(content.data(), content.size());
  }
  std::printf("%llu files in %llu folders\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(folders));
  return 0;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int make_repo(const fs::path& data, const fs::path& repo, const std::string& flavour_name) {
  test::RepoFlavour flavour;
  if (flavour_name == "plain") flavour = test::RepoFlavour::plain;
  else if (flavour_name == "sealed1") flavour = test::RepoFlavour::encrypted_v2;
  else if (flavour_name == "v3") flavour = test::RepoFlavour::encrypted_v3;
  else return usage();
  test::RepoWriter writer(repo, test::options_for(flavour));

  std::vector<fs::path> files;
  std::set<fs::path> folders;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), data));
    if (e.is_directory()) folders.insert(fs::relative(e.path(), data));
  }
  std::sort(files.begin(), files.end());

  records::repo_records::Snapshot snapshot =
      test::make_snapshot(std::string(test::k_restore_snapshot_id), "/home/ada");
  for (const auto& f : folders) snapshot.entries.push_back(test::dir_entry(f.generic_string()));

  std::vector<records::repo_records::PackIndexRecord> records;
  std::vector<test::PackBlob> pending;
  size_t pending_bytes = 0;
  std::set<std::string> seen;
  auto flush_pack = [&]() {
    if (pending.empty()) return;
    test::WrittenPack pack = flavour == test::RepoFlavour::encrypted_v3 ? writer.add_pack_v3(pending)
                                                                        : writer.add_pack_v1(pending);
    records.push_back(test::RepoWriter::record_of(pack));
    pending.clear();
    pending_bytes = 0;
  };
  for (const auto& rel : files) {
    std::string content = read_file(data / rel);
    records::repo_records::ManifestEntry entry;
    entry.path = rel.generic_string();
    entry.size = content.size();
    entry.mtime = 1700000000;
    entry.mode = 0644;
    entry.hash = hashing::blake3_hex(std::string_view(content));
    std::vector<records::repo_records::ChunkRef> chunks;
    for (size_t at = 0; at < content.size(); at += k_chunk) {
      std::string piece = content.substr(at, k_chunk);
      chunks.push_back({test::blob_hash(piece), static_cast<uint32_t>(piece.size())});
      if (!seen.insert(chunks.back().hash).second) continue;
      pending_bytes += piece.size();
      // Random bytes are stored as they are: zstd would only make them longer.
      bool shrinks = test::zstd_compress(piece).size() < piece.size();
      pending.push_back({std::move(piece), shrinks ? test::BlobCompression::Zstd : test::BlobCompression::None});
      if (pending_bytes >= k_pack_target) flush_pack();
    }
    entry.chunks = std::move(chunks);
    snapshot.entries.push_back(std::move(entry));
  }
  flush_pack();
  writer.add_shard(records);
  writer.add_snapshot_text(snapshot.id, test::snapshot_json(snapshot));
  std::printf("%zu files, %zu packs\n", files.size(), records.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 6 && a[0] == "data" && a[2] == "--size-mib" && a[4] == "--seed") {
    return make_data(a[1], std::strtoull(a[3].c_str(), nullptr, 10), std::strtoull(a[5].c_str(), nullptr, 10));
  }
  if (a.size() == 6 && a[0] == "home" && a[2] == "--files" && a[4] == "--seed") {
    return make_home_data(a[1], std::strtoull(a[3].c_str(), nullptr, 10), std::strtoull(a[5].c_str(), nullptr, 10));
  }
  if (a.size() == 5 && a[0] == "repo" && a[3] == "--flavour") return make_repo(a[1], a[2], a[4]);
  return usage();
}
