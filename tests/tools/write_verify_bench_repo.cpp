// Writes a deterministic data set for timing `verify` by hand: the plaintext files under FILES
// (when given) and a repository of them under REPO, through the tests' repository writer.
//
//   qs_write_verify_bench_repo KIND SIZE_MIB SEED REPO [FILES]
//
// KIND is plain (format-1 packs), sealed (format-1 packs sealed whole) or frames (format-3
// packs). About a third of the bytes are small files of 4 to 64 KiB in nested folders, the rest a
// few large files; half the content compresses, half is random. Files are cut into chunks of at
// most 1 MiB and packed into packs of about 32 MiB, listed in one durable index shard and one
// snapshot.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/repo_writer.h"
#include "support/verify_repo.h"

namespace {

using namespace qs;

constexpr size_t k_chunk = 1 << 20;
constexpr size_t k_pack_target = 32u << 20;
constexpr uint64_t k_large_file = 96u << 20;

struct Builder {
  test::RepoWriter& writer;
  bool frames;
  std::vector<test::PackBlob> pending;
  size_t pending_bytes = 0;
  std::vector<records::repo_records::PackIndexRecord> records;

  void add_blob(const std::string& content, bool compressible) {
    pending.push_back({content, compressible ? test::BlobCompression::Zstd : test::BlobCompression::None});
    pending_bytes += content.size();
    if (pending_bytes >= k_pack_target) flush();
  }
  void flush() {
    if (pending.empty()) return;
    auto pack = frames ? writer.add_pack_v3(pending) : writer.add_pack_v1(pending);
    records.push_back(test::RepoWriter::record_of(pack));
    pending.clear();
    pending_bytes = 0;
  }
};

std::string content_of(std::mt19937_64& random, size_t size, bool compressible) {
  std::string out(size, '\0');
  if (compressible) {
    static const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu ";
    for (size_t i = 0; i < size; ++i) {
      if (i % 4096 == 0) out[i] = static_cast<char>('a' + random() % 26);
      else out[i] = words[(i + random() % 3) % words.size()];
    }
  } else {
    for (size_t i = 0; i + 8 <= size; i += 8) {
      uint64_t v = random();
      std::memcpy(out.data() + i, &v, 8);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s plain|sealed|frames SIZE_MIB SEED REPO [FILES]\n", argv[0]);
    return 2;
  }
  std::string kind = argv[1];
  uint64_t total = std::strtoull(argv[2], nullptr, 10) << 20;
  std::mt19937_64 random(std::strtoull(argv[3], nullptr, 10));
  std::filesystem::path repo = argv[4];
  std::optional<std::filesystem::path> files;
  if (argc > 5) files = argv[5];
  if (kind != "plain" && kind != "sealed" && kind != "frames") {
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    return 2;
  }
  test::RepoWriter::Options options;
  options.encrypted = kind != "plain";
  options.pack_format = kind == "frames" ? 3 : 2;
  test::RepoWriter writer(repo, options);
  Builder builder{writer, kind == "frames", {}, 0, {}};
  std::vector<records::repo_records::ManifestEntry> entries;

  auto write_file = [&](const std::string& path, const std::vector<std::string>& chunks) {
    entries.push_back(test::chunked_file(path, chunks));
    if (!files) return;
    std::filesystem::path target = *files / path;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    for (const auto& chunk : chunks) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  };

  uint64_t small_budget = total / 3;
  uint64_t written = 0;
  for (size_t n = 0; written < small_budget; ++n) {
    size_t size = 4096 + random() % (60 * 1024);
    bool compressible = random() % 2 == 0;
    std::string content = content_of(random, size, compressible);
    builder.add_blob(content, compressible);
    std::string path = "small/d" + std::to_string(n % 5) + "/e" + std::to_string(n % 25) + "/f" + std::to_string(n) + ".bin";
    write_file(path, {content});
    written += size;
  }
  for (size_t n = 0; written < total; ++n) {
    uint64_t size = std::min<uint64_t>(k_large_file, total - written);
    std::vector<std::string> chunks;
    for (uint64_t done = 0; done < size; done += k_chunk) {
      bool compressible = (done / k_chunk) % 2 == 0;
      chunks.push_back(content_of(random, static_cast<size_t>(std::min<uint64_t>(k_chunk, size - done)), compressible));
      builder.add_blob(chunks.back(), compressible);
    }
    write_file("large/file" + std::to_string(n) + ".bin", chunks);
    written += size;
  }
  builder.flush();
  writer.add_shard(builder.records);
  test::add_snapshot(writer, "20260101-000000", entries);
  std::printf("%zu files, %zu packs, %llu bytes\n", entries.size(), builder.records.size(),
              static_cast<unsigned long long>(written));
  return 0;
}
