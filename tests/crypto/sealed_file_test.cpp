/*
 * Exercises two authenticated formats: a sealed buffer, which is magic, version, nonce, ciphertext
 * and tag, and a sealed segment, which has only the last three. Round trips come first, then the
 * errors for short, damaged or mismatched input, and finally comparisons with published vectors
 * and with libsodium. Failure checks go through error_text, which turns a failed result into its
 * message so that exact wording is compared. Tests that call libsodium directly initialise it
 * first.
 */
#include "crypto/sealed_file.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include <array>
#include <string>
#include <vector>

#include "crypto/constants.h"

namespace qs {
namespace {

// One text covers the three causes because a failed tag check cannot tell them apart.
constexpr std::string_view k_decrypt_failed = "aead decrypt failed (wrong key, tampered, or wrong aad)";

// Consecutive bytes that wrap modulo 256; seed 1 gives 01 to 20 in hex. Neighbouring seeds share
// most values but at different positions, so the keys still differ.
std::array<uint8_t, 32> key_of(uint8_t seed) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Returns a marker for an unexpected success instead of asking a good result for its error, so the
// caller's comparison fails with readable text too.
std::string error_text(const engine_error::Result<std::vector<uint8_t>>& r) {
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().kind(), engine_error::EngineError::Kind::Message);
  return r.error().to_string();
}

TEST(SealedFile, SealedBufferLayoutAndRoundTrip) {
  const auto key = key_of(1);
  // Not a multiple of ChaCha20's 64-byte block: 1562 full blocks and 32 bytes over.
  const std::string large(100000, 'p');
  for (std::string_view plain :
       {std::string_view(""), std::string_view("x"), std::string_view("snapshot manifest"), std::string_view(large)}) {
    auto sealed = crypto::sealed_file::seal_buffer(key, "repo|snapshot|1", bytes_of(plain));
    ASSERT_TRUE(sealed.ok());
    // Overhead is fixed at 4 magic, 1 version, 24 nonce and 16 tag bytes, so "x" seals to 46 bytes
    // and an empty plaintext to 45.
    ASSERT_EQ(sealed->size(), plain.size() + 45);
    EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 4), "PCE1");
    EXPECT_EQ((*sealed)[4], 1);
    auto opened = crypto::sealed_file::open_sealed_buffer(key, "repo|snapshot|1", *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(*opened, bytes_of(plain));
    auto in_place =
        crypto::sealed_file::open_sealed_buffer_in_place(key, "repo|snapshot|1", *sealed);
    ASSERT_TRUE(in_place.ok()) << in_place.error().to_string();
    EXPECT_EQ(*in_place, bytes_of(plain));
  }
}

// Reusing a nonce under one key repeats the keystream, and XORing the two ciphertexts would then
// give the XOR of the two plaintexts.
TEST(SealedFile, EverySealDrawsAFreshNonce) {
  const auto key = key_of(2);
  auto a = crypto::sealed_file::seal_buffer(key, "aad", bytes_of("same"));
  auto b = crypto::sealed_file::seal_buffer(key, "aad", bytes_of("same"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // Offsets 5 to 28 hold the nonce. Comparing them separately shows that the nonces themselves
  // differ, not just something after them.
  EXPECT_NE(std::vector<uint8_t>(a->begin() + 5, a->begin() + 29), std::vector<uint8_t>(b->begin() + 5, b->begin() + 29));
  EXPECT_TRUE(crypto::sealed_file::open_sealed_buffer(key, "aad", *a).ok());
  EXPECT_TRUE(crypto::sealed_file::open_sealed_buffer(key, "aad", *b).ok());
}

// Checks must run in the order length, magic, version, authentication, because an input with
// several defects reports the first one.
TEST(SealedFile, OpenSealedBufferErrorsInOrder) {
  std::vector<uint8_t> header = bytes_of("PCE1");
  header.push_back(1);
  // Takes the prefix by value, so each case pads its own copy with filler. The 5-byte header at
  // length 28 gets 23 filler bytes.
  auto with_len = [&](std::vector<uint8_t> prefix, size_t len) {
    prefix.resize(len, 0xAB);
    return prefix;
  };
  // Wrong in both magic and version: at 28 bytes the length error must win, at 60 bytes the magic
  // error.
  std::vector<uint8_t> bad_both = bytes_of("XCE1");
  bad_both.push_back(9);
  std::vector<uint8_t> v0 = bytes_of("PCE1");
  v0.push_back(0);
  std::vector<uint8_t> v2 = bytes_of("PCE1");
  v2.push_back(2);
  struct Case { std::string name; std::vector<uint8_t> input; std::string want; };
  // The length check only asks for the 29 bytes of header and nonce. From 29 to 44 bytes there is
  // no room for a full tag, and that counts as an authentication failure rather than as too short.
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
    EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_buffer(key, "aad", c.input)), c.want)
        << c.name;
    // The in-place opener must give the same message for the same input.
    EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_buffer_in_place(key, "aad", c.input)),
              c.want)
        << c.name;
  }
}

