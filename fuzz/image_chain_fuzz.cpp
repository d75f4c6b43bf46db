// Runs the image document rules over arbitrary bytes: a capture manifest through its validation
// and, as a full image of its own chain, through composition and the resolved-chain check; an
// image set through its validation and the checks across sets; a block-delta document merged
// into an empty checkpoint and into the manifest's partitions; the first line as a block-delta
// file number. Oracles: nothing crashes or allocates from a declared count, a validated full
// manifest composes to itself apart from block order, and a composed chain's totals agree with
// its blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hashing/keyed_text.h"
#include "image_manifests/dependencies/dependencies.h"
#include "image_manifests/image_checkpoint.h"
#include "image_manifests/image_manifests.h"
#include "image_manifests/set_authority.h"
#include "records/image/image_capture.h"
#include "records/image/image_checkpoint.h"
#include "records/image/image_set.h"
#include "util/text.h"
#include "verify_image/image_chain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qs;
  std::string_view doc(reinterpret_cast<const char*>(data), size);

  auto manifest = records::image_records::parse_image_capture_manifest(doc);
  if (manifest.ok()) {
    const bool valid = image_manifests::validate_capture_manifest(*manifest, manifest->backup_id).ok();
    (void)image_manifests::dependencies::check_chain_kinds({&*manifest});
    auto composed = image_manifests::dependencies::compose_restore_chain({&*manifest});
    if (composed.ok()) {
      uint64_t blocks = 0;
      qs::hashing::KeyedTextSet hashes;
      for (const auto& p : composed->partitions) {
        blocks += p.blocks.size();
        for (const auto& b : p.blocks) hashes.insert(b.hash);
      }
      if (blocks != composed->block_count || hashes.size() != composed->object_count) std::abort();
      if (valid && manifest->kind == records::image_records::ImageBackupKind::full) {
        if (composed->total_bytes != manifest->total_bytes) std::abort();
      }
      (void)verify_image::check_resolved_chain(*composed);
    }
  }

  auto set = records::image_records::parse_image_set_manifest(doc);
  if (set.ok()) {
    (void)image_manifests::validate_image_set(*set, set->set_id);
    image_manifests::sort_backups(*set);
    (void)image_manifests::set_authority::check_set_authority({*set, *set});
    (void)image_manifests::set_authority::check_set_authority({*set});
  }

  auto deltas = records::image_records::parse_image_checkpoint_deltas(doc);
  if (deltas.ok()) {
    records::image_records::ImageCaptureCheckpoint checkpoint;
    for (const auto& delta : *deltas) {
      if (!image_manifests::image_checkpoint::merge_block_delta(checkpoint.partitions, delta).ok())
        break;
    }
    image_manifests::image_checkpoint::recount_checkpoint_totals(checkpoint);
    if (manifest.ok()) {
      for (const auto& delta : *deltas)
        (void)image_manifests::image_checkpoint::merge_block_delta(manifest->partitions, delta);
    }
  }

  std::string_view line = doc.substr(0, doc.find('\n'));
  if (auto number = util::text::parse_count(line)) {
    if (std::to_string(*number).size() > line.size()) std::abort();
  }
  return 0;
}
