// The beacon's signed form: strict base64, the canonical JSON bytes (known answers), Ed25519
// signing and verification (RFC 8032 vectors and a round trip), and the machine's key file:
// created once with owner-only access, reused, and refused and preserved when it is damaged.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <variant>

#include "hashing/blake3.h"
#include "json/value.h"
#include "repo_lock/lock_test_support.h"
#include "status_beacon/sign.h"
#include "support/scratch_dir.h"
#include "util/base64.h"
#include "util/text.h"

namespace qs::status_beacon::sign {
namespace {

using test::ScopedEnv;

// Duplicate keys are settled by the sorted_last_wins mode. EXPECT_TRUE is used because gtest's
// ASSERT macros return without a value and so can't stand in a function that returns one. After a
// failed parse the caller therefore goes on with whatever v then holds.
json::Value parse(std::string_view text) {
  json::Reader r(text);
  json::Value v;
  // Asking for the end of the document as well makes text after the first value fail, so a test
  // can't pass on a half-read literal.
  EXPECT_TRUE(json::read_value(r, v, json::ObjectKeys::sorted_last_wins) && r.end_document()) << text;
  return v;
}

std::string canonical(std::string_view text) { return canonical_json_bytes(parse(text)).value(); }

// The result of from_hex is dereferenced without a check, so pass literals of valid hex only. The
// empty string has to give an empty vector, because the first Ed25519 vector signs an empty
// message.
std::vector<uint8_t> hex(std::string_view s) { return *util::text::from_hex(s); }

TEST(Base64, EncodesWithPaddingAndDecodesStrictly) {
  // "f" is 0x66, binary 01100110. Its first six bits 011001 are 25, "Z"; the two left over are
  // filled with zeros to 100000, 32, "g"; two "=" complete the group of four.
  EXPECT_EQ(util::base64::encode(test::bytes_of("")), "");
  EXPECT_EQ(util::base64::encode(test::bytes_of("f")), "Zg==");
  EXPECT_EQ(util::base64::encode(test::bytes_of("fo")), "Zm8=");
  EXPECT_EQ(util::base64::encode(test::bytes_of("foo")), "Zm9v");
  EXPECT_EQ(util::base64::encode(test::bytes_of("foob")), "Zm9vYg==");
  EXPECT_EQ(std::get<std::vector<uint8_t>>(util::base64::decode("Zm9vYg==")),
            test::bytes_of("foob"));
  // The two symbols outside letters and digits stand for 62 and 63. The bits 111110 111111 111110
  // 111111 regroup into the bytes fb ff bf.
  EXPECT_EQ(std::get<std::vector<uint8_t>>(util::base64::decode("+/+/")),
            (std::vector<uint8_t>{0xfb, 0xff, 0xbf}));
  // Each fault names the kind of error and an offset in the text. In "Zh==" the "h" is 33, binary
  // 100001, and its low four bits belong to no byte, so they have to be zero as they are in
  // "Zg==". In "Zm9=" the "9" is 111101, with two such bits. In "Zm=v" the symbol after the
  // padding is reported, at 3, not the padding itself. "Z===" carries six bits, less than one
  // byte.
  struct Case {
    const char* text;
    const char* fault;
  } cases[] = {
      {"Zm9", "invalid length at 3"},
      {" m9v", "invalid symbol at 0"},
      {"Zm9v\n", "invalid symbol at 4"},
      {"Zm-v", "invalid symbol at 2"},
      {"Zm_v", "invalid symbol at 2"},
      {"Zm=v", "invalid symbol at 3"},
      {"Zh==", "non-zero trailing bits at 1"},
      {"Zm9=", "non-zero trailing bits at 2"},
      {"Z===", "invalid padding length at 1"},
  };
  for (const auto& c : cases) {
    auto decoded = util::base64::decode(c.text);
    // decode returns a variant: the bytes on success, the fault text otherwise. The check must be
    // fatal, since std::get on the other alternative throws.
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << c.text;
    EXPECT_EQ(std::get<std::string>(decoded), c.fault) << c.text;
  }
}

TEST(CanonicalJson, SortsKeysAtEveryDepthWithoutWhiteSpace) {
  std::string out = canonical(R"({"b": 1, "a": [true, null, "x"]})");
  EXPECT_EQ(out, R"({"a":[true,null,"x"],"b":1})");
  EXPECT_EQ(out.size(), 27u);
  // Upper case sorts before lower case (0x41 before 0x61), and a key sorts before a longer key
  // that it begins, so "b" precedes "ba". Empty containers stay as bare pairs of brackets.
  EXPECT_EQ(canonical(R"({"ba":{"z":{},"y":[]},"b":0,"a":1,"A":2})"), R"({"A":2,"a":1,"b":0,"ba":{"y":[],"z":{}}})");
  EXPECT_EQ(canonical("{}"), "{}");
  EXPECT_EQ(canonical("[]"), "[]");
  // Keys compare as bytes: "é" (0xC3 0xA9) sorts after every ASCII key.
  EXPECT_EQ(canonical("{\"\xc3\xa9\":1,\"z\":2}"), "{\"z\":2,\"\xc3\xa9\":1}");
}

TEST(CanonicalJson, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(canonical(R"(["a\"b\\c", "\b\t\n\f\r", "\u001f\u0000", "/", "\u007f", "é"])"),
            "[\"a\\\"b\\\\c\",\"\\b\\t\\n\\f\\r\",\"\\u001f\\u0000\",\"/\",\"\x7f\",\"\xc3\xa9\"]");
}

TEST(CanonicalJson, WritesNumbersInTheirShortestForm) {
  // Integers are exact over the whole unsigned and signed 64-bit ranges; 18446744073709551616 is
  // one past the top and becomes a double. Doubles keep a mark of their kind, so 100e0 is written
  // 100.0 and not 100. The rows on either side of the change in notation are 1e15 against 1e16,
  // and 1e-5 against 1e-6.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-1", "-1"},
      {"1.0", "1.0"},
      {"-0.0", "-0.0"},
      {"1.5", "1.5"},
      {"100e0", "100.0"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"123456789.125", "123456789.125"},
      {"0.001", "0.001"},
      {"1e-5", "0.00001"},
      {"1e-6", "1e-6"},
      {"-1.25e-7", "-1.25e-7"},
      {"1.2345678901234568e20", "1.2345678901234568e20"},
      {"0.1", "0.1"},
      {"18446744073709551616", "1.8446744073709552e19"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.in), c.out) << c.in;
  // JSON text has no way to spell NaN, so the value is built by hand instead of being parsed.
  json::Value nan;
  nan.kind = json::Value::Kind::f64;
  nan.f = std::nan("");
  EXPECT_EQ(*canonical_json_bytes(nan), "null");
}

