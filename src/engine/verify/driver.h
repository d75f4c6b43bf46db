// The verification driver, the engine behind the `verify` command: it reads every snapshot
// manifest and image capture manifest, collects what they reference, runs the loose-object
// phase, blob verification, (full mode) file-content verification and the image phase, merges
// their findings into one VerifyReport and decides its health.
//
// It takes no lock and writes nothing into the repository. It runs on the calling thread; only
// the passes over packs use worker threads, joined before they return.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine_error/result.h"
#include "restore_reader/restore_reader.h"
#include "verify_blobs/pack_checks.h"
#include "verify_report/verify_report.h"

namespace qs::verify {

enum class VerifyMode { quick, full };

// The options a verify run takes from the environment, read and parsed once when it starts and
// handed to its passes as values: the worker counts they ask for, nothing when unset or not a
// count above 0; each pass weighs its own against its work.
struct VerifyEnvironment {
  std::optional<uint64_t> concurrency;        // QUORRELSTONE_VERIFY_CONCURRENCY
  std::optional<uint64_t> image_concurrency;  // QUORRELSTONE_VERIFY_IMAGE_CONCURRENCY
};

VerifyEnvironment read_verify_environment();

// Called after the health is decided unless the options switch status updates off. This build
// ships no status beacon, so the default does nothing; the seam keeps the driver's contract.
using StatusUpdate = void (*)(const restore_reader::RestoreReader& reader, VerifyMode mode,
                              verify_report::VerifyHealth health);

// The steps of a run, told to whoever shows them as each begins (on the calling thread); the two
// counted ones (the blobs read from their packs, the files rebuilt in full mode) tell their totals
// and their work through `pass`, the files' from worker threads.
enum class VerifyStep { reading_snapshots, checking_objects, checking_blobs, checking_files, checking_images };
struct VerifyProgress {
  std::function<void(VerifyStep)> step;
  verify_blobs::PassProgress pass;
};

engine_error::Result<verify_report::VerifyReport> verify_repository(
    const restore_reader::RestoreReader& reader, VerifyMode mode,
    const verify_report::VerifyOptions& options, StatusUpdate status_update = nullptr,
    const VerifyProgress& progress = {});

}  // namespace qs::verify
