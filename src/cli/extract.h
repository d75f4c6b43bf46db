// extract: one path of one snapshot restored into a target folder, and only into a target where
// none of the files to be restored exists yet and that lies outside the repository. Before the
// gate decides, what killed runs left is removed: their staging files beneath the target and
// their entries in the repository's lock folder. A gate previews the restore with the policy that
// skips existing files and refuses when any selected file is already there or the preview is
// blocked; only then is the same selection handed to the restore driver, which takes the
// repository lock and previews again. A file that appears at the target after the gate is never
// replaced (the publication refuses it).
//
// Runs on the caller's thread; the restore driver starts and joins its own workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine_error/result.h"
#include "json/record.h"
#include "progress.h"
#include "restore_reader/restore_reader.h"

namespace qs::cli {

struct ExtractSummary {
  std::string snapshot_id;
  std::string item_path;
  std::string target_root;
  uint64_t files_written = 0;
  uint64_t bytes_written = 0;
};

const json::RecordDef<ExtractSummary>& json_record_def(const ExtractSummary*);

// `progress`, when given, is told each step and the files written.
engine_error::Result<ExtractSummary> extract_item(const restore_reader::RestoreReader& reader,
                                                  std::string_view snapshot_id,
                                                  std::string_view item_path,
                                                  const std::filesystem::path& target,
                                                  ProgressLine* progress = nullptr);

}  // namespace qs::cli