TEST(CanonicalJson, IsStableUnderReparsingAndPrettyFormMatchesIt) {
  const std::string text = R"({"z":[1,{"y":"\u0001","x":2.5}],"a":{"c":null,"b":false}})";
  std::string once = canonical(text);
  EXPECT_EQ(canonical(once), once);
  // The pretty form indents by two spaces, sorts and escapes as the canonical form does, and ends
  // without a newline.
  EXPECT_EQ(*pretty_sorted_json(parse(text)),
            "{\n  \"a\": {\n    \"b\": false,\n    \"c\": null\n  },\n  \"z\": [\n    1,\n    {\n      \"x\": 2.5,\n"
            "      \"y\": \"\\u0001\"\n    }\n  ]\n}");
}

TEST(Ed25519, MatchesTheRfc8032VectorsAndVerifiesOnlyTheSignedBytes) {
  // All fields are hex. The first message is empty and the second is the single byte 0x72.
  struct Vector {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    std::vector<uint8_t> seed = hex(v.seed);
    // The span has a fixed extent of 32 that is not checked against the vector, so each seed must
    // be 64 hex digits long.
    auto key = BeaconSigningKey::from_seed(std::span<const uint8_t, 32>(seed.data(), 32));
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(util::text::to_hex(key->public_key()), v.public_key);
    std::vector<uint8_t> message = hex(v.message);
    auto signature = key->sign(message);
    // Ed25519 signatures are deterministic, which is why the signature can be compared with a
    // known answer at all.
    EXPECT_EQ(util::text::to_hex(signature), v.signature);
    EXPECT_TRUE(verify_signature(signature, message, key->public_key()));
    // One appended zero byte is the smallest extension; for the first vector it turns an empty
    // message into a message of one byte.
    std::vector<uint8_t> other = message;
    other.push_back(0);
    EXPECT_FALSE(verify_signature(signature, other, key->public_key()));
    // A signature is R and then S, 32 bytes each with S little-endian, so byte 63 is the top byte
    // of S and the flipped bit is worth 2^252. It turns 0x0b into 0x1b in the first vector and
    // 0x00 into 0x10 in the second.
    auto damaged = signature;
    damaged[63] ^= 0x10;  // S no longer canonical or no longer matching
    EXPECT_FALSE(verify_signature(damaged, message, key->public_key()));
    // The key id is the first 16 hex digits, that is 8 bytes, of the BLAKE3 hash of the public
    // key.
    EXPECT_EQ(beacon_key_id(*key), hashing::blake3_hex(key->public_key()).substr(0, 16));
  }
}

// Points the application data folder at a scratch location. The member order matters: folder is
// built from scratch, and env from folder. Nothing here creates the folder, so a test that writes
// the key file itself must create it first.
struct KeyFolder {
  test::ScratchDir scratch;
  std::filesystem::path folder = scratch / "appdata/deeper";
  ScopedEnv env{"QUORRELSTONE_APP_DATA_DIR", folder.string()};
  std::filesystem::path key_path() const { return folder / "beacon-signing-key.json"; }
};

