/*
 * Checks that decompression returns exactly the declared number of bytes or an error, for
 * one-shot, owned-buffer, streamed and hashing calls alike. Most tests build plain bytes with
 * content, compress them with zstd, then feed the stored form back, directly or through streamed,
 * which serves it piece by piece. Failures go through err, which flattens a result into its
 * message, so the expected texts pin the wording as well as the outcome. Damaged, oversized and
 * multi-frame inputs follow, and the last test runs one-shot and streamed calls on several threads
 * at once.
 */
#include "compression/compression.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hashing/blake3.h"

namespace qs {
namespace {

// Repeatable data: the same size and seed give the same bytes, as the generator relies only on
// uint32_t wraparound. About one byte in seven comes from the generator; the others cycle through
// 'a' to 'm', so index 12 gives 'm' and index 13 gives 'a' again.
std::vector<uint8_t> content(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>((x >> 16) % 7 == 0 ? x >> 8 : 'a' + (i % 13));  // compressible, not trivial
  }
  return out;
}

std::vector<uint8_t> zstd(const std::vector<uint8_t>& plain, int level = 3) {
  // ZSTD_compressBound is the worst-case size, so the single call has room even when the data does
  // not shrink; the resize then cuts the buffer to the bytes really written.
  std::vector<uint8_t> out(ZSTD_compressBound(plain.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Streams `stored` through a reader that hands out at most `chunk` bytes per call.
engine_error::Result<std::vector<uint8_t>> streamed(const std::vector<uint8_t>& stored,
                                                    uint64_t expected, size_t chunk = 1000) {
  size_t pos = 0;
  // The lambda holds references to pos and stored, so it is usable only inside this call.
  // Returning 0 is how it signals the end of the input.
  compression::StoredReader reader = [&](std::span<uint8_t> out) -> engine_error::Result<size_t> {
    // The smallest of free space, bytes left and chunk wins: 2500 stored bytes with chunk 1000 and
    // a large buffer come out as 1000, 1000, 500, then 0.
    size_t n = std::min({out.size(), stored.size() - pos, chunk});
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes; the streamed({}, 5) case below gets here that way.
    if (n != 0) std::memcpy(out.data(), stored.data() + pos, n);
    pos += n;
    return n;
  };
  return compression::decompress_exact_streamed(reader, expected);
}

template <class T>
std::string err(const engine_error::Result<T>& r) {
  // No expected message equals this marker, so an unwanted success shows up as an ordinary string
  // mismatch instead of reading an error that is not there.
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().kind(), engine_error::EngineError::Kind::Message);
  return r.error().to_string();
}

TEST(Compression, RoundTripsInEveryForm) {
  // 65536 and 65537 sit on either side of the 64 KiB edge. A zstd block holds at most 128 KiB of
  // content, so 300000 bytes need at least three blocks.
  for (size_t n : {size_t{1}, size_t{100}, size_t{65536}, size_t{65537}, size_t{300000}, size_t{4194304}}) {
    const auto plain = content(n, static_cast<uint32_t>(n));
    const auto stored = zstd(plain);
    const std::string digest = hashing::blake3_hex(plain);
    for (uint8_t code : {uint8_t{1}, uint8_t{2}, uint8_t{255}}) {  // every nonzero code means zstd
      auto one = compression::decompress_exact(code, stored, n);
      ASSERT_TRUE(one.ok()) << err(one);
      EXPECT_TRUE(*one == plain) << n;
      auto hashed = compression::hash_decompressed_exact(code, stored, n);
      ASSERT_TRUE(hashed.ok()) << err(hashed);
      EXPECT_EQ(*hashed, digest);
    }
    auto owned = compression::decompress_exact_owned(1, stored, n);
    ASSERT_TRUE(owned.ok());
    EXPECT_TRUE(*owned == plain);
    // Chunks of 1 and 7 bytes split frame and block headers across reader calls, so the decoder
    // has to carry partial input over from one call to the next.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{131072}}) {
      if (chunk == 1 && n > 70000) continue;  // byte-at-a-time is slow and adds nothing at size
      auto s = streamed(stored, n, chunk);
      ASSERT_TRUE(s.ok()) << err(s);
      EXPECT_TRUE(*s == plain) << n << " chunk " << chunk;
    }
  }
}

// Code 0 means the stored bytes are the content itself, so the only thing that can go wrong is the
// length, and it must match exactly in both directions.
TEST(Compression, UncompressedBlobs) {
  const std::vector<uint8_t> ten(10, 'x');
  EXPECT_EQ(err(compression::decompress_exact(0, ten, 11)), "raw blob length 10 != expected 11");
  EXPECT_EQ(err(compression::decompress_exact_owned(0, ten, 9)), "raw blob length 10 != expected 9");
  EXPECT_EQ(err(compression::hash_decompressed_exact(0, ten, 11)), "raw blob length 10 != expected 11");

  // Zero bytes declared as zero is a valid blob, not an error.
  auto empty = compression::decompress_exact(0, {}, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto one = compression::decompress_exact(0, ten, 10);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, ten);
  auto hashed = compression::hash_decompressed_exact(0, ten, 10);
  ASSERT_TRUE(hashed.ok());
  EXPECT_EQ(*hashed, hashing::blake3_hex(*one));

  // The owned form hands back the very buffer.
  std::vector<uint8_t> buffer(ten);
  const uint8_t* before = buffer.data();
  auto owned = compression::decompress_exact_owned(0, std::move(buffer), 10);
  ASSERT_TRUE(owned.ok());
  // A copy would hold equal bytes at another address, so comparing pointers is what proves that
  // the moved-in buffer was passed through.
  EXPECT_EQ(owned->data(), before);
}

TEST(Compression, ContentLongerOrShorterThanDeclared) {
  const auto hundred = zstd(content(100));
  // Too much content makes the one-shot call fail inside zstd, whose own text follows the prefix,
  // so only the prefix is compared. The streamed and hashing forms notice the excess themselves
  // and name the expected length.
  EXPECT_TRUE(err(compression::decompress_exact(1, hundred, 99)).starts_with("zstd decompress failed: "));
  EXPECT_EQ(err(streamed(hundred, 99)), "zstd decompressed length exceeds expected 99");
  EXPECT_EQ(err(compression::hash_decompressed_exact(1, hundred, 99)), "zstd decompressed length exceeds expected 99");

  const auto ninety_eight = zstd(content(98));
  // Content that is too short decodes without any zstd error; only the final comparison of 98 with
  // 99 rejects it, in all four forms.
  EXPECT_EQ(err(compression::decompress_exact(1, ninety_eight, 99)), "zstd decompressed length 98 != expected 99");
  EXPECT_EQ(err(compression::decompress_exact_owned(2, ninety_eight, 99)), "zstd decompressed length 98 != expected 99");
  EXPECT_EQ(err(streamed(ninety_eight, 99)), "zstd decompressed length 98 != expected 99");
  EXPECT_EQ(err(compression::hash_decompressed_exact(2, ninety_eight, 99)), "zstd decompressed length 98 != expected 99");
}

TEST(Compression, StreamedFormStopsOneStepPastTheDeclaredLength) {
  // 4 MiB of zeros compresses to almost nothing; a hostile blob declaring one byte must not make
  // the reader produce the whole content.
  const auto bomb = zstd(std::vector<uint8_t>(4u << 20, 0), 19);
  size_t pos = 0;
  compression::StoredReader reader = [&](std::span<uint8_t> out) -> engine_error::Result<size_t> {
    size_t n = std::min(out.size(), bomb.size() - pos);
    std::memcpy(out.data(), bomb.data() + pos, n);
    pos += n;
    return n;
  };
  EXPECT_EQ(err(compression::decompress_exact_streamed(reader, 1)), "zstd decompressed length exceeds expected 1");
  // The reader captured pos by reference, so it must be rewound or the second run would start
  // where the first one stopped. Declaring 4194303 for 4194304 bytes leaves the excess at the very
  // last byte.
  pos = 0;
  EXPECT_EQ(err(compression::decompress_exact_streamed(reader, (4u << 20) - 1)),
            "zstd decompressed length exceeds expected 4194303");
}

TEST(Compression, DamagedAndTruncatedInput) {
  const auto plain = content(200000);
  const auto stored = zstd(plain);
  struct Case { std::string name; std::vector<uint8_t> bytes; };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"not zstd", std::vector<uint8_t>(64, 'q')});
  cases.push_back({"truncated", std::vector<uint8_t>(stored.begin(), stored.begin() + stored.size() / 2)});
  cases.push_back({"last byte missing", std::vector<uint8_t>(stored.begin(), stored.end() - 1)});
  auto trailing = stored;
  trailing.push_back(0x42);
  cases.push_back({"trailing garbage", trailing});
  auto flipped = stored;
  // XOR with 0xFF inverts all eight bits, so the byte is certain to differ from the original.
  flipped[stored.size() / 2] ^= 0xFF;
  cases.push_back({"flipped byte", flipped});
  for (const auto& c : cases) {
    auto one = compression::decompress_exact(1, c.bytes, plain.size());
    auto s = streamed(c.bytes, plain.size());
    auto h = compression::hash_decompressed_exact(1, c.bytes, plain.size());
    // A flipped byte inside a literal section can decode to other bytes of the same length; the
    // blob's digest catches that later. What must never happen is a short or long success.
    if (one.ok()) {
      EXPECT_EQ(one->size(), plain.size()) << c.name;
      ASSERT_TRUE(s.ok()) << c.name;
      EXPECT_EQ(*s, *one) << c.name;
      continue;
    }
    // The short prefix covers both kinds of failure: "zstd decompress failed: ..." and "zstd
    // decompressed length ...".
    EXPECT_TRUE(err(one).starts_with("zstd ")) << c.name << ": " << err(one);
    EXPECT_FALSE(s.ok()) << c.name;
    EXPECT_FALSE(h.ok()) << c.name;
  }
  // Index 2 is the "truncated" case, so the order of the push_back calls above matters. Input that
  // stops inside a frame is reported as a source size error, not as a length mismatch.
  EXPECT_EQ(err(streamed(cases[2].bytes, plain.size())), "zstd decompress failed: Src size is incorrect");
  // With no input at all no frame was begun, so the result counts as zero bytes of content and
  // fails on length.
  EXPECT_EQ(err(streamed({}, 5)), "zstd decompressed length 0 != expected 5");
}

