/*
 * Checks the four ways the local backend reads an object (whole, up to a limit, by range, and
 * against a known digest and size) and its existence query. The fixture lays out one object of
 * each awkward kind, and tables run through the boundary values. Files that change in the middle
 * of a read are simulated by a fault plan with error 0, which fails nothing and runs its hook just
 * before the chosen system call. Such a plan depends on the number and order of the calls the
 * backend makes, so adding an open or a read there can move the hook to the wrong moment.
 */
#include <fcntl.h>

#include <cerrno>
#include <limits>

#include <gtest/gtest.h>

#include "backend/local/local_backend.h"
#include "hashing/blake3.h"
#include "support/scratch_dir.h"

namespace qs::backend::local {
namespace {

using platform::FaultOp;
using platform::FaultPlan;
using platform::ScopedFault;

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// GoogleTest builds a new fixture for each test, so tests may rewrite or swap files freely. The
// folder member is declared before the backend and is therefore destroyed after it.
class LocalReads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each digit equals its own offset, which makes range results easy to check by eye: 4 bytes
    // from offset 3 are "3456".
    dir.write("repo/config.json", "0123456789");
    dir.write("repo/empty", "");
    dir.mkdir("repo/snapshots");
    // An ordinary blocking open of a FIFO without a writer would hang, so a read that reached it
    // that way would stall the test instead of failing.
    dir.fifo("repo/fifo");
    backend = open_local_backend(dir / "repo");
  }
  test::ScratchDir dir;
  std::shared_ptr<LocalBackend> backend;
};

TEST_F(LocalReads, WholeReadsAndTheirRefusals) {
  auto r = backend->read("config.json");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(as_text(*r), "0123456789");
  // Zero bytes is a valid result and must stay distinct from a missing object.
  EXPECT_TRUE(backend->read("empty")->empty());

  struct Case {
    const char* key;
    const char* message;  // nullptr: an Io not-found error
  };
  // A missing file and a missing parent folder both count as not found, while something present of
  // the wrong type is a different error. Callers can thus tell "absent" from "unusable".
  const Case cases[] = {
      {"missing.json", nullptr},
      {"missing/x.json", nullptr},
      {"snapshots", "io error: file component is a reparse point or non-file"},
      {"fifo", "io error: file component is a reparse point or non-file"},
  };
  for (const auto& c : cases) {
    auto failed = backend->read(c.key);
    ASSERT_FALSE(failed.ok()) << c.key;
    if (c.message == nullptr) {
      EXPECT_TRUE(failed.error().is_io_not_found()) << c.key << ": " << failed.error().to_string();
    } else {
      EXPECT_EQ(failed.error().to_string(), c.message) << c.key;
    }
  }
}

TEST_F(LocalReads, BoundedReadsAcceptExactlyTheLimit) {
  struct Case {
    uint64_t limit;
    bool ok;
  };
  // The limit is inclusive: 10 bytes pass at 10 and fail at 9. The largest uint64_t is there
  // because a computation such as limit + 1 would wrap to 0 and refuse everything.
  for (const auto& c : {Case{10, true}, Case{11, true}, Case{9, false}, Case{0, false},
                        Case{std::numeric_limits<uint64_t>::max(), true}}) {
    auto r = backend->read_bounded("config.json", c.limit);
    EXPECT_EQ(r.ok(), c.ok) << c.limit;
    if (r.ok()) {
      EXPECT_EQ(as_text(*r), "0123456789");
    } else {
      EXPECT_EQ(r.error().text(), "backend object config.json exceeds the " +
                                      std::to_string(c.limit) + "-byte read limit");
    }
  }
  // An empty object fits even a limit of zero.
  EXPECT_TRUE(backend->read_bounded("empty", 0).ok());
}

TEST_F(LocalReads, BoundedReadsRefuseAFileThatChangesWhileRead) {
  const std::string changed =
      "backend object config.json changed size during bounded descriptor read; no truncated or "
      "grown payload was accepted";
  struct Case {
    const char* name;
    std::string new_content;
    uint64_t limit;
  };
  // In the second case the file has 10 bytes when its size is first looked at, which the limit of
  // 10 allows. The 500 bytes appear later, so the error has to speak of a change and not of the
  // limit.
  const Case cases[] = {
      {"grows within the limit", "0123456789ab", 100},
      {"grows past the limit", std::string(500, 'x'), 10},
      {"shrinks", "01234", 100},
  };
  for (const auto& c : cases) {
    // Puts the ten bytes back, since the previous round left its own content behind.
    dir.write("repo/config.json", "0123456789");
    // The file changes just before the first read of its bytes.
    ScopedFault fault(FaultPlan{FaultOp::read, 1, 0, 1, [&] {
                                  // The hook has to alter the very file that is already open. A
                                  // new file under the same name would leave the descriptor on the
                                  // old bytes, and no change would be seen.
                                  dir.write("repo/config.json", c.new_content);
                                }});
    auto r = backend->read_bounded("config.json", c.limit);
    // Proves that the hook ran during this read, so the failure below comes from the change.
    EXPECT_EQ(fault.hits(), 1u) << c.name;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), changed) << c.name;
  }
}