// Neither level of the data folder exists at the start, so the first call has to create the
// folders as well as the key.
TEST(BeaconSigningKeyFile, IsCreatedOnceOwnerOnlyAndReused) {
  KeyFolder app;
  auto first = load_or_create_beacon_signing_key();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  std::string text = test::read_text(app.key_path());
  // A 32-byte seed takes 11 base64 groups, 44 characters with a single "=" at the end. The exact
  // size also rules out a trailing newline.
  ASSERT_EQ(text.size(), std::string("{\n  \"version\": 1,\n  \"seed\": \"\"\n}").size() + 44);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"seed\": \"")) << text;
  EXPECT_TRUE(text.ends_with("=\"\n}")) << text;
  struct stat st {};
  ASSERT_EQ(::stat(app.key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(app.folder.c_str(), &st), 0);
  // For the folder only the group and other bits are checked; the owner's bits are left open.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  auto second = load_or_create_beacon_signing_key();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(beacon_key_id(*second), beacon_key_id(*first));
  // Equal text shows that the second call read the file without writing it anew in another form.
  EXPECT_EQ(test::read_text(app.key_path()), text);
  // Only the key file and its lock file: no staging file is left behind.
  size_t names = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(app.folder)) ++names;
  EXPECT_EQ(names, 2u);
}

TEST(BeaconSigningKeyFile, ADamagedKeyIsRefusedAndPreserved) {
  // 31, 32 and 33 bytes all encode to 44 characters, so the wrong length can't be seen in the text
  // and shows only after decoding.
  const std::string seed31 = util::base64::encode(std::vector<uint8_t>(31, 7));
  const std::string seed33 = util::base64::encode(std::vector<uint8_t>(33, 7));
  const std::string seed32 = util::base64::encode(std::vector<uint8_t>(32, 7));
  // Replacing a character keeps the length at 44, so the symbol is what gets reported. Dropping
  // one, as substr(1) does below, leaves 43 and gives the length error.
  std::string spaced = seed32;
  spaced[0] = ' ';
  // The last case is one byte over the limit. Blanks alone are not valid JSON either, so its
  // message also shows that the size is judged before the text is parsed.
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {R"({"version": 2, "seed": ")" + seed32 + "\"}", "beacon signing key has unsupported version 2"},
      {R"({"version": 1, "seed": ")" + seed32.substr(1) + "\"}",
       "beacon signing key is unreadable: invalid length at 43"},
      {R"({"version": 1, "seed": ")" + spaced + "\"}", "beacon signing key is unreadable: invalid symbol at 0"},
      {R"({"version": 1, "seed": ")" + seed31 + "\"}", "beacon signing key has the wrong length"},
      {R"({"version": 1, "seed": ")" + seed33 + "\"}", "beacon signing key has the wrong length"},
      {std::string(4097, ' '), "beacon signing key is larger than 4096 bytes; preserving it for inspection"},
  };
  for (const auto& c : cases) {
    KeyFolder app;
    std::filesystem::create_directories(app.folder);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the key is loaded.
    std::ofstream(app.key_path()) << c.content;
    auto key = load_or_create_beacon_signing_key();
    ASSERT_FALSE(key.ok()) << c.error;
    EXPECT_EQ(key.error().to_string(), c.error);
    EXPECT_EQ(test::read_text(app.key_path()), c.content);
  }
  // A third key is a JSON error of the strict record; the file stays.
  KeyFolder app;
  std::filesystem::create_directories(app.folder);
  // Version and seed are both good here, so the additional member is the sole reason for the
  // refusal.
  const std::string extra = R"({"version": 1, "seed": ")" + seed32 + R"(", "note": 1})";
  std::ofstream(app.key_path()) << extra;
  auto key = load_or_create_beacon_signing_key();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().kind(), engine_error::EngineError::Kind::Json);
  EXPECT_EQ(test::read_text(app.key_path()), extra);
  // The positional form of a good key loads.
  std::ofstream(app.key_path(), std::ios::trunc) << R"([1, ")" + seed32 + "\"]";
  // The elements stand in the order version, seed.
  EXPECT_TRUE(load_or_create_beacon_signing_key().ok());
}

TEST(BeaconSigningKeyFile, AFolderOrLinkInItsPlaceIsNeverFollowedOrReplaced) {
  {
    KeyFolder app;
    // This makes a folder that bears the key file's own name.
    std::filesystem::create_directories(app.key_path());
    auto key = load_or_create_beacon_signing_key();
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().to_string(), std::string(msg::not_regular));
    EXPECT_TRUE(std::filesystem::is_directory(app.key_path()));
  }
  {
    KeyFolder app;
    std::filesystem::create_directories(app.folder);
    // The link's target exists and is readable. Following the link would therefore lead to some
    // other error than not_regular, and writing through it would change the "{}" checked at the
    // end.
    app.scratch.write("elsewhere.json", "{}");
    std::filesystem::create_symlink(app.scratch / "elsewhere.json", app.key_path());
    auto key = load_or_create_beacon_signing_key();
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().to_string(), std::string(msg::not_regular));
    EXPECT_TRUE(std::filesystem::is_symlink(app.key_path()));
    EXPECT_EQ(test::read_text(app.scratch / "elsewhere.json"), "{}");
  }
}

}  // namespace
}  // namespace qs::status_beacon::sign
