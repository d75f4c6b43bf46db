/*
 * Proves the blocks of a disk image by hashing the bytes read back at each block's position and
 * comparing the digest with the recorded text. verify_blocks_concurrently settles the worker count
 * and gives the pool one job per list entry. Each worker opens the image for itself and hands its
 * own handle and buffer to verify_image_block, which reads through read_exact_at. The jobs share
 * only the path and the list of checks, which they do not change.
 */
#include "verify_image_blocks/verify_image_blocks.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "hashing/blake3.h"
#include "util/format.h"
#include "util/worker_pool.h"

namespace qs::verify_image_blocks {

namespace {

// A block larger than this is read and hashed in pieces, so a recorded block size never decides
// how much memory a worker takes.
constexpr size_t k_max_buffer_bytes = size_t{4} << 20;

engine_error::EngineError unexpected_end() {
  return engine_error::EngineError::io(
      engine_error::IoError::from_kind(engine_error::IoErrorKind::unexpected_eof));
}

}  // namespace

engine_error::Result<void> read_exact_at(const platform::Fd& fd, std::span<uint8_t> buffer,
                                         uint64_t offset) {
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
  // Subtracting from the limit cannot wrap, since offset is already known to be within it; offset
  // plus size could overflow and pass.
  if (offset > limit || buffer.size() > limit - offset) return unexpected_end();
  size_t done = 0;
  while (done < buffer.size()) {
    const size_t n = QS_TRY(platform::pread(fd, buffer.subspan(done), offset + done));
    // Zero bytes before the buffer is full means the end of the file; without this return the loop
    // would never finish.
    if (n == 0) return unexpected_end();
    done += n;
  }
  return engine_error::success();
}

engine_error::Result<ImageFile> open_image_file(const std::filesystem::path& path) {
  ImageFile image;
  image.fd = QS_TRY(platform::open_regular_file(path, platform::FollowLinks::yes));
  image.size = QS_TRY(platform::stat_fd(image.fd)).size;
  return image;
}

engine_error::Result<void> verify_image_block(const ImageFile& image, const ImageBlockCheck& check,
                                              std::vector<uint8_t>& buffer) {
  if (check.offset > image.size || check.size > image.size - check.offset) return unexpected_end();
  // A 10 MiB block gets a 4 MiB buffer and is read as 4, 4 and 2 MiB. For a block of size 0 the
  // loop is skipped and the digest of empty input is compared.
  buffer.resize(static_cast<size_t>(std::min<uint64_t>(check.size, k_max_buffer_bytes)));
  hashing::Blake3Hasher hasher;
  uint64_t done = 0;
  while (done < check.size) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(check.size - done, buffer.size()));
    const std::span<uint8_t> bytes(buffer.data(), piece);
    QS_CHECK(read_exact_at(image.fd, bytes, check.offset + done));
    hasher.update(std::span<const uint8_t>(bytes));
    done += piece;
  }
  if (hasher.finalize_hex() != check.hash) {
    return engine_error::EngineError::message(
        util::fmt(msg::block_mismatch, check.ordinal, check.partition_id));
  }
  return engine_error::success();
}

size_t image_block_worker_count(size_t blocks, std::optional<uint64_t> requested,
                                unsigned available_parallelism) {
  if (blocks < 2) return 1;
  uint64_t wanted = requested.value_or(0);
  if (wanted == 0) wanted = available_parallelism;
  if (wanted == 0) return 1;
  // Asking for 40 workers gives 3 for 3 blocks and 16 for 100 blocks.
  const uint64_t m = std::min<uint64_t>(wanted, blocks);
  if (m < 2) return 1;
  return static_cast<size_t>(std::min<uint64_t>(m, k_max_workers));
}

engine_error::Result<uint64_t> verify_blocks_concurrently(
    const std::filesystem::path& image_path, const std::vector<ImageBlockCheck>& checks,
    std::optional<uint64_t> requested_workers) {
  if (checks.empty()) return uint64_t{0};
  size_t workers = 1;
  if (checks.size() >= 2) {
    workers = image_block_worker_count(checks.size(), requested_workers, std::thread::hardware_concurrency());
  }
  // State owned by one worker, so neither the handle nor the buffer needs a lock; the buffer is
  // reused from block to block.
  struct Worker {
    ImageFile image;
    std::vector<uint8_t> buffer;
  };
  QS_CHECK(util::worker_pool::run_with_state(
      workers, checks.size(),
      [&]() -> engine_error::Result<Worker> {
        return Worker{QS_TRY(open_image_file(image_path)), {}};
      },
      [&](Worker& worker, size_t index) {
        // The index is the place in the list, not the block's ordinal, which counts within one
        // partition.
        return verify_image_block(worker.image, checks[index], worker.buffer);
      }));
  return static_cast<uint64_t>(checks.size());
}

}  // namespace qs::verify_image_blocks
