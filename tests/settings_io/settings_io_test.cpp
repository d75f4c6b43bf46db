/*
 * Covers the lookup of the application data folder, size-limited reads of regular files, and the
 * parsing of lock owner records on top of such reads. The folder tests set three environment
 * variables and check which one wins. The read tests refuse anything but a regular file within the
 * limit, and use fault hooks to change the file between the reader's own steps. The error text is
 * compared whole in most places, because it tells which check stopped the read.
 */
#include "settings_io/settings_io.h"

#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "repo_lock/lock_test_support.h"
#include "support/scratch_dir.h"

namespace qs::settings_io {
namespace {

using test::ScopedEnv;

constexpr const char* k_label = "repository lock owner metadata";

std::string error_text(const engine_error::EngineError& e) { return e.to_string(); }

TEST(AppDataDir, VariableThenDataHomeThenHome) {
  struct Case {
    std::optional<std::string> variable, data_home, home;
    std::string expected;  // empty: "no app data dir"
  };
  // Whitespace around the variable is trimmed, and a no-break space counts as whitespace, so the
  // third case falls through to the data home. A relative path is accepted from the variable but
  // not from the data home, which is then skipped in favour of the home folder. The byte 0xff is
  // not valid UTF-8, and such a variable is passed over as if unset.
  const Case cases[] = {
      {"  /tmp/app data \t", "/xdg", "/home/u", "/tmp/app data"},
      {"relative/app", std::nullopt, std::nullopt, "relative/app"},
      {" \u00a0 ", "/xdg", "/home/u", "/xdg/Quorrelstone"},
      {std::nullopt, "/xdg", "/home/u", "/xdg/Quorrelstone"},
      {std::nullopt, "relative-xdg", "/home/u", "/home/u/.local/share/Quorrelstone"},
      {std::nullopt, "", "/home/u", "/home/u/.local/share/Quorrelstone"},
      {"\xff", std::nullopt, "/home/u", "/home/u/.local/share/Quorrelstone"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {std::nullopt, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // All three are set or cleared for each case, so values from the surrounding environment
    // cannot decide the result.
    ScopedEnv variable("QUORRELSTONE_APP_DATA_DIR", c.variable);
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    ScopedEnv home("HOME", c.home);
    auto dir = app_data_dir();
    if (c.expected.empty()) {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(error_text(dir.error()), "no app data dir");
    } else {
      ASSERT_TRUE(dir.ok()) << c.expected;
      EXPECT_EQ(dir->native(), c.expected);
    }
  }
}

TEST(BoundedRead, AcceptsOnlyOneRegularFileWithinTheLimit) {
  test::ScratchDir dir;
  dir.write("exact", "12345");
  dir.write("empty", "");
  dir.mkdir("folder");
  dir.symlink("link", dir / "exact");
  dir.fifo("fifo");
  struct Case {
    std::string name;
    std::string expected;  // bytes read, or the error text
    bool ok;
  };
  // The limit is inclusive: "exact" holds 5 bytes and is read with a limit of 5. The link is
  // refused even though it points at that same acceptable file.
  const Case cases[] = {
      {"exact", "12345", true},
      {"empty", "", true},
      {"folder", "L is not one regular non-reparse file; preserving it for inspection", false},
      {"link", "L is not one regular non-reparse file; preserving it for inspection", false},
      {"fifo", "L is not one regular non-reparse file; preserving it for inspection", false},
  };
  auto root = platform::open_path(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(root.ok());
  for (const auto& c : cases) {
    // The same cases go through a full path and through a name relative to an open folder, and
    // both must give the same text.
    for (bool relative : {false, true}) {
      auto bytes = relative ? read_regular_file_bounded_at(*root, c.name, "L", 5)
                            : read_regular_file_bounded(dir / c.name, "L", 5);
      if (c.ok) {
        ASSERT_TRUE(bytes.ok()) << c.name << ": " << error_text(bytes.error());
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.expected);
      } else {
        ASSERT_FALSE(bytes.ok()) << c.name;
        EXPECT_EQ(error_text(bytes.error()), c.expected) << c.name;
      }
    }
  }
  auto larger = read_regular_file_bounded(dir / "exact", "L", 4);
  ASSERT_FALSE(larger.ok());
  EXPECT_EQ(error_text(larger.error()), "L is larger than 4 bytes; preserving it for inspection");
  auto missing = read_regular_file_bounded(dir / "missing", "L", 4);
  ASSERT_FALSE(missing.ok());
  // A missing file stays an ordinary not-found error, so callers can tell absence from a file that
  // was refused.
  EXPECT_TRUE(missing.error().is_io_not_found());
  // Every refused file is left as it was.
  EXPECT_EQ(test::read_text(dir / "exact"), "12345");
}

TEST(BoundedRead, NoticesAFileThatChangesWhileItIsRead) {
  test::ScratchDir dir;
  const auto path = dir.write("f", "abc");
  // The inner closure copies `more`, because the parameter is gone by the time the hook runs.
  auto append = [&](std::string more) {
    return [&path, more] { std::ofstream(path, std::ios::app) << more; };
  };
  struct Case {
    platform::FaultOp op;
    std::function<void()> action;
    std::string expected;
  };
  // The file starts with 3 bytes and the limit is 10. Adding 20 during the read makes 23, which is
  // past the limit; adding 1 makes 4, which fits but no longer matches the size seen earlier. The
  // same growth at the open is caught by the size check before reading. The last case swaps in a
  // link at the moment of opening.
  const Case cases[] = {
      {platform::FaultOp::read, append(std::string(20, 'x')),
       "L grew beyond 10 bytes while it was being read; preserving it for inspection"},
      {platform::FaultOp::read, append("x"),
       "L changed size while it was being read; preserving it for inspection"},
      {platform::FaultOp::open, append(std::string(20, 'x')),
       "L is larger than 10 bytes; preserving it for inspection"},
      {platform::FaultOp::open,
       [&path] {
         std::filesystem::remove(path);
         std::filesystem::create_symlink("/etc/hostname", path);
       },
       "L changed to a non-regular or reparse file while opening; preserving it for inspection"},
  };
  for (const auto& c : cases) {
    // Starts each case from a new 3-byte file, since the case before may have made it longer.
    std::filesystem::remove(path);
    dir.write("f", "abc");
    // Acts once, on the first such call, with error 0: the action changes the file and the call
    // itself is not made to fail.
    platform::ScopedFault fault({c.op, 1, 0, 1, c.action});
    auto bytes = read_regular_file_bounded(path, "L", 10);
    ASSERT_FALSE(bytes.ok()) << c.expected;
    EXPECT_EQ(error_text(bytes.error()), c.expected);
  }
}

TEST(LockInfoFile, ParsesOneOwnerRecordAndNothingElse) {
  test::ScratchDir dir;
  const std::string record = test::owner_record(42, "host-a", "restore", "exclusive");
  struct Case {
    std::string content;
    bool ok;
  };
  // Whitespace after the record is allowed, but a second JSON value is not, and an empty file is a
  // parse error rather than an absent owner.
  const Case cases[] = {{record, true}, {record + " \n", true}, {record + " {}", false}, {"", false}};
  for (const auto& c : cases) {
    auto path = dir.write("owner.lock", c.content);
    auto info = read_lock_info_file(path, k_label, 65536);
    if (c.ok) {
      ASSERT_TRUE(info.ok()) << error_text(info.error());
      EXPECT_EQ(info->pid, 42u);
      EXPECT_EQ(info->host, "host-a");
      EXPECT_EQ(info->operation, "restore");
    } else {
      ASSERT_FALSE(info.ok()) << c.content;
      EXPECT_EQ(info.error().kind(), engine_error::EngineError::Kind::Json) << c.content;
    }
  }
  // One byte over the limit. The content is not JSON either, so the size message shows that the
  // limit is applied before parsing.
  dir.write("big.lock", std::string(65537, ' '));
  auto big = read_lock_info_file(dir / "big.lock", k_label, 65536);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(error_text(big.error()),
            "repository lock owner metadata is larger than 65536 bytes; preserving it for inspection");
}

}  // namespace
}  // namespace qs::settings_io
