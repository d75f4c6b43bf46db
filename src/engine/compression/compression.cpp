#include "compression/compression.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "hashing/blake3.h"
#include "util/format.h"

namespace qs::compression {

namespace {

// Every sentence this module can say.
namespace msg {
constexpr std::string_view raw_length_mismatch = "raw blob length {} != expected {}";
constexpr std::string_view zstd_failed = "zstd decompress failed: {}";
constexpr std::string_view zstd_length_mismatch = "zstd decompressed length {} != expected {}";
constexpr std::string_view zstd_length_overflow = "zstd decompressed length overflow";
constexpr std::string_view zstd_length_exceeds = "zstd decompressed length exceeds expected {}";
}  // namespace msg

engine_error::EngineError zstd_failed(std::string_view why) {
  return engine_error::EngineError::message(util::fmt(msg::zstd_failed, why));
}
engine_error::EngineError zstd_failed(size_t code) { return zstd_failed(ZSTD_getErrorName(code)); }

struct DCtxFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// One decompression context per thread and use, created on first need and reset before every
// use. A use that finds its context busy (a reader callback that itself decompresses) gets a
// private context instead of corrupting the outer one.
class ContextLease {
 public:
  ContextLease(DCtxPtr& slot, bool& busy) : busy_(busy) {
    if (!busy_) {
      if (!slot) slot.reset(ZSTD_createDCtx());
      ctx_ = slot.get();
      busy_ = ctx_ != nullptr;
      owns_busy_ = busy_;
    } else {
      own_.reset(ZSTD_createDCtx());
      ctx_ = own_.get();
    }
    if (ctx_ != nullptr) ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_and_parameters);
  }
  ~ContextLease() {
    if (owns_busy_) busy_ = false;
  }
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;
  ZSTD_DCtx* get() const { return ctx_; }

 private:
  bool& busy_;
  bool owns_busy_ = false;
  DCtxPtr own_;
  ZSTD_DCtx* ctx_ = nullptr;
};

thread_local DCtxPtr t_oneshot_ctx;
thread_local bool t_oneshot_busy = false;
thread_local DCtxPtr t_stream_ctx;
thread_local bool t_stream_busy = false;

engine_error::Result<void> check_raw_length(size_t stored_len, uint64_t expected_len) {
  if (stored_len != expected_len)
    return engine_error::EngineError::message(
        util::fmt(msg::raw_length_mismatch, stored_len, expected_len));
  return engine_error::success();
}

engine_error::Result<std::vector<uint8_t>> zstd_oneshot(std::span<const uint8_t> stored,
                                                        uint64_t expected_len) {
  // The first frame is checked before any output is made: a frame that cannot be walked, or one
  // that declares more content than expected, fails the decode anyway, and a damaged blob must
  // not cost a buffer of the full expected length first.
  if (!stored.empty()) {
    size_t frame = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
    if (ZSTD_isError(frame)) return zstd_failed(frame);
    unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
    if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > expected_len)
      return zstd_failed(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
  }
  ContextLease lease(t_oneshot_ctx, t_oneshot_busy);
  if (lease.get() == nullptr) return zstd_failed("cannot allocate a decompression context");
  // Left uninitialised: the decoder writes every byte that is kept.
  const size_t capacity = static_cast<size_t>(expected_len);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity == 0 ? 1 : capacity]);
  size_t got = ZSTD_decompressDCtx(lease.get(), buffer.get(), capacity, stored.data(), stored.size());
  if (ZSTD_isError(got)) return zstd_failed(got);
  if (got != expected_len)
    return engine_error::EngineError::message(util::fmt(msg::zstd_length_mismatch, got, expected_len));
  return std::vector<uint8_t>(buffer.get(), buffer.get() + got);
}

// Pulls decoded bytes out of a zstd stream, one step at a time, from a StoredReader.
class StreamDecoder {
 public:
  StreamDecoder(const StoredReader& reader, ZSTD_DCtx* ctx)
      : reader_(reader), ctx_(ctx), in_buf_(ZSTD_DStreamInSize()) {}

