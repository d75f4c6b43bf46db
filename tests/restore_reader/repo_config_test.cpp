// The configuration rules of config.json, in their order, and the discovery of the repository
// root inside a backup destination.
#include <gtest/gtest.h>

#include <string>

#include "restore_reader/repo_config.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs::restore_reader::repo_config {
namespace {

constexpr std::string_view k_hex = "0123456789abcdef0123456789abcdef";
constexpr std::string_view k_enc =
    R"("encryption":{"enabled":true,"aead":"xchacha20poly1305","kdf":"argon2id","format":1,"repo_id":"0123456789abcdef0123456789abcdef"})";

// The version goes in as a bare number, so a test can pass "0" or "3", while the other values are
// quoted. The format string leaves its first brace open, which lets extra fields follow "created"
// before the closing brace is added. Changing the field order or the length of a default moves the
// column that the unknown-field case expects.
std::string config(std::string_view extra, std::string_view version = "2", std::string_view machine = "PC1",
                   std::string_view hash = "blake3", std::string_view created = "2026-01-02T03:04:05Z") {
  std::string out =
      util::fmt(R"({"version":{},"machine_name":"{}","hash_algo":"{}","created":"{}")", version,
                machine, hash, created);
  // The comma belongs to the extra fields: added without them, it would stand right before the
  // closing brace, which is not valid JSON.
  if (!extra.empty()) out += util::fmt(",{}", extra);
  return out + "}";
}

// Folds success and failure into one string, so that a table row can hold either. The label "L"
// given here is spelled out again in unsafe() and in the parse error rows, so they have to change
// together.
std::string outcome(std::string_view bytes) {
  auto r = parse_repo_config_bytes(bytes, "L");
  return r.ok() ? std::string("ok") : r.error().to_string();
}

std::string unsafe(std::string_view text) { return "unsupported or unsafe repo config L: " + std::string(text); }

TEST(RepoConfigChecks, RulesInOrder) {
  // The lambda runs at once with "3" and yields an encryption block that names a pack format. Only
  // the "{}" in its text takes the argument; the braces round the block come through as they
  // stand.
  std::string enc_pack = [](std::string_view pf) {
    return util::fmt(
        R"("encryption":{"enabled":true,"aead":"xchacha20poly1305","kdf":"argon2id","format":1,)"
        R"("repo_id":"0123456789abcdef0123456789abcdef","pack_format":{}})",
        pf);
  }("3");
  // Several rows break two rules at once, which fixes the order of the checks: version 3 with
  // machine "CON" reports the version, a disabled block with repo_id "z" reports that it is
  // disabled, and aead "aes" with the same bad id reports the parameters. Other rows stand at a
  // limit: 240 letters of machine name pass and 241 fail, four legacy identities pass and five
  // fail, and 1020 letters after "PC1::" make 1025 bytes, which is refused.
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {config(""), "ok"},
      {config(R"("compression":{"algorithm":"zstd","level":"standard"})"), "ok"},
      {config("", "1"), "ok"},
      {config("", "0"), unsafe("repository format version 0 is invalid")},
      {config("", "3"),
       unsafe("repository format v3 is newer than this Quorrelstone version supports (v2); install a newer "
              "Quorrelstone reader")},
      {config("", "3", "CON"), unsafe("repository format v3 is newer than this Quorrelstone version supports (v2); "
                                      "install a newer Quorrelstone reader")},
      {config("", "2", "nul.example"), unsafe("repository machine name is reserved by Windows")},
      {config("", "2", "Com3"), unsafe("repository machine name is reserved by Windows")},
      {config("", "2", "CLOCK$"), unsafe("repository machine name is reserved by Windows")},
      {config("", "2", "COM0"), "ok"},
      {config("", "2", "COM10"), "ok"},
      {config("", "2", "console"), "ok"},
      {config("", "2", "pc."), unsafe("repository machine name must be one safe portable path component")},
      {config("", "2", "a|b"), unsafe("repository machine name must be one safe portable path component")},
      {config("", "2", ""), unsafe("repository machine name must be one safe portable path component")},
      {config("", "2", std::string(240, 'm')), "ok"},
      {config("", "2", std::string(241, 'm')), unsafe("repository machine name must be one safe portable path component")},
      {config("", "2", "PC1", "BLAKE3"), unsafe("repository hash algorithm BLAKE3 is unsupported; expected blake3")},
      {config("", "2", "PC1", "blake3", "yesterday"), unsafe("repository creation timestamp is not valid RFC3339")},
      {config(R"("lineage_id":"0123456789ABCDEF0123456789ABCDEF",)" + std::string(k_enc)),
       unsafe("repository lineage id must be exactly 32 lowercase hexadecimal characters")},
      {config(R"("legacy_repo_ids":["PC1::a","PC1::b","cloud:PC1::c","PC1::d"])"), "ok"},
      {config(R"("legacy_repo_ids":["PC1::a","PC1::b","PC1::c","PC1::d","PC1::e"])"),
       unsafe("repository config contains too many legacy identities")},
      {config(R"("legacy_repo_ids":["cloud:PC2::x"])"), unsafe("repository legacy identity is not a safe path-derived identity")},
      {config(R"("legacy_repo_ids":["PC1::a\u0085"])"), unsafe("repository legacy identity is not a safe path-derived identity")},
      {config(R"("legacy_repo_ids":["PC1::)" + std::string(1020, 'x') + "\"]"),
       unsafe("repository legacy identity is not a safe path-derived identity")},
      {config(R"("compression":{"algorithm":"Zstd","level":"standard"})"), unsafe("unsupported compression algorithm Zstd")},
      {config(R"("compression":{"algorithm":"zstd","level":"fast"})"), unsafe("unsupported compression level fast")},
      {config(std::string(k_enc)), "ok"},
      {config(enc_pack), "ok"},
      {config(std::string(k_enc), "1"), unsafe("legacy repository formats cannot declare the current encryption block")},
      {config(R"("encryption":{"enabled":false,"aead":"x","kdf":"y","format":9,"repo_id":"z"})", "1"),
       unsafe("legacy repository formats cannot declare the current encryption block")},
      {config(R"("encryption":{"enabled":false,"aead":"xchacha20poly1305","kdf":"argon2id","format":1,"repo_id":"z"})"),
       unsafe("repository encryption block is present but disabled")},
      {config(R"("encryption":{"enabled":true,"aead":"aes","kdf":"argon2id","format":1,"repo_id":"z"})"),
       unsafe("unsupported encryption parameters (aead=aes, kdf=argon2id, format=1)")},
      {config(R"("encryption":{"enabled":true,"aead":"xchacha20poly1305","kdf":"argon2id","format":1,"repo_id":"z","pack_format":4})"),
       unsafe("newer storage format (pack format 4) is not supported")},
      {config(R"("encryption":{"enabled":true,"aead":"xchacha20poly1305","kdf":"argon2id","format":1,"repo_id":"z","pack_format":1})"),
       unsafe("newer storage format (pack format 1) is not supported")},
      {config(R"("encryption":{"enabled":true,"aead":"xchacha20poly1305","kdf":"argon2id","format":1,"repo_id":"Z"})"),
       unsafe("repository id must be exactly 32 lowercase hexadecimal characters")},
      {config(util::fmt(R"("lineage_id":"{}",{})", k_hex, k_enc)), "ok"},
      {config(util::fmt(R"("lineage_id":"{}",{})", "ffffffffffffffffffffffffffffffff", k_enc)),
       unsafe("encrypted repository lineage id must match its encryption identity")},
      {"{", "could not parse repo config L: EOF while parsing an object at line 1 column 1"},
      {config(R"("extra":1)"), "could not parse repo config L: unknown field `extra`, expected one of `version`, "
                                "`machine_name`, `hash_algo`, `created`, `lineage_id`, `legacy_repo_ids`, "
                                "`encryption`, `compression` at line 1 column 95"},
  };
  // The column in the unknown-field row follows from the text of config(): the opening brace and
  // the four fields with their commas fill 88 characters, and the quoted name "extra" takes 7
  // more, so the error stands at 95, its closing quote.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes), c.expected) << c.bytes;
}