TEST(Compression, ReaderErrorsAreReported) {
  compression::StoredReader failing = [](std::span<uint8_t>) -> engine_error::Result<size_t> {
    return engine_error::EngineError::message("pack file vanished");
  };
  EXPECT_EQ(err(compression::decompress_exact_streamed(failing, 10)), "zstd decompress failed: pack file vanished");
}

TEST(Compression, ConcatenatedFramesAndSkippableFrames) {
  const auto a = content(5000, 1), b = content(7000, 2);
  auto stored = zstd(a);
  const auto second = zstd(b);
  // A skippable frame: magic 0x184D2A50, 4-byte length, payload.
  const uint8_t skippable[] = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 'x', 'y', 'z'};
  stored.insert(stored.end(), std::begin(skippable), std::end(skippable));
  stored.insert(stored.end(), second.begin(), second.end());
  std::vector<uint8_t> whole(a);
  whole.insert(whole.end(), b.begin(), b.end());
  // The declared length covers all frames together, 5000 + 7000 = 12000, so stopping after the
  // first frame would fail.
  auto one = compression::decompress_exact(1, stored, whole.size());
  ASSERT_TRUE(one.ok()) << err(one);
  EXPECT_EQ(*one, whole);
  auto s = streamed(stored, whole.size(), 333);
  ASSERT_TRUE(s.ok()) << err(s);
  EXPECT_EQ(*s, whole);
}

TEST(Compression, ThreadsDecompressAtOnce) {
  // Each thread reuses its own contexts; interleaved use must never mix their state.
  std::vector<std::vector<uint8_t>> plains, stored;
  for (uint32_t i = 0; i < 4; ++i) {
    // Each item has its own size and seed (100000, 107777, 115554 and 123331 bytes), so state
    // leaking between threads would show as a wrong length or wrong bytes.
    plains.push_back(content(100000 + i * 7777, i + 10));
    stored.push_back(zstd(plains.back()));
  }
  // One counter per thread: no two threads write the same element, so no lock is needed, and the
  // main thread reads them only after the joins.
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Threads in the same round work on different blobs, and each moves to the next one every
        // round: thread 1 in round 3 takes item 0.
        size_t i = (t + round) % 4;
        auto one = compression::decompress_exact(1, stored[i], plains[i].size());
        auto s = streamed(stored[i], plains[i].size(), 4096);
        if (!one.ok() || *one != plains[i] || !s.ok() || *s != plains[i]) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace qs
