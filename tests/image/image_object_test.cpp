/*
 * Builds stored image objects by hand, both bare blocks and framed ones, and checks how they are
 * decoded and hashed. The helpers put a frame together from a header and a payload without
 * checking that the two agree, which lets the tests make damaged frames. Each input goes through
 * the owned decode and the slice decode, which have to agree, and the tables also compare the
 * content hash, which is taken over the raw bytes and not over the frame.
 */
#include "image/image_object.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "hashing/blake3.h"

namespace qs {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The layout is the 16-byte magic, one version byte, one compression byte and the raw length in
// eight bytes, lowest first, 26 bytes in all. A length of 1000 is written as E8 03 and six zero
// bytes.
Bytes header(uint8_t version, uint8_t compression, uint64_t raw_length) {
  Bytes out = bytes_of(image::image_object::k_frame_magic);
  out.push_back(version);
  out.push_back(compression);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(raw_length >> (8 * i)));
  return out;
}

// The declared length is the caller's own and is not taken from the payload, so a frame can claim
// 3 bytes and carry 4.
Bytes frame(uint8_t version, uint8_t compression, uint64_t raw_length, const Bytes& payload) {
  Bytes out = header(version, compression, raw_length);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The buffer is first sized for zstd's worst case, then cut to the length actually written.
Bytes zstd_of(const Bytes& plain) {
  Bytes out(ZSTD_compressBound(plain.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  out.resize(n);
  return out;
}

// The bytes run from 0 to 250 in a fixed order, so a shorter block is a prefix of a longer one.
Bytes block(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 7) % 251);
  return out;
}

// Every road on one input: the owned decode, the slice decode and the hash must agree on
// success or failure, and a success must be the expected raw block.
struct Outcome {
  bool ok = false;
  Bytes raw;
  std::string error;
};

Outcome decode_all(const Bytes& stored) {
  auto owned = image::image_object::decode_image_object(stored);
  auto slice = image::image_object::decode_image_object_slice(stored);
  EXPECT_EQ(owned.ok(), slice.ok());
  if (owned.ok() && slice.ok()) {
    EXPECT_EQ(*owned, *slice);
  }
  if (!owned.ok() && !slice.ok()) {
    EXPECT_EQ(owned.error().to_string(), slice.error().to_string());
  }
  Outcome out;
  out.ok = owned.ok();
  if (owned.ok()) out.raw = *owned;
  else out.error = owned.error().to_string();
  return out;
}

TEST(ImageObject, DecodesLegacyAndFramedBlocks) {
  const Bytes raw = block(1000);
  Bytes lower_magic = frame(1, 0, 3, bytes_of("abc"));
  // One changed letter in the magic makes the whole input a legacy block, so the header bytes have
  // to come back as content.
  lower_magic[0] = 'p';
  struct Case {
    std::string name;
    Bytes stored;
    Bytes raw;
  };
  const Case cases[] = {
      {"empty legacy", {}, {}},
      {"15 magic bytes", bytes_of(image::image_object::k_frame_magic.substr(0, 15)),
       bytes_of(image::image_object::k_frame_magic.substr(0, 15))},
      {"magic with a changed letter", lower_magic, lower_magic},
      {"empty uncompressed frame", frame(1, 0, 0, {}), {}},
      {"uncompressed frame", frame(1, 0, raw.size(), raw), raw},
      {"zstd frame", frame(1, 1, raw.size(), zstd_of(raw)), raw},
      {"legacy raw block", raw, raw},
  };
  for (const auto& c : cases) {
    Outcome got = decode_all(c.stored);
    ASSERT_TRUE(got.ok) << c.name << ": " << got.error;
    EXPECT_EQ(got.raw, c.raw) << c.name;
    auto hash = image::image_object::hash_image_object_content(c.stored);
    ASSERT_TRUE(hash.ok()) << c.name;
    EXPECT_EQ(*hash, hashing::blake3_hex(c.raw)) << c.name;
  }
}

TEST(ImageObject, RefusesDamagedFrames) {
  const Bytes raw = block(5000);
  const Bytes packed = zstd_of(raw);
  const Bytes short_packed = zstd_of(block(4999));
  const Bytes magic_only = bytes_of(image::image_object::k_frame_magic);
  Bytes magic_plus_nine = magic_only;
  // Nine bytes after the magic is one short of a full header. They are filled with 1, valid both
  // as version and as compression, so only the missing byte can cause the refusal.
  magic_plus_nine.resize(25, 1);
  struct Case {
    std::string name;
    Bytes stored;
    std::string decode_error;
    std::string hash_error;  // empty: the same as decode_error
  };
  // Where two things are wrong, the order of the checks shows: version 2 with compression 7 is
  // reported as a bad version. The enormous length is 2 to the power 62, refused against the limit
  // before its payload is decoded.
  const Case cases[] = {
      {"magic only", magic_only, "truncated image-object frame", ""},
      {"magic and nine bytes", magic_plus_nine, "truncated image-object frame", ""},
      {"version before compression", frame(2, 7, 0, {}), "unsupported image-object frame version 2", ""},
      {"compression byte", frame(1, 2, 0, {}), "unsupported image-object compression byte 2", ""},
      {"payload one longer", frame(1, 0, 3, bytes_of("abcd")), "raw blob length 4 != expected 3", ""},
      {"payload one shorter", frame(1, 0, 3, bytes_of("ab")), "raw blob length 2 != expected 3", ""},
      {"zstd decodes short", frame(1, 1, 5000, short_packed), "zstd decompressed length 4999 != expected 5000", ""},
      {"zstd decodes long", frame(1, 1, 4999, packed), "zstd decompress failed: Destination buffer is too small",
       "zstd decompressed length exceeds expected 4999"},
      {"zstd garbage", frame(1, 1, 10, bytes_of("not zstd at all")), "zstd decompress failed: Unknown frame descriptor", ""},
      {"enormous declared length", frame(1, 1, uint64_t{1} << 62, packed),
       "image-object frame declares raw length 4611686018427387904 above the limit of 67108864 bytes", ""},
  };
  for (const auto& c : cases) {
    Outcome got = decode_all(c.stored);
    ASSERT_FALSE(got.ok) << c.name;
    EXPECT_EQ(got.error, c.decode_error) << c.name;
    auto hash = image::image_object::hash_image_object_content(c.stored);
    ASSERT_FALSE(hash.ok()) << c.name;
    // Only the frame that decodes too long has a hash error of its own: decoding reports zstd's
    // full buffer, while hashing reports the exceeded length.
    EXPECT_EQ(hash.error().to_string(), c.hash_error.empty() ? c.decode_error : c.hash_error) << c.name;
  }
}

TEST(ImageObject, OwnedDecodeKeepsTheCallersBuffer) {
  Bytes legacy = block(100);
  const uint8_t* legacy_data = legacy.data();
  auto same = image::image_object::decode_image_object(std::move(legacy));
  ASSERT_TRUE(same.ok());
  // An equal address shows that the legacy block was handed through without a copy.
  EXPECT_EQ(same->data(), legacy_data);

  Bytes framed = frame(1, 0, 100, block(100));
  const uint8_t* framed_data = framed.data();
  auto moved = image::image_object::decode_image_object(std::move(framed));
  ASSERT_TRUE(moved.ok());
  // The payload now starts where the magic did, so it was moved down over the header within the
  // same buffer.
  EXPECT_EQ(moved->data(), framed_data);
  EXPECT_EQ(*moved, block(100));
}

TEST(ImageObject, TheIdentityIsNeverOfTheFrame) {
  const Bytes raw = block(300);
  const Bytes framed = frame(1, 1, raw.size(), zstd_of(raw));
  auto hash = image::image_object::hash_image_object_content(framed);
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(*hash, hashing::blake3_hex(raw));
  EXPECT_NE(*hash, hashing::blake3_hex(framed));
}

}  // namespace
}  // namespace qs