TEST(RepoConfigChecks, MissingCompressionTakesTheDefaultBlock) {
  auto r = parse_repo_config_bytes(config(""), "L");
  ASSERT_TRUE(r.ok());
  // Comparing with the default function alone would still pass if its values changed, so the two
  // lines after this one pin them as "none" and "standard".
  EXPECT_EQ(r->compression, default_compression_config());
  EXPECT_EQ(r->compression.algorithm, "none");
  EXPECT_EQ(r->compression.level, "standard");
}

TEST(RepoConfigChecks, FileRoadLabelsWithThePathAndPassesOpenErrorsOn) {
  test::ScratchDir dir;
  // No file has been written yet. The not-found error must come through as an I/O error, so that a
  // caller can tell a missing config from a refused one.
  auto missing = load_repo_config_file(dir / "config.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io_not_found());
  // This config is well formed and fails on a rule instead, and the path that write() gives back
  // takes the place of the label in the message.
  auto path = dir.write("config.json", config("", "2", "PC1", "sha256"));
  auto bad = load_repo_config_file(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "unsupported or unsafe repo config " + path.string() +
                                         ": repository hash algorithm sha256 is unsupported; expected blake3");
  dir.write("config.json", config(""));
  EXPECT_TRUE(load_repo_config_file(path).ok());
}

TEST(RepositoryRootDiscovery, ChoosesTheRootOrThePerComputerContainer) {
  // Each row describes a destination. With no container present the ".qrstone" path is still
  // returned, so a success does not prove that the folder exists; a plain "PC1" folder is chosen
  // when it is the one that exists, and a folder for "PC2" has no influence.
  struct Case {
    std::vector<std::string> folders;
    bool marker;
    std::string machine;
    std::string expected;  // relative to the destination, or the error text
  } cases[] = {
      {{}, true, "CON", "."},  // the marker wins without looking at the name
      {{"Quorrelstone/PC1.qrstone"}, true, "PC1", "."},
      {{"Quorrelstone/PC1"}, false, "PC1", "Quorrelstone/PC1"},
      {{"Quorrelstone/PC1.qrstone"}, false, "PC1", "Quorrelstone/PC1.qrstone"},
      {{}, false, "PC1", "Quorrelstone/PC1.qrstone"},
      {{"Quorrelstone/PC2"}, false, "PC1", "Quorrelstone/PC1.qrstone"},
      {{}, false, "CON", "error: repository machine name is reserved by Windows"},
      {{}, false, "a/b", "error: repository machine name must be one safe portable path component"},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    for (const auto& f : c.folders) dir.mkdir(f);
    // An empty object is enough, since the presence of config.json decides here and not a complete
    // config.
    if (c.marker) dir.write("config.json", "{}");
    auto r = find_repository_container(dir.path(), c.machine);
    // The table cannot know where the scratch folder lies, so a result is cut down to the part
    // below it, with "." for the folder itself.
    std::string got = !r.ok() ? "error: " + r.error().to_string()
                              : (*r == dir.path() ? "." : std::filesystem::relative(*r, dir.path()).string());
    EXPECT_EQ(got, c.expected) << c.machine;
  }
}

TEST(RepositoryRootDiscovery, RefusesTwoContainersAndCountsAFolderMarker) {
  test::ScratchDir dir;
  dir.mkdir("Quorrelstone/PC1.qrstone");
  dir.mkdir("Quorrelstone/PC1");
  // Either folder alone would be accepted. Both together are an error that names the ".qrstone"
  // one first, because a silent choice could restore from the wrong backup.
  auto r = find_repository_container(dir.path(), "PC1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().to_string(),
      util::fmt(
          "This destination contains two Quorrelstone containers for the same computer: {} and {}. "
          "Quorrelstone will not guess which backup is authoritative; review or repair the duplicate "
          "locations first.",
          (dir / "Quorrelstone/PC1.qrstone").string(), (dir / "Quorrelstone/PC1").string()));
  // The two containers are still in place, so the success below also shows that the marker is
  // looked for before the containers are compared.
  dir.mkdir("config.json");
  auto marker = find_repository_container(dir.path(), "PC1");
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ(*marker, dir.path());
}

}  // namespace
}  // namespace qs::restore_reader::repo_config
