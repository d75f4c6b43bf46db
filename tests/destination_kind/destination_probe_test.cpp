// Folder probes: free space and volume identity, with the platform's fault seam standing in
// for the system calls that fail.
#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>

#include "destination_kind/destination_probe.h"
#include "platform/platform.h"
#include "support/scratch_dir.h"

namespace qs::destination_kind::destination_probe {
namespace {

TEST(FreeSpace, ReadingAndFailures) {
  test::ScratchDir dir;
  auto space = query_free_space(dir.path().string());
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->available_bytes, space->total_bytes);
  EXPECT_GE(space->available_ratio, 0.0);
  EXPECT_LE(space->available_ratio, 1.0);

  EXPECT_FALSE(query_free_space((dir / "missing").string()));
  {
    platform::ScopedFault fault({platform::FaultOp::stat, 1, EIO});
    // The same folder was readable above, so the injected error alone must empty the result.
    EXPECT_FALSE(query_free_space(dir.path().string()));
  }
  // A total of zero must give the ratio 0.0; dividing 0 by 0 would give NaN, which equals nothing.
  FolderFreeSpace empty = make_free_space(0, 0);
  EXPECT_EQ(empty.available_ratio, 0.0);
  EXPECT_DOUBLE_EQ(make_free_space(200, 50).available_ratio, 0.25);
}

// What a new folder takes is read from the folder measured: a block where folders take one, none
// on a file system that keeps them in memory (tmpfs, where the machine has one at /dev/shm).
TEST(FreeSpace, AFolderCountsWhatItsFileSystemGivesOne) {
  test::ScratchDir dir;
  dir.mkdir("new");
  auto space = query_free_space((dir / "new").string());
  ASSERT_TRUE(space);
  ASSERT_TRUE(space->folder_bytes);
  EXPECT_LE(*space->folder_bytes, space->block_size);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the block size. With 4096-byte blocks, 8 units
  // give 4096, while 16 units give 8192 and are capped at 4096.
  EXPECT_EQ(*space->folder_bytes, std::min<uint64_t>(uint64_t(st.st_blocks) * 512, space->block_size));

  struct statfs shm {};
  // Skipping returns from the test here, after the checks on the scratch folder have already
  // counted.
  if (::statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs at /dev/shm";
  auto in_memory = query_free_space("/dev/shm");
  ASSERT_TRUE(in_memory);
  // Compared with an optional that holds 0, so an unknown size does not pass for a free folder.
  EXPECT_EQ(in_memory->folder_bytes, std::optional<uint64_t>(0));
}

TEST(VolumeIdentity, Folders) {
  test::ScratchDir dir;
  dir.mkdir("a/b/c");
  auto root = compute_volume_identity(dir.path().string());
  ASSERT_TRUE(root.ok()) << root.error().to_string();
  auto deep = compute_volume_identity((dir / "a/b/c").string());
  ASSERT_TRUE(deep.ok());
  // The identity belongs to the volume, so depth inside it must not matter.
  EXPECT_EQ(*root, *deep);
  EXPECT_EQ(root->rfind("windows-volume-serial:", 0), 0u);
  // The serial is written as exactly eight hex digits.
  EXPECT_EQ(root->size(), std::string("windows-volume-serial:").size() + 8);
  // A link is followed to the folder it names.
  dir.symlink("link", dir / "a");
  auto linked = compute_volume_identity((dir / "link").string());
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked, *root);

  const std::string not_folder = "The selected backup destination is not a folder.";
  dir.write("file.txt", "x");
  // A regular file and a missing path share one message.
  for (const auto& p : {dir / "file.txt", dir / "missing"}) {
    auto r = compute_volume_identity(p.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), not_folder);
  }
  {
    // A folder that cannot be opened is reported with its path and the system's reason, not as
    // "not a folder".
    platform::ScopedFault fault({platform::FaultOp::open, 1, EACCES});
    auto r = compute_volume_identity(dir.path().string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Could not open the selected destination at " +
                                         dir.path().string() + ": Permission denied (os error 13)");
  }
  {
    // Here the failure strikes while the volume is being identified, and the message carries no
    // path.
    platform::ScopedFault fault({platform::FaultOp::stat, 2, EIO});
    auto r = compute_volume_identity(dir.path().string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "Could not identify the selected destination volume: Input/output error (os error 5)");
  }
}

TEST(VolumeIdentity, Forms) {
  EXPECT_EQ(volume_guid_identity("\\\\?\\Volume{ABC-12}\\"), "windows-volume-guid:\\\\?\\volume{abc-12}");
  // Trailing slashes of both kinds are stripped, however they are mixed.
  EXPECT_EQ(volume_guid_identity("\\\\?\\Volume{x}\\/\\"), "windows-volume-guid:\\\\?\\volume{x}");
  // Nothing is left after stripping, so there is no identity rather than a bare prefix.
  EXPECT_FALSE(volume_guid_identity("\\/\\"));
  EXPECT_FALSE(volume_guid_identity(""));
  // Small serials are padded with zeros, so 0xAB becomes 000000ab.
  EXPECT_EQ(volume_serial_identity(0xAB), "windows-volume-serial:000000ab");
  EXPECT_EQ(volume_serial_identity(0xFFFFFFFF), "windows-volume-serial:ffffffff");
}

}  // namespace
}  // namespace qs::destination_kind::destination_probe
