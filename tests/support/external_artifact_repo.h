// A repository whose image backups each record an external image artifact kept by the repository
// (images/external/set1/<backup>.mrimgx): one 64 KiB MBR disk is written as a sparse image, the
// captures and the external member files are both made from it, so a sound artifact restores
// exactly the captured disk. Image set "set1" holds a full image "f1" and, when asked, an
// incremental "i1" that rewrites block 1 of "p1" and block 0 of "p2"; every captured block is a
// loose object. Test-only code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/image/image_capture.h"
#include "records/image/image_layout.h"
#include "support/external_image_writer.h"
#include "support/image_repo.h"
#include "support/repo_writer.h"

namespace qs::test {

inline constexpr uint64_t k_external_block = 4096;

// A 64 KiB MBR disk: "p1" of four whole blocks and a 512-byte tail (its block 3 is all zero and
// stays a hole), "p2" of two blocks.
records::image_records::DiskInfo external_artifact_disk();

// The disk as the backup saw it at one point of the chain: the raw image and its captures.
struct SourceDisk {
  records::image_records::DiskInfo disk = external_artifact_disk();
  std::filesystem::path image;
  std::vector<records::image_records::ImagePartitionCapture> captures;

  std::vector<uint8_t> read(uint64_t offset, uint64_t length) const;
  const records::image_records::PartitionInfo& layout(size_t p) const { return disk.partitions[p]; }
  std::vector<uint8_t> block(size_t p, const records::image_records::ImageBlockRef& b) const;
  // The external disk holding the given blocks of every partition (all of them for a full
  // member); all-zero blocks are slots without data.
  ExternalDiskSpec external(const std::vector<std::vector<records::image_records::ImageBlockRef>>& blocks) const;
};

// Writes bytes to a file (a member file, say), creating the folders above it.
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

struct ExternalMemberOptions {
  bool zstd = false;
  std::optional<std::string> passphrase;
  // The member that holds block 0 of "p1" holds other bytes for it than the disk (its own block
  // hash agrees with them): a member sound in itself that only the captured hash tells apart.
  bool other_first_block = false;
};

struct ExternalArtifactRepo {
  RepoWriter writer;
  ImageRepoWriter images;
  SourceDisk source;
  std::vector<ImageCaptureManifest> manifests;
  std::map<std::string, std::string> block_contents;  // by hash
  std::vector<std::filesystem::path> loose;
  std::vector<std::filesystem::path> members;
  std::vector<ImageBackupRecord> records;
  ImageSetManifest set;

  // The repository at `root`; the source disk's image is written at `disk_image`.
  ExternalArtifactRepo(const std::filesystem::path& root, const std::filesystem::path& disk_image, bool with_delta,
                       ExternalMemberOptions options);

  ExternalMemberSpec member_spec(uint16_t file_number, uint64_t increment, bool delta,
                                 const std::vector<std::vector<records::image_records::ImageBlockRef>>& blocks,
                                 const ExternalMemberOptions& options) const;
  void add_backup(ImageCaptureManifest manifest,
                  const std::vector<records::image_records::ImagePartitionCapture>& captures,
                  const ExternalMemberSpec& spec);
};

}  // namespace qs::test
