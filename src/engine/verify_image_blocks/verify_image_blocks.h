// Image block verification: proves that every captured block of a restored raw disk image came
// back exactly, by reading each block's bytes at its position in the image file and comparing
// their BLAKE3 digest with the one recorded at capture.
//
// The blocks are spread over at most 16 scoped workers of the engine's worker pool (fewer when
// QUORRELSTONE_VERIFY_IMAGE_CONCURRENCY, read once by the verify run, says so, never more than
// the blocks), each with its own
// read handle and one reusable buffer; no block is ever held whole when it is larger than the
// buffer, and no image is read into memory. The first failure stops the handing out of blocks,
// and the failure reported is that of the lowest-numbered failing block, whatever the number of
// workers. Every worker is joined before the call returns; calls may run from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error/result.h"
#include "platform/platform.h"

namespace qs::verify_image_blocks {

namespace msg {
inline constexpr std::string_view block_mismatch = "restored block {} of partition {} does not match the captured hash";
}  // namespace msg

inline constexpr std::string_view k_concurrency_env = "QUORRELSTONE_VERIFY_IMAGE_CONCURRENCY";
inline constexpr size_t k_max_workers = 16;

// One block to check: built by the caller from a captured block and the restored disk's layout.
struct ImageBlockCheck {
  std::string hash;          // captured BLAKE3 digest, 64 lowercase hexadecimal characters
  std::string partition_id;  // the captured partition the block belongs to
  uint64_t offset = 0;       // byte position of the block in the restored disk image
  uint64_t size = 0;         // length in bytes
  uint64_t ordinal = 0;      // the block's ordinal within its partition

  bool operator==(const ImageBlockCheck&) const = default;
};

// Fills the whole buffer by positioned reads from `offset`, continuing short reads. An end of file
// before the buffer is full, or a range that no file can hold (beyond 2^63 - 1 bytes), fails with
// the `Io` error of kind unexpected end of file; no byte past the file is asked for.
engine_error::Result<void> read_exact_at(const platform::Fd& fd, std::span<uint8_t> buffer,
                                         uint64_t offset);

// An image file open for positioned reads, with the size it had when opened.
struct ImageFile {
  platform::Fd fd;
  uint64_t size = 0;
};
engine_error::Result<ImageFile> open_image_file(const std::filesystem::path& path);

// Checks one block with the caller's reusable buffer. A block that reaches past the end of the
// file fails with the `Io` error of kind unexpected end of file; a digest that differs from
// `hash` as text fails with "restored block {} of partition {} does not match the captured hash".
engine_error::Result<void> verify_image_block(const ImageFile& image, const ImageBlockCheck& check,
                                              std::vector<uint8_t>& buffer);

// The number of workers for `blocks` blocks: the `requested` count (the variable as the verify run
// read it: a decimal number, one leading "+" allowed, above 0), else the machine's available
// parallelism (0: unknown), capped at the blocks and at 16; 1 means the calling thread checks the
// blocks in order.
size_t image_block_worker_count(size_t blocks, std::optional<uint64_t> requested, unsigned available_parallelism);

// Checks every block of the list against the image file: the number of blocks verified (the
// list's length), or the error of the lowest-numbered failing block. An empty list returns 0
// without touching the file. `requested_workers` is the count the variable asks for
// (nothing when unset or not a count above 0), weighed by image_block_worker_count.
engine_error::Result<uint64_t> verify_blocks_concurrently(
    const std::filesystem::path& image_path, const std::vector<ImageBlockCheck>& checks,
    std::optional<uint64_t> requested_workers);

}  // namespace qs::verify_image_blocks
