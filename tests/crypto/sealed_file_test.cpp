#include "crypto/sealed_file.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "crypto/constants.h"

namespace qs {
namespace {

constexpr std::string_view k_decrypt_failed = "aead decrypt failed (wrong key, tampered, or wrong aad)";

std::array<uint8_t, 32> key_of(uint8_t seed) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string error_text(const Result<std::vector<uint8_t>>& r) {
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Message);
  return r.error().to_string();
}

TEST(SealedFile, SealedBufferLayoutAndRoundTrip) {
  const auto key = key_of(1);
  for (std::string_view plain : {std::string_view(""), std::string_view("x"), std::string_view("snapshot manifest")}) {
    auto sealed = sealed_file::seal_buffer(key, "repo|snapshot|1", bytes_of(plain));
    ASSERT_TRUE(sealed.ok());
    ASSERT_EQ(sealed->size(), plain.size() + 45);
    EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 4), "PCE1");
    EXPECT_EQ((*sealed)[4], 1);
    auto opened = sealed_file::open_sealed_buffer(key, "repo|snapshot|1", *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(*opened, bytes_of(plain));
  }
}

TEST(SealedFile, EverySealDrawsAFreshNonce) {
  const auto key = key_of(2);
  auto a = sealed_file::seal_buffer(key, "aad", bytes_of("same"));
  auto b = sealed_file::seal_buffer(key, "aad", bytes_of("same"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_NE(std::vector<uint8_t>(a->begin() + 5, a->begin() + 29), std::vector<uint8_t>(b->begin() + 5, b->begin() + 29));
  EXPECT_TRUE(sealed_file::open_sealed_buffer(key, "aad", *a).ok());
  EXPECT_TRUE(sealed_file::open_sealed_buffer(key, "aad", *b).ok());
}

TEST(SealedFile, OpenSealedBufferErrorsInOrder) {
  std::vector<uint8_t> header = bytes_of("PCE1");
  header.push_back(1);
  auto with_len = [&](std::vector<uint8_t> prefix, size_t len) {
    prefix.resize(len, 0xAB);
    return prefix;
  };
  std::vector<uint8_t> bad_both = bytes_of("XCE1");
  bad_both.push_back(9);
  std::vector<uint8_t> v0 = bytes_of("PCE1");
  v0.push_back(0);
  std::vector<uint8_t> v2 = bytes_of("PCE1");
  v2.push_back(2);
  struct Case { std::string name; std::vector<uint8_t> input; std::string want; };
  const Case cases[] = {
      {"empty", {}, "sealed buffer too short"},
      {"28 bytes with good header", with_len(header, 28), "sealed buffer too short"},
      {"28 bytes of garbage", with_len(bad_both, 28), "sealed buffer too short"},
      {"29 bytes, no tag", with_len(header, 29), std::string(k_decrypt_failed)},
      {"44 bytes, short tag", with_len(header, 44), std::string(k_decrypt_failed)},
      {"45 bytes of junk", with_len(header, 45), std::string(k_decrypt_failed)},
      {"magic and version wrong", with_len(bad_both, 60), "bad sealed-file magic"},
      {"version 0", with_len(v0, 60), "unsupported sealed-file version 0"},
      {"version 2", with_len(v2, 60), "unsupported sealed-file version 2"},
  };
  const auto key = key_of(3);
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(sealed_file::open_sealed_buffer(key, "aad", c.input)), c.want) << c.name;
  }
}

TEST(SealedFile, EveryDamagedByteIsCaught) {
  const auto key = key_of(4);
  auto sealed = sealed_file::seal_buffer(key, "repo|index|1", bytes_of("durable pack index shard"));
  ASSERT_TRUE(sealed.ok());
  for (size_t at = 0; at < sealed->size(); ++at) {
    std::vector<uint8_t> damaged = *sealed;
    damaged[at] ^= 0x01;
    std::string want = at < 4 ? "bad sealed-file magic" : at == 4 ? "unsupported sealed-file version 0" : std::string(k_decrypt_failed);
    EXPECT_EQ(error_text(sealed_file::open_sealed_buffer(key, "repo|index|1", damaged)), want) << "byte " << at;
  }
  // Cut short or extended, it no longer authenticates either.
  std::vector<uint8_t> cut(sealed->begin(), sealed->end() - 1);
  EXPECT_EQ(error_text(sealed_file::open_sealed_buffer(key, "repo|index|1", cut)), k_decrypt_failed);
  std::vector<uint8_t> longer = *sealed;
  longer.push_back(0);
  EXPECT_EQ(error_text(sealed_file::open_sealed_buffer(key, "repo|index|1", longer)), k_decrypt_failed);
}

TEST(SealedFile, WrongKeyOrAssociatedDataLookTheSame) {
  const auto key = key_of(5);
  auto sealed = sealed_file::seal_buffer(key, "repo|pack|1", bytes_of("pack bytes"));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(error_text(sealed_file::open_sealed_buffer(key_of(6), "repo|pack|1", *sealed)), k_decrypt_failed);
  EXPECT_EQ(error_text(sealed_file::open_sealed_buffer(key, "repo|index|1", *sealed)), k_decrypt_failed);
  EXPECT_EQ(error_text(sealed_file::open_sealed_buffer(key, "", *sealed)), k_decrypt_failed);
  EXPECT_EQ(error_text(sealed_file::open_sealed_buffer(key, "other|pack|1", *sealed)), k_decrypt_failed);
}

TEST(SealedFile, SegmentsRoundTripAndRefuseDamage) {
  const auto key = key_of(7);
  const std::vector<uint8_t> aad = {1, 2, 3, 4};
  auto empty = sealed_file::seal_segment(key, aad, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 40u);
  auto opened_empty = sealed_file::open_sealed_segment(key, aad, *empty);
  ASSERT_TRUE(opened_empty.ok());
  EXPECT_TRUE(opened_empty->empty());

  auto seg = sealed_file::seal_segment(key, aad, bytes_of("frame"));
  ASSERT_TRUE(seg.ok());
  EXPECT_EQ(seg->size(), 45u);
  auto opened = sealed_file::open_sealed_segment(key, aad, *seg);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, bytes_of("frame"));
  for (size_t at = 0; at < seg->size(); ++at) {
    std::vector<uint8_t> damaged = *seg;
    damaged[at] ^= 0x80;
    EXPECT_EQ(error_text(sealed_file::open_sealed_segment(key, aad, damaged)), k_decrypt_failed) << "byte " << at;
  }
  const std::vector<uint8_t> other_aad = {1, 2, 3, 5};
  EXPECT_EQ(error_text(sealed_file::open_sealed_segment(key, other_aad, *seg)), k_decrypt_failed);
  // A sealed buffer is not a segment, and a segment is not a sealed buffer.
  auto buffer = sealed_file::seal_buffer(key, aad, bytes_of("frame"));
  ASSERT_TRUE(buffer.ok());
  EXPECT_EQ(error_text(sealed_file::open_sealed_segment(key, aad, *buffer)), k_decrypt_failed);
}

TEST(SealedFile, SegmentLengthBoundaries) {
  const auto key = key_of(8);
  struct Case { size_t len; std::string want; };
  const Case cases[] = {
      {0, "sealed segment too short"},
      {23, "sealed segment too short"},
      {24, std::string(k_decrypt_failed)},
      {39, std::string(k_decrypt_failed)},
      {40, std::string(k_decrypt_failed)},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> seg(c.len, 0x11);
    EXPECT_EQ(error_text(sealed_file::open_sealed_segment(key, "aad", seg)), c.want) << c.len;
  }
}

}  // namespace
}  // namespace qs
