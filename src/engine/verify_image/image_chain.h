// Image chain verification, the last phase of a verification run: every complete backup record
// of every image set has its capture manifest loaded, its restore chain resolved and composed,
// and the composed chain's partitions and blocks checked against its totals; capture manifests
// no complete record refers to are then explained from their capture checkpoints.
//
// Every finding becomes one ImageChainIssue and the phase goes on; only a failure to load the
// image sets or to list the capture manifest files ends it. Reads only; runs on the calling
// thread.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "engine_error/result.h"
#include "records/image/image_capture.h"
#include "restore_reader/repo_artifacts.h"
#include "restore_reader/restore_reader.h"
#include "verify_report/verify_report.h"

namespace qs::verify_image {

struct ImageChainSummary {
  std::vector<verify_report::ImageChainIssue> issues;
  uint64_t verified_image_chain_count = 0;
  uint64_t external_image_artifact_count = 0;
  uint64_t verified_external_image_artifact_count = 0;
  uint64_t external_image_artifact_bytes = 0;
};

// `requested_block_workers`: the worker count QUORRELSTONE_VERIFY_IMAGE_CONCURRENCY asks for, as the
// verify run read it (nothing when unset or not a count above 0), for the blocks of restored
// external images. Every image document is read through `artifacts`, the run's reader of
// repository artifacts. A recorded external image artifact counts as verified only when every
// captured block of its backup was compared with the artifact's bytes and matched.
engine_error::Result<ImageChainSummary> verify_image_chain(
    const restore_reader::repo_artifacts::ArtifactReader& artifacts,
    const std::set<std::string>& failed_image_manifests,
    const std::optional<std::string>& external_image_passphrase,
    std::optional<uint64_t> requested_block_workers);

// Nothing, or the first finding about a composed chain's partitions, blocks and totals.
std::optional<std::string> check_resolved_chain(
    const records::image_records::ImageCaptureManifest& resolved);
std::optional<std::string> check_block_placement(
    const records::image_records::ImagePartitionCapture& partition,
    const records::image_records::ImageBlockRef& block);

verify_report::ImageChainIssue make_chain_issue(std::string backup_id, std::string set_id,
                                                records::image_records::ImageBackupKind kind,
                                                std::string error);
// By set id, backup id, error text, kind (full, differential, incremental), then repairable.
bool compare_chain_issues(const verify_report::ImageChainIssue& a, const verify_report::ImageChainIssue& b);

}  // namespace qs::verify_image