TEST_F(LocalReads, RangeReadsGiveExactlyTheRangeOrFail) {
  struct Case {
    uint64_t offset, length;
    const char* bytes;  // nullptr: "failed to fill whole buffer"
  };
  // A length of 0 succeeds even beyond the end, as at offset 50. 8+3 has two of its three bytes
  // and still fails, since short results are not returned. In the last two rows offset + length
  // wraps around, to 0 and to 1, and an unchecked sum would look as if it lay inside the file.
  const Case cases[] = {
      {0, 10, "0123456789"},
      {3, 4, "3456"},
      {9, 1, "9"},
      {10, 0, ""},
      {50, 0, ""},
      {8, 3, nullptr},
      {11, 1, nullptr},
      {1, std::numeric_limits<uint64_t>::max(), nullptr},
      {std::numeric_limits<uint64_t>::max(), 2, nullptr},
  };
  for (const auto& c : cases) {
    auto r = backend->read_range("config.json", c.offset, c.length);
    if (c.bytes != nullptr) {
      ASSERT_TRUE(r.ok()) << c.offset << "+" << c.length;
      EXPECT_EQ(as_text(*r), c.bytes);
    } else {
      ASSERT_FALSE(r.ok()) << c.offset << "+" << c.length;
      EXPECT_EQ(r.error().to_string(), "io error: failed to fill whole buffer");
      EXPECT_EQ(r.error().io_error()->kind(), engine_error::IoErrorKind::unexpected_eof);
    }
  }
  // Zero length does not excuse a missing file: the object is still looked up.
  EXPECT_TRUE(backend->read_range("missing", 0, 0).error().is_io_not_found());
  // A file that shrinks while it is read ends short too.
  ScopedFault fault(FaultPlan{FaultOp::read, 1, 0, 1, [&] { dir.write("repo/config.json", "01"); }});
  // The range fits the ten-byte file, but two bytes are left when the read happens.
  auto shrunk = backend->read_range("config.json", 0, 10);
  ASSERT_FALSE(shrunk.ok());
  EXPECT_EQ(shrunk.error().to_string(), "io error: failed to fill whole buffer");
}

TEST_F(LocalReads, VerifiedReadsProveDigestAndSize) {
  // Derives digest and size from the same text, so a test can state the content it claims to
  // expect.
  auto identity = [](std::string_view bytes) {
    return ExpectedObjectIdentity{hashing::blake3(test::bytes_of(bytes)), bytes.size()};
  };
  EXPECT_TRUE(backend->read_verified("empty", identity("")).ok());
  EXPECT_TRUE(backend->read_verified("config.json", identity("0123456789")).ok());

  // Digest and size are both wrong here, yet the message speaks of sizes alone: the size is judged
  // first.
  auto wrong_size = backend->read_verified("config.json", identity("012345678"));
  ASSERT_FALSE(wrong_size.ok());
  EXPECT_EQ(wrong_size.error().text(),
            "backend object config.json failed authoritative identity proof: expected 9 bytes, "
            "found 10 bytes");

  // Same length with a different last digit, so the size check passes and the digest has to catch
  // it.
  auto changed = backend->read_verified("config.json", identity("0123456780"));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().text(),
            "backend object config.json failed authoritative identity proof at " +
                (dir / "repo/config.json").native() + ": expected BLAKE3 " +
                hashing::blake3_hex(std::string_view("0123456780")) + ", found BLAKE3 " +
                hashing::blake3_hex(std::string_view("0123456789")));

  // A failing disk read keeps its own error code and is not reported as an identity mismatch.
  ScopedFault fault(FaultPlan{FaultOp::read, 1, EIO, 1, nullptr});
  auto failed = backend->read_verified("config.json", identity("0123456789"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(platform::os_error(failed.error()), EIO);
}

TEST_F(LocalReads, AFolderSwappedForALinkAfterResolutionIsNotFollowed) {
  dir.write("repo/snapshots/a.json", "inside");
  dir.write("outside/a.json", "outside");
  // Shows that the path is readable before the swap, so the later failure can be put down to the
  // swap.
  ASSERT_TRUE(backend->read("snapshots/a.json").ok());
  // A read opens three descriptors while inspecting the root; the fourth open is the descent
  // into "snapshots", after its path was proven free of links. Swap the folder just before it.
  ScopedFault fault(FaultPlan{FaultOp::open, 4, 0, 1, [&] {
                                std::filesystem::rename(dir / "repo/snapshots", dir / "aside");
                                dir.symlink("repo/snapshots", dir / "outside");
                              }});
  auto r = backend->read("snapshots/a.json");
  // Without this check the test could pass for another reason, with the swap never having
  // happened.
  ASSERT_EQ(fault.hits(), 1u);
  // Following the link would have found a file of the same name and returned "outside".
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "io error: directory component is a reparse point or non-directory");
}

TEST_F(LocalReads, ExistsAnswersForFilesAndFailsForOtherObjects) {
  dir.symlink("repo/snapshots/link.json", dir / "repo/config.json");
  struct Case {
    const char* key;
    int answer;  // 1 true, 0 false, -1 an error
  };
  // "No" is kept for names where nothing exists. A folder, a FIFO or a link occupies the name
  // without being a readable object, so the answer is an error, even when the link leads to a good
  // file inside the repository.
  const Case cases[] = {
      {"config.json", 1},        {"empty", 1},      {"missing.json", 0},
      {"missing/dir/x.json", 0}, {"snapshots", -1}, {"fifo", -1},
      {"snapshots/link.json", -1},
  };
  for (const auto& c : cases) {
    auto r = backend->exists(c.key);
    if (c.answer < 0) {
      EXPECT_FALSE(r.ok()) << c.key;
    } else {
      ASSERT_TRUE(r.ok()) << c.key << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.answer == 1) << c.key;
    }
  }
}

}  // namespace
}  // namespace qs::backend::local
