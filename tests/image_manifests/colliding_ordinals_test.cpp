// Block ordinals and sequence numbers chosen to share one bucket of the standard library's tables
// cost the image document checks no more than ordinary ones. The standard hash of an integer is
// the integer itself, so numbers that are all multiples of the bucket count a table picks for
// their count land in one bucket; anyone who writes an image document chooses them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "image_manifests/dependencies/dependencies.h"
#include "image_manifests/image_checkpoint.h"
#include "image_manifests/image_manifests.h"
#include "support/image_repo.h"
#include "util/format.h"

namespace qs {
namespace {

using records::image_records::ImageBackupKind;
using records::image_records::ImageBackupRecord;
using records::image_records::ImageBlockRef;
using records::image_records::ImageCaptureManifest;
using records::image_records::ImageCheckpointBlockDelta;
using records::image_records::ImagePartitionCapture;

constexpr size_t k_count = 20000;
constexpr uint64_t k_block = 16;

// The bucket count the standard library's table picks when it is made ready for `count` keys, as
// every check here makes its table: keys that are multiples of it share one bucket under the
// standard hash.
uint64_t standard_bucket_count(size_t count) {
  std::unordered_set<decltype(ImageBlockRef::ordinal)> table;
  table.reserve(count);
  return table.bucket_count();
}

// `count` numbers, all in one bucket of the standard table (colliding), or as many ordinary ones,
// backwards so that no check takes the short way of numbers in order.
std::vector<uint64_t> numbers(size_t count, bool colliding) {
  const uint64_t step = colliding ? standard_bucket_count(count) : 1;
  std::vector<uint64_t> out;
  for (size_t i = count; i > 0; --i) out.push_back(i * step);
  return out;
}

std::string hash_of(uint64_t ordinal) {
  char text[65];
  std::snprintf(text, sizeof text, "%064" PRIx64, ordinal);
  return text;
}

// An incremental capture of one partition whose blocks carry `ordinals`, each a whole block.
ImageCaptureManifest capture_with(const std::vector<uint64_t>& ordinals) {
  ImageCaptureManifest m = test::test_capture("i1", "set1", ImageBackupKind::incremental, 2, {"f1"}, {});
  const uint64_t size = (*std::max_element(ordinals.begin(), ordinals.end()) + 1) * k_block;
  m.disks[0].size_bytes = size + 10;
  m.disks[0].partitions[0].size_bytes = size;
  ImagePartitionCapture& partition = m.partitions[0];
  partition.size_bytes = size;
  partition.block_size_bytes = k_block;
  for (uint64_t ordinal : ordinals) partition.blocks.push_back({ordinal, ordinal * k_block, k_block, hash_of(ordinal)});
  test::recount(m);
  return m;
}

// One check of image documents over `count` numbers; it asserts its own outcome.
struct Check {
  const char* name;
  std::function<void(const std::vector<uint64_t>&)> run;
};

const std::vector<Check>& checks() {
  static const std::vector<Check> all = {
      {"capture manifest",
       [](const std::vector<uint64_t>& ordinals) {
         const ImageCaptureManifest m = capture_with(ordinals);
         auto checked = image_manifests::validate_capture_manifest(m, "i1");
         ASSERT_TRUE(checked.ok()) << checked.error().to_string();
       }},
      {"checkpoint delta over its inline blocks",
       [](const std::vector<uint64_t>& ordinals) {
         const ImageCaptureManifest capture = capture_with(ordinals);
         const ImagePartitionCapture& inline_partition = capture.partitions[0];
         std::vector<ImagePartitionCapture> partitions = {inline_partition};
         const ImageCheckpointBlockDelta delta{inline_partition.partition_id, inline_partition.disk_id,
                                               inline_partition.volume,       inline_partition.role,
                                               inline_partition.size_bytes,   inline_partition.block_size_bytes,
                                               inline_partition.blocks};
         auto merged = image_manifests::image_checkpoint::merge_block_delta(partitions, delta);
         ASSERT_TRUE(merged.ok()) << merged.error().to_string();
         ASSERT_EQ(partitions[0].blocks.size(), ordinals.size());
       }},
      {"restore chain",
       [](const std::vector<uint64_t>& ordinals) {
         ImageCaptureManifest full = capture_with(ordinals);
         full.kind = ImageBackupKind::full;
         auto composed = image_manifests::dependencies::compose_restore_chain({&full});
         ASSERT_TRUE(composed.ok()) << composed.error().to_string();
         ASSERT_EQ(composed->block_count, ordinals.size());
       }},
      {"image set sequences",
       [](const std::vector<uint64_t>& sequences) {
         std::vector<ImageBackupRecord> records;
         for (uint64_t sequence : sequences) {
           ImageBackupRecord record;
           record.id = util::fmt("b{}", sequence);
           record.set_id = "set1";
           record.sequence = sequence;
           records.push_back(std::move(record));
         }
         auto checked = image_manifests::validate_image_set(test::test_set("set1", std::move(records)), "set1");
         ASSERT_TRUE(checked.ok()) << checked.error().to_string();
       }},
  };
  return all;
}

TEST(CollidingNumbers, CostTheImageDocumentChecksAboutAsMuchAsOrdinaryOnes) {
  // Under the standard hash 20,000 colliding numbers took these checks 11 to 26 times as long as
  // ordinary ones in the sanitizers' build, and the ratio grows with the count.
  constexpr double k_factor = 3;
  const std::vector<uint64_t> colliding = numbers(k_count, true);
  const std::vector<uint64_t> ordinary = numbers(k_count, false);
  // The processor time of one check, not the time on the clock that a busy machine stretches.
  auto seconds = [](const Check& check, const std::vector<uint64_t>& keys) {
    const std::clock_t start = std::clock();
    check.run(keys);
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  };
  for (const Check& check : checks()) {
    SCOPED_TRACE(check.name);
    // The quicker of three runs of each, taken in turn, so that a pause of the machine in one
    // decides nothing.
    double colliding_seconds = std::numeric_limits<double>::infinity();
    double ordinary_seconds = colliding_seconds;
    for (int run = 0; run < 3; ++run) {
      ordinary_seconds = std::min(ordinary_seconds, seconds(check, ordinary));
      colliding_seconds = std::min(colliding_seconds, seconds(check, colliding));
      if (HasFatalFailure()) return;
    }
    EXPECT_LT(colliding_seconds / ordinary_seconds, k_factor)
        << colliding_seconds << " s against " << ordinary_seconds << " s";
  }
}

}  // namespace
}  // namespace qs