TEST(SealedFile, EveryDamagedByteIsCaught) {
  const auto key = key_of(4);
  auto sealed =
      crypto::sealed_file::seal_buffer(key, "repo|index|1", bytes_of("durable pack index shard"));
  ASSERT_TRUE(sealed.ok());
  for (size_t at = 0; at < sealed->size(); ++at) {
    std::vector<uint8_t> damaged = *sealed;
    // Flipping the lowest bit turns version 1 into 0, which is why byte 4 is expected to report
    // version 0.
    damaged[at] ^= 0x01;
    // The 24-byte plaintext seals to 69 bytes: 0 to 3 magic, 4 version, 5 to 28 nonce, 29 to 52
    // ciphertext, 53 to 68 tag. Damage from byte 5 on is noticed only by the tag.
    std::string want = at < 4 ? "bad sealed-file magic" : at == 4 ? "unsupported sealed-file version 0" : std::string(k_decrypt_failed);
    EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_buffer(key, "repo|index|1", damaged)),
              want)
        << "byte " << at;
    EXPECT_EQ(
        error_text(crypto::sealed_file::open_sealed_buffer_in_place(key, "repo|index|1", damaged)),
        want)
        << "byte " << at;
  }
  // Cut short or extended, it no longer authenticates either.
  std::vector<uint8_t> cut(sealed->begin(), sealed->end() - 1);
  // The tag is taken from the end, so a length change of one byte moves the border between
  // ciphertext and tag, and neither part matches any more.
  EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_buffer(key, "repo|index|1", cut)),
            k_decrypt_failed);
  std::vector<uint8_t> longer = *sealed;
  longer.push_back(0);
  EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_buffer(key, "repo|index|1", longer)),
            k_decrypt_failed);
}

TEST(SealedFile, WrongKeyOrAssociatedDataLookTheSame) {
  const auto key = key_of(5);
  auto sealed = crypto::sealed_file::seal_buffer(key, "repo|pack|1", bytes_of("pack bytes"));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_buffer(key_of(6), "repo|pack|1", *sealed)),
            k_decrypt_failed);
  // Associated data is authenticated but not stored in the buffer, so the opener must be given the
  // same string that was used for sealing.
  EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_buffer(key, "repo|index|1", *sealed)),
            k_decrypt_failed);
  EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_buffer(key, "", *sealed)),
            k_decrypt_failed);
  EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_buffer(key, "other|pack|1", *sealed)),
            k_decrypt_failed);
}