  // Fills `out` as far as the stream allows; returns 0 only at the end of the decoded stream.
  engine_error::Result<size_t> read_step(std::span<uint8_t> out) {
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    while (ob.pos < ob.size) {
      if (in_.pos == in_.size && !input_ended_) {
        auto got = reader_(std::span<uint8_t>(in_buf_));
        if (!got.ok()) return zstd_failed(got.error().to_string());
        size_t n = std::min(*got, in_buf_.size());
        in_ = ZSTD_inBuffer{in_buf_.data(), n, 0};
        if (n == 0) input_ended_ = true;
      }
      const size_t in_before = in_.pos;
      const size_t out_before = ob.pos;
      size_t ret = ZSTD_decompressStream(ctx_, &ob, &in_);
      if (ZSTD_isError(ret)) return zstd_failed(ret);
      // A call that moved nothing says nothing about the frame: after a finished frame the
      // decoder asks for the next header even when no input is left.
      const bool progressed = in_.pos != in_before || ob.pos != out_before;
      if (progressed) frame_complete_ = ret == 0;
      if (input_ended_ && in_.pos == in_.size && !progressed) {
        // Nothing left to read and nothing more came out: either every frame ended, or the
        // stored bytes stop inside one.
        if (!frame_complete_) return zstd_failed(ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
        break;
      }
    }
    return ob.pos;
  }

 private:
  const StoredReader& reader_;
  ZSTD_DCtx* ctx_;
  std::vector<uint8_t> in_buf_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool input_ended_ = false;
  bool frame_complete_ = true;  // no frame has begun yet
};

// The streamed algorithm: each decoded step is counted against the expected length before it is
// handed to `sink`, so a blob that decodes to more than it declared stops one step past it.
template <class Sink>
engine_error::Result<void> stream_exact(const StoredReader& reader, uint64_t expected_len,
                                        Sink&& sink) {
  ContextLease lease(t_stream_ctx, t_stream_busy);
  if (lease.get() == nullptr) return zstd_failed("cannot allocate a decompression context");
  StreamDecoder decoder(reader, lease.get());
  std::vector<uint8_t> step(k_stream_step);
  uint64_t total = 0;
  for (;;) {
    size_t n = QS_TRY(decoder.read_step(step));
    if (n == 0) break;
    uint64_t next = 0;
    if (__builtin_add_overflow(total, static_cast<uint64_t>(n), &next)) {
      return engine_error::EngineError::message(std::string(msg::zstd_length_overflow));
    }
    if (next > expected_len)
      return engine_error::EngineError::message(util::fmt(msg::zstd_length_exceeds, expected_len));
    total = next;
    sink(std::span<const uint8_t>(step.data(), n));
  }
  if (total != expected_len)
    return engine_error::EngineError::message(
        util::fmt(msg::zstd_length_mismatch, total, expected_len));
  return engine_error::success();
}

StoredReader span_reader(std::span<const uint8_t>& rest) {
  return [&rest](std::span<uint8_t> out) -> engine_error::Result<size_t> {
    size_t n = std::min(out.size(), rest.size());
    if (n != 0) std::memcpy(out.data(), rest.data(), n);
    rest = rest.subspan(n);
    return n;
  };
}

}  // namespace

engine_error::Result<std::vector<uint8_t>> decompress_exact(uint8_t compression,
                                                            std::span<const uint8_t> stored,
                                                            uint64_t expected_len) {
  if (compression == k_compression_none) {
    QS_CHECK(check_raw_length(stored.size(), expected_len));
    return std::vector<uint8_t>(stored.begin(), stored.end());
  }
  return zstd_oneshot(stored, expected_len);
}

engine_error::Result<std::vector<uint8_t>> decompress_exact_owned(uint8_t compression,
                                                                  std::vector<uint8_t> stored,
                                                                  uint64_t expected_len) {
  if (compression == k_compression_none) {
    QS_CHECK(check_raw_length(stored.size(), expected_len));
    return stored;  // the very buffer, moved
  }
  return zstd_oneshot(stored, expected_len);
}

engine_error::Result<std::vector<uint8_t>> decompress_exact_streamed(const StoredReader& reader,
                                                                     uint64_t expected_len) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(expected_len));
  QS_CHECK(stream_exact(reader, expected_len,
                        [&out](std::span<const uint8_t> step) { out.insert(out.end(), step.begin(), step.end()); }));
  return out;
}

engine_error::Result<std::string> hash_decompressed_exact(uint8_t compression,
                                                          std::span<const uint8_t> stored,
                                                          uint64_t expected_len) {
  if (compression == k_compression_none) {
    QS_CHECK(check_raw_length(stored.size(), expected_len));
    return hashing::blake3_hex(stored);
  }
  hashing::Blake3Hasher hasher;
  std::span<const uint8_t> rest = stored;
  QS_CHECK(stream_exact(span_reader(rest), expected_len,
                        [&hasher](std::span<const uint8_t> step) { hasher.update(step); }));
  return hasher.finalize_hex();
}

}  // namespace qs::compression