TEST(SealedFile, SegmentsRoundTripAndRefuseDamage) {
  const auto key = key_of(7);
  const std::vector<uint8_t> aad = {1, 2, 3, 4};
  auto empty = crypto::sealed_file::seal_segment(key, aad, {});
  ASSERT_TRUE(empty.ok());
  // 24 nonce and 16 tag bytes; a segment carries no magic or version, so "frame" takes 45.
  EXPECT_EQ(empty->size(), 40u);
  auto opened_empty = crypto::sealed_file::open_sealed_segment(key, aad, *empty);
  ASSERT_TRUE(opened_empty.ok());
  EXPECT_TRUE(opened_empty->empty());

  auto seg = crypto::sealed_file::seal_segment(key, aad, bytes_of("frame"));
  ASSERT_TRUE(seg.ok());
  EXPECT_EQ(seg->size(), 45u);
  auto opened = crypto::sealed_file::open_sealed_segment(key, aad, *seg);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, bytes_of("frame"));
  // With no plain header to check first, damage at any offset gives the same authentication error.
  for (size_t at = 0; at < seg->size(); ++at) {
    std::vector<uint8_t> damaged = *seg;
    damaged[at] ^= 0x80;
    EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_segment(key, aad, damaged)),
              k_decrypt_failed)
        << "byte " << at;
  }
  const std::vector<uint8_t> other_aad = {1, 2, 3, 5};
  EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_segment(key, other_aad, *seg)),
            k_decrypt_failed);
  // A sealed buffer is not a segment, and a segment is not a sealed buffer.
  auto buffer = crypto::sealed_file::seal_buffer(key, aad, bytes_of("frame"));
  ASSERT_TRUE(buffer.ok());
  // Key and associated data match here. Read as a segment, the buffer's first 24 bytes, magic and
  // version included, are taken for the nonce, so the tag fails.
  EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_segment(key, aad, *buffer)),
            k_decrypt_failed);
}

TEST(SealedFile, SegmentLengthBoundaries) {
  const auto key = key_of(8);
  struct Case { size_t len; std::string want; };
  // Only the 24-byte nonce counts as the minimum. 24 and 39 bytes lack a full tag and 40 has room
  // for one, but the three report the same failure.
  const Case cases[] = {
      {0, "sealed segment too short"},
      {23, "sealed segment too short"},
      {24, std::string(k_decrypt_failed)},
      {39, std::string(k_decrypt_failed)},
      {40, std::string(k_decrypt_failed)},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> seg(c.len, 0x11);
    EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_segment(key, "aad", seg)), c.want)
        << c.len;
  }
}


// Reads two digits at a time and ignores an odd last one, so "abc" gives the single byte AB.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Like key_of but of any length: first 0x40 and 24 bytes give 40 to 57 in hex.
std::vector<uint8_t> counting(uint8_t first, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

constexpr std::string_view k_sunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

// Published vectors: HChaCha20 alone, the IETF construction alone (through OpenSSL) and the
// extended-nonce construction through the opener, each also checked against libsodium.
TEST(SealedFileDecryption, KnownAnswers) {
  // libsodium returns 0 on first initialisation, 1 if already initialised and -1 on failure, so
  // tests may run in any order.
  ASSERT_GE(sodium_init(), 0);
  {
    auto key = counting(0, 32);
    // HChaCha20 turns a key and 16 bytes of input into a 32-byte subkey. XChaCha20 feeds it the
    // first 16 nonce bytes and uses the other 8, after four zero bytes, as the 12-byte nonce of
    // the inner cipher.
    auto input = from_hex("000000090000004a0000000031415927");
    std::array<uint8_t, 32> out{};
    ASSERT_EQ(crypto_core_hchacha20(out.data(), input.data(), key.data(), nullptr), 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()),
              from_hex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
  }
  const auto key = counting(0x80, 32);
  const auto aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const auto plain = bytes_of(k_sunscreen);
  {
    const auto nonce = from_hex("070000004041424344454647");
    // Ciphertext first, as long as the plaintext, then the 16-byte tag.
    const auto expected = from_hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
        "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
        "c64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");
    std::vector<uint8_t> sodium(plain.size() + 16);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sodium.data(), &len, plain.data(), plain.size(), aad.data(), aad.size(),
                                              nullptr, nonce.data(), key.data());
    EXPECT_EQ(sodium, expected);
    std::vector<uint8_t> opened(plain.size());
    // This opener takes ciphertext and tag separately and writes into the caller's buffer, which
    // must already be as long as the ciphertext.
    EXPECT_TRUE(crypto::sealed_file::open_ietf_chacha20_poly1305(
        std::span<const uint8_t, 32>(key.data(), 32),
        std::span<const uint8_t, 12>(nonce.data(), 12), aad,
        std::span<const uint8_t>(expected).first(plain.size()),
        std::span<const uint8_t, 16>(expected.data() + plain.size(), 16), opened.data()));
    EXPECT_EQ(opened, plain);
  }
  {
    const auto nonce = counting(0x40, 24);
    const auto expected = from_hex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
        "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
        "8b13b52e"
        "c0875924c1c7987947deafd8780acf49");
    // A segment starts with its nonce, so prepending it to the published ciphertext and tag makes
    // a valid one.
    std::vector<uint8_t> segment = nonce;
    segment.insert(segment.end(), expected.begin(), expected.end());
    // key_of(0x80) holds the same 32 bytes as the vector key above, as a fixed-size array.
    auto opened = crypto::sealed_file::open_sealed_segment(key_of(0x80), aad, segment);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(*opened, plain);
    std::vector<uint8_t> sodium(plain.size());
    unsigned long long len = 0;
    EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(sodium.data(), &len, nullptr, expected.data(),
                                                         expected.size(), aad.data(), aad.size(), nonce.data(),
                                                         key.data()),
              0);
    EXPECT_EQ(sodium, plain);
  }
}

// Whatever libsodium seals, the opener opens to the same bytes; whatever damage libsodium refuses,
// the opener refuses with the one authentication text.
TEST(SealedFileDecryption, AgreesWithLibsodiumOnRandomInputs) {
  ASSERT_GE(sodium_init(), 0);
  // The fixed seed and plain modulo, with no library distribution, give the same inputs on every
  // run, so the round number identifies a failing case.
  std::mt19937_64 random(20261216);
  auto fill = [&](size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(random());
    return out;
  };
  // Lengths on and beside the 16-byte Poly1305 and 64-byte ChaCha20 block borders, up to 1 MiB.
  // These 13 fill rounds 0 to 12; later rounds draw a length below 20000.
  const size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 255, 256, 4095, 65537, 1 << 20};
  for (size_t round = 0; round < 60; ++round) {
    size_t plain_len = round < std::size(lengths) ? lengths[round] : random() % 20000;
    auto key_bytes = fill(32);
    std::array<uint8_t, 32> key{};
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    auto nonce = fill(24);
    auto aad = fill(random() % 40);
    auto plain = fill(plain_len);
    std::vector<uint8_t> segment = nonce;
    // Makes room for the tag; libsodium writes ciphertext and tag straight after the nonce, at
    // offset 24.
    segment.resize(24 + plain.size() + 16);
    unsigned long long len = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(segment.data() + 24, &len, plain.data(), plain.size(),
                                                         aad.data(), aad.size(), nullptr, nonce.data(), key.data()),
              0);
    auto opened = crypto::sealed_file::open_sealed_segment(key, aad, segment);
    ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().to_string();
    ASSERT_EQ(*opened, plain) << "round " << round;

    // One flipped bit anywhere, nonce and tag included, or other associated data.
    auto damaged = segment;
    // XOR with a single set bit changes the byte whatever it held, so the damage is real in each
    // round.
    damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
    // The extra byte keeps the buffer non-empty in round 0, where the plaintext has no bytes.
    std::vector<uint8_t> sink(plain.size() + 1);
    EXPECT_NE(crypto_aead_xchacha20poly1305_ietf_decrypt(sink.data(), &len, nullptr, damaged.data() + 24,
                                                         damaged.size() - 24, aad.data(), aad.size(), damaged.data(),
                                                         key.data()),
              0);
    EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_segment(key, aad, damaged)),
              k_decrypt_failed)
        << "round " << round;
    auto other_aad = aad;
    // Poly1305 pads associated data with zeros to 16 bytes, so 5 bytes and the same 5 plus a zero
    // pad to one block. Only the authenticated length tells them apart.
    other_aad.push_back(0);
    EXPECT_EQ(error_text(crypto::sealed_file::open_sealed_segment(key, other_aad, segment)),
              k_decrypt_failed);
  }
}

}  // namespace
}  // namespace qs
