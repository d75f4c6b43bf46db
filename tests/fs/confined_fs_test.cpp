/*
 * Exercises the confined file operations and the path helpers beneath them on real files in a
 * scratch directory, made afresh for each test or table row. Tests bind an open directory, act on
 * children by name, then check both the returned error and what is left on disk. Failures the disk
 * will not give on demand come from a ScopedFault, which makes chosen system calls fail while it
 * is in scope. The sleeper and the current directory are shared by the whole process, so whatever
 * changes them puts them back.
 */
#include "fs/confined_fs.h"

#include <fcntl.h>

#include <cerrno>
#include <numeric>

#include <gtest/gtest.h>

#include "fs/local_fs.h"
#include "support/scratch_dir.h"

namespace qs {
namespace {

using fs::confined_fs::Create;
using fs::confined_fs::DirectoryEntryKind;
using fs::confined_fs::Replace;
using platform::FaultOp;
using platform::FaultPlan;
using platform::ScopedFault;

// Records the retry loops' sleeps instead of sleeping.
class SleepRecorder {
 public:
  SleepRecorder() {
    // The installed callback captures this, so the recorder has to stay at one address and be
    // destroyed before anything else may sleep through it. The sleeper that was there before is
    // kept for the destructor to restore.
    previous_ = platform::set_sleeper([this](std::chrono::milliseconds d) { slept.push_back(d); });
  }
  ~SleepRecorder() { platform::set_sleeper(previous_); }
  int64_t total_ms() const {
    int64_t sum = 0;
    for (auto d : slept) sum += d.count();
    return sum;
  }
  std::vector<std::chrono::milliseconds> slept;

 private:
  platform::Sleeper previous_;
};

// EXPECT_TRUE is used because the ASSERT macros return void and cannot stand in a function that
// returns a value.
fs::BoundDirectory bind(const std::filesystem::path& p) {
  auto fd = fs::confined_fs::open_directory_no_reparse(p);
  EXPECT_TRUE(fd.ok()) << p;
  return fs::BoundDirectory(p, std::move(fd).value());
}

// The text an Io error of this layer renders (without "io error: ").
std::string text_of(const engine_error::EngineError& e) { return fs::confined_fs::io_text(e); }

// An error with no io part maps to other, so a comparison with a specific kind fails as an
// ordinary expectation instead of reading through an empty result.
engine_error::IoErrorKind kind_of(const engine_error::EngineError& e) {
  return e.io_error() ? e.io_error()->kind() : engine_error::IoErrorKind::other;
}

// The exact texts are pinned, since several tests tell by them which check refused a name.
constexpr const char* k_not_directory = "directory component is a reparse point or non-directory";
constexpr const char* k_not_file = "file component is a reparse point or non-file";
constexpr const char* k_bad_name = "confined child name must be one normal path component";

TEST(ConfinedFs, ChildNamesMustBeOneNormalComponent) {
  test::ScratchDir dir;
  // The file "f" exists so that a name cut short at its NUL byte would open successfully. "f\0x"
  // has to be refused as a whole, not read as "f".
  dir.write("f", "x");
  fs::BoundDirectory root = bind(dir.path());
  struct Case {
    // Held as std::string because one case has a NUL in the middle. It is built with an explicit
    // length of 3, which a plain C string would lose.
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"", k_bad_name},
      {".", k_bad_name},
      {"..", k_bad_name},
      {"a/b", k_bad_name},
      {"/f", k_bad_name},
      {std::string("f\0x", 3), "path component contains a NUL byte"},
      {std::string(32768, 'a'), "path component is too long"},
  };
  for (const auto& c : cases) {
    auto opened = fs::confined_fs::open_child_file_for_read(root, c.name);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(text_of(opened.error()), c.error) << c.name;
    EXPECT_EQ(kind_of(opened.error()), engine_error::IoErrorKind::invalid_input) << c.name;
  }
  // Renames and deletes check both names before touching anything.
  auto renamed = fs::confined_fs::rename_child(root, "f", root, "../g", Replace::yes);
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(text_of(renamed.error()), k_bad_name);
  auto deleted = fs::confined_fs::delete_child(root, "..");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(text_of(deleted.error()), k_bad_name);
  // The source name of the refused rename was valid and present, so its survival shows that the
  // bad target name stopped the call before any change.
  EXPECT_TRUE(std::filesystem::exists(dir / "f"));
}

// Each name is put through three calls: open as a directory, open as a file, and inspect. A link
// is refused by both opens even when its target is of the wanted kind, and inspection reports the
// link itself, not what it leads to.
TEST(ConfinedFs, OpensRefuseLinksAndTheWrongKindOfObject) {
  test::ScratchDir dir;
  dir.write("file", "x");
  dir.mkdir("dir");
  dir.symlink("link-to-dir", dir / "dir");
  dir.symlink("link-to-file", dir / "file");
  dir.fifo("fifo");
  fs::BoundDirectory root = bind(dir.path());

  struct Case {
    const char* name;
    const char* as_directory;  // nullptr: opens
    const char* as_file;
    // The FIFO shares reparse_point with the links, so this value does not prove that an entry is
    // a symbolic link.
    DirectoryEntryKind kind;
  };
  const Case cases[] = {
      {"dir", nullptr, k_not_file, DirectoryEntryKind::directory},
      {"file", k_not_directory, nullptr, DirectoryEntryKind::regular_file},
      {"link-to-dir", k_not_directory, k_not_file, DirectoryEntryKind::reparse_point},
      {"link-to-file", k_not_directory, k_not_file, DirectoryEntryKind::reparse_point},
      // A FIFO is refused at once, never waited on.
      {"fifo", k_not_directory, k_not_file, DirectoryEntryKind::reparse_point},
  };
  for (const auto& c : cases) {
    auto d = fs::confined_fs::open_child_directory(root.fd(), c.name);
    if (c.as_directory == nullptr) {
      EXPECT_TRUE(d.ok()) << c.name;
    } else {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(text_of(d.error()), c.as_directory) << c.name;
      EXPECT_EQ(kind_of(d.error()), engine_error::IoErrorKind::invalid_input) << c.name;
    }
    auto f = fs::confined_fs::open_child_file_for_read(root, c.name);
    if (c.as_file == nullptr) {
      EXPECT_TRUE(f.ok()) << c.name;
    } else {
      ASSERT_FALSE(f.ok()) << c.name;
      EXPECT_EQ(text_of(f.error()), c.as_file) << c.name;
    }
    auto kind = fs::confined_fs::inspect_child_entry(root.fd(), c.name);
    ASSERT_TRUE(kind.ok()) << c.name;
    EXPECT_EQ(*kind, c.kind) << c.name;
  }
  auto missing = fs::confined_fs::open_child_file_for_read(root, "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io_not_found());
  // Inspecting an absent name succeeds with the kind missing, while opening the same name just
  // above is a not-found error. Callers of the two have to test for absence differently.
  EXPECT_EQ(*fs::confined_fs::inspect_child_entry(root.fd(), "missing"),
            DirectoryEntryKind::missing);
  // Writing into a FIFO planted under the name of a file is refused too, without a reader.
  auto write_fifo =
      fs::confined_fs::open_child_file(root.fd(), "fifo", fs::confined_fs::Access::write,
                                       fs::confined_fs::Disposition::open_existing);
  // With no reader, a blocking open for writing would hang here, and a non-blocking one fails in
  // the system with ENXIO. The expected text is the layer's own refusal of a non-file, so neither
  // of those may show through.
  ASSERT_FALSE(write_fifo.ok());
  EXPECT_EQ(text_of(write_fifo.error()), k_not_file);
}

TEST(ConfinedFs, DescentOpensCreatesAndRefusesLinks) {
  test::ScratchDir dir;
  dir.mkdir("outside");
  dir.mkdir("root/a");
  dir.write("root/file", "x");
  // The link sits inside the bound root but leads to a sibling of it, so following it at any step
  // would leave the confinement.
  dir.symlink("root/escape", dir / "outside");
  fs::BoundDirectory root = bind(dir / "root");

  // Only "a" exists beforehand, so this one call has to open an existing component and then create
  // two more beneath it.
  auto made = fs::confined_fs::open_confined_subdirectory(root, "a/b/c", Create::yes);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(made->path(), dir / "root/a/b/c");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "root/a/b/c"));
  // Repeating the call finds all three components present, and Create::yes accepts that.
  auto again = fs::confined_fs::open_confined_subdirectory(root, "a/b/c", Create::yes);
  EXPECT_TRUE(again.ok());
  // An empty relative path has no components to walk and yields the root itself, unlike an empty
  // child name, which is refused.
  EXPECT_TRUE(fs::confined_fs::open_confined_subdirectory(root, "", Create::no).ok());

  struct Case {
    const char* relative;
    Create create;
    const char* error;  // nullptr: a not-found error
  };
  const Case cases[] = {
      {"a/missing/x", Create::no, nullptr},
      {"escape", Create::no, k_not_directory},
      {"escape/new", Create::yes, k_not_directory},
      {"file/x", Create::no, k_not_directory},
      {"file/x", Create::yes, k_not_directory},
      {"a/../a", Create::no, "confined path contains a non-normal component"},
      {"/abs", Create::yes, "confined path contains a non-normal component"},
  };
  // The second pass makes the first open fail with ENOSYS, as on a kernel without openat2. The
  // descent then has to manage without it and still give the same errors for every row.
  for (bool no_openat2 : {false, true}) {
    for (const auto& c : cases) {
      // The optional allows the fault to be armed for some rows only, yet keeps it alive until the
      // end of the iteration, past the call under test.
      std::optional<ScopedFault> fault;
      // Only the descent without creating asks for openat2.
      if (no_openat2 && c.create == Create::no) {
        fault.emplace(FaultPlan{FaultOp::open, 1, ENOSYS, 1, nullptr});
      }
      auto r = fs::confined_fs::open_confined_subdirectory(root, c.relative, c.create);
      ASSERT_FALSE(r.ok()) << c.relative;
      if (c.error == nullptr) {
        EXPECT_TRUE(r.error().is_io_not_found()) << c.relative << ": " << r.error().to_string();
      } else {
        EXPECT_EQ(text_of(r.error()), c.error) << c.relative;
      }
    }
  }
  // Nothing was made behind the link.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
}

TEST(ConfinedFs, CreatingAChildDirectoryNamesTheFailure) {
  test::ScratchDir dir;
  dir.mkdir("taken");
  fs::BoundDirectory root = bind(dir.path());
  auto created = fs::confined_fs::create_child_directory(root.fd(), "taken");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(kind_of(created.error()), engine_error::IoErrorKind::already_exists);
  // The number 17 is EEXIST as Linux defines it. The message carries the quoted child name along
  // with the system's own text.
  EXPECT_EQ(text_of(created.error()),
            "could not create descriptor-relative traversal directory 'taken': File exists (os "
            "error 17)");
  // Losing the race to another creator ends with a handle on the one directory.
  auto opened = fs::confined_fs::open_or_create_child_directory(root.fd(), "taken", Create::yes);
  ASSERT_TRUE(opened.ok());
  // The created flag separates a directory this call made from one it merely found. Both cases
  // return success, so the flag is the only sign of which happened.
  EXPECT_FALSE(opened->created);
  auto fresh = fs::confined_fs::open_or_create_child_directory(root.fd(), "fresh", Create::yes);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->created);
}

// The delay doubles until the cap cuts it: after 160 comes 250, not 320, and it stays there.
TEST(ConfinedFs, RetryScheduleDoublesFromFiveMillisecondsUpTo250) {
  const int64_t expected[] = {5, 10, 20, 40, 80, 160, 250, 250, 250};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(fs::local_fs::retry_delay(i).count(), expected[i]) << i;
  int64_t total = 0;
  // There is one delay fewer than there are attempts, because nothing is waited for after the last
  // one. The first six add up to 315 ms and 41 more at 250 ms add 10250, giving the 10565 below,
  // which makes 47 delays between 48 attempts.
  for (int i = 0; i < fs::local_fs::k_retry_attempts - 1; ++i)
    total += fs::local_fs::retry_delay(i).count();
  EXPECT_EQ(total, 10565);
}

// EBUSY and ETXTBSY are retried, while EIO and EACCES end the call at once without a sleep. With
// 47 failures the 48th attempt succeeds after 47 sleeps; with 48 failures the attempts run out,
// also after 47 sleeps.
TEST(ConfinedFs, DeletesAndRenamesRetryOnlyABusyFile) {
  struct Case {
    FaultOp op;
    int error;
    uint64_t times;
    bool succeeds;
    size_t sleeps;
  };
  const Case cases[] = {
      {FaultOp::unlink, EBUSY, 3, true, 3},
      {FaultOp::unlink, ETXTBSY, 47, true, 47},
      {FaultOp::unlink, EBUSY, 48, false, 47},
      {FaultOp::unlink, EIO, 1, false, 0},
      {FaultOp::rename, EBUSY, 2, true, 2},
      {FaultOp::rename, EBUSY, 48, false, 47},
      {FaultOp::rename, EACCES, 1, false, 0},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    dir.write("victim", "x");
    fs::BoundDirectory root = bind(dir.path());
    // A new recorder for each row starts the count at zero. Without it, each row that fails 47
    // times or more would really sleep for over ten seconds.
    SleepRecorder sleeps;
    // Declared outside the inner block so that the result outlives the fault, and the checks below
    // run with no fault armed.
    engine_error::Result<void> r = engine_error::success();
    {
      ScopedFault fault(FaultPlan{c.op, 1, c.error, c.times, nullptr});
      r = c.op == FaultOp::unlink
              ? fs::confined_fs::delete_child(root, "victim")
              : fs::confined_fs::rename_child(root, "victim", root, "moved", Replace::no);
    }
    EXPECT_EQ(r.ok(), c.succeeds) << c.error << " x" << c.times;
    if (!r.ok()) {
      // The system's own error code has to survive the retries, not be replaced by a general one.
      EXPECT_EQ(platform::os_error(r.error()), c.error);
    }
    EXPECT_EQ(sleeps.slept.size(), c.sleeps) << c.error << " x" << c.times;
    // After success the victim's name is gone in both operations, either deleted or renamed to
    // "moved". After failure it has to be still there.
    EXPECT_EQ(std::filesystem::exists(dir / "victim"), !c.succeeds);
  }
}

TEST(ConfinedFs, DeleteRemovesFilesLinksAndEmptyFoldersOnly) {
  test::ScratchDir dir;
  dir.write("target", "keep");
  // The target lies outside the bound root, so a delete that followed the link would be seen as a
  // lost file there.
  dir.symlink("root/link", dir / "target");
  dir.write("root/file", "x");
  dir.mkdir("root/empty");
  dir.write("root/full/inner", "x");
  fs::BoundDirectory root = bind(dir / "root");

  EXPECT_TRUE(fs::confined_fs::delete_child(root, "link").ok());
  EXPECT_EQ(test::read_text(dir / "target"), "keep");
  EXPECT_TRUE(fs::confined_fs::delete_child(root, "file").ok());
  EXPECT_TRUE(fs::confined_fs::delete_child(root, "empty").ok());
  auto full = fs::confined_fs::delete_child(root, "full");
  ASSERT_FALSE(full.ok());
  // A folder with contents is left to the system to refuse; the delete does not work its way down
  // into it.
  EXPECT_EQ(platform::os_error(full.error()), ENOTEMPTY);
  // Deleting a name a second time is a not-found error, not a silent success, so a caller that
  // does not mind has to check for it.
  auto missing = fs::confined_fs::delete_child(root, "file");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io_not_found());
  // symlink_status looks at the name itself, whereas exists would follow a link and answer for its
  // target.
  EXPECT_EQ(std::filesystem::symlink_status(dir / "root/link").type(),
            std::filesystem::file_type::not_found);
}

// The rename takes both a name and an open descriptor, and goes ahead only if the name still leads
// to the open file. The three calls cover a target already taken, a name that now leads to another
// file, and the case where all is in order.
TEST(ConfinedFs, RenameOpenHandleMovesExactlyTheOpenFile) {
  test::ScratchDir dir;
  dir.write("final", "old");
  fs::BoundDirectory root = bind(dir.path());
  auto temp = fs::confined_fs::create_temp_child(root.fd(), ".tmp-1-0");
  ASSERT_TRUE(temp.ok());
  ASSERT_TRUE(platform::write_all(*temp, test::bytes_of("new")).ok());

  // With Replace::no an existing target is an error, and the temporary file keeps its name, which
  // the next steps rely on.
  auto refused = fs::confined_fs::rename_open_handle(".tmp-1-0", *temp, root, "final", Replace::no);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(kind_of(refused.error()), engine_error::IoErrorKind::already_exists);
  EXPECT_EQ(test::read_text(dir / "final"), "old");

  // Another file swapped in under the temporary name is not moved in its place.
  std::filesystem::rename(dir / ".tmp-1-0", dir / "aside");
  // The descriptor still refers to the file now called "aside", while the temporary name leads to
  // other content. Even Replace::yes must not carry that content to "final".
  dir.write(".tmp-1-0", "impostor");
  auto swapped =
      fs::confined_fs::rename_open_handle(".tmp-1-0", *temp, root, "final", Replace::yes);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(test::read_text(dir / "final"), "old");
  // The impostor is removed and the first file gets its name back, so that name and descriptor
  // agree again for the last call.
  std::filesystem::remove(dir / ".tmp-1-0");
  std::filesystem::rename(dir / "aside", dir / ".tmp-1-0");

  ASSERT_TRUE(
      fs::confined_fs::rename_open_handle(".tmp-1-0", *temp, root, "final", Replace::yes).ok());
  EXPECT_EQ(test::read_text(dir / "final"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / ".tmp-1-0"));
}

// A failed flush is not reported at once: it returns a state holding the error and a duplicate
// descriptor, and reconciling that state syncs once more before giving the final verdict.
TEST(ConfinedFs, ParentFlushIsReconciledByOneRetry) {
  test::ScratchDir dir;
  fs::BoundDirectory root = bind(dir.path());
  const std::string object = (dir / "obj").native();

  {  // An excused error counts as flushed.
    ScopedFault fault(FaultPlan{FaultOp::fsync, 1, EINVAL, 1, nullptr});
    EXPECT_TRUE(fs::confined_fs::flush_parent_directory(dir / "obj", root.fd()).flushed);
  }
  {  // A real failure that the retry clears.
    // The fault covers the first fsync only, so the one made during reconciliation goes through to
    // the system.
    ScopedFault fault(FaultPlan{FaultOp::fsync, 1, EIO, 1, nullptr});
    auto state = fs::confined_fs::flush_parent_directory(dir / "obj", root.fd());
    ASSERT_FALSE(state.flushed);
    EXPECT_TRUE(state.duplicate.valid());
    EXPECT_TRUE(fs::confined_fs::reconcile_parent_directory_flush(state).ok());
    // Reconciling uses up the duplicate, so a state can be retried only once.
    EXPECT_FALSE(state.duplicate.valid());
  }
  {  // A retry that fails too.
    // Two failures in a row cover both the flush and its retry, and the message then quotes the
    // two errors separately.
    ScopedFault fault(FaultPlan{FaultOp::fsync, 1, EIO, 2, nullptr});
    auto state = fs::confined_fs::flush_parent_directory(dir / "obj", root.fd());
    auto r = fs::confined_fs::reconcile_parent_directory_flush(state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(text_of(r.error()),
              "artifact was committed at " + object +
                  ", but parent-directory durability is uncertain after sync failed "
                  "(Input/output error (os error 5)) and its reconciliation retry failed "
                  "(Input/output error (os error 5))");
  }
  {  // No duplicate to retry with.
    // The state is built by hand because its duplicate is then left invalid, which is how a failed
    // clone of the descriptor looks to the reconciler.
    fs::confined_fs::ParentFlushState state;
    state.flushed = false;
    state.object_path = dir / "obj";
    state.error = engine_error::EngineError::io_os(EIO);
    auto r = fs::confined_fs::reconcile_parent_directory_flush(state);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(text_of(r.error()).find("(the bound parent-directory handle could not be cloned for "
                                      "reconciliation)"),
              std::string::npos);
    // This flag wins over everything else in the state: flushed is still false and the duplicate
    // still invalid, yet the result is success.
    state.no_retry_needed = true;
    EXPECT_TRUE(fs::confined_fs::reconcile_parent_directory_flush(state).ok());
  }
}

TEST(ConfinedFs, OpenDirectoryByPathRefusesAFinalLink) {
  test::ScratchDir dir;
  dir.mkdir("real");
  dir.write("file", "");
  dir.symlink("alias", dir / "real");
  EXPECT_TRUE(fs::confined_fs::open_directory_no_reparse(dir / "real").ok());
  // The link is refused although it leads to a real directory, and with the same text as a plain
  // file, so a caller cannot tell the two apart by the message.
  for (const char* name : {"alias", "file"}) {
    auto r = fs::confined_fs::open_directory_no_reparse(dir / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(text_of(r.error()), k_not_directory) << name;
  }
  EXPECT_TRUE(
      fs::confined_fs::open_directory_no_reparse(dir / "missing").error().is_io_not_found());
}

// Paths are normalised as text, without looking at the disk, so "a/../b" becomes "b" under the
// current directory whether or not "a" exists. Trailing slashes are dropped, except for the root
// itself.
TEST(LocalFs, AbsolutePathsAreLexicallyNormal) {
  auto cwd = std::filesystem::current_path();
  struct Case {
    std::filesystem::path in, out;
  };
  const Case cases[] = {
      {"/x/./y/", "/x/y"},
      {"/x/../y", "/y"},
      {"a/../b", cwd / "b"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    auto r = fs::local_fs::absolute_path(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // An empty path is refused and does not stand for the current directory.
  auto empty = fs::local_fs::absolute_path("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(text_of(empty.error()), "cannot make an empty path absolute");
  EXPECT_EQ(kind_of(empty.error()), engine_error::IoErrorKind::invalid_input);
}

// A ".." is taken where the system takes it: after a link, to the parent of where the link
// leads; beneath a folder still to be made, it undoes that folder; one the system cannot take
// fails as the system does. Without "..", a path is only joined and tidied.
TEST(LocalFs, ResolvedPathsTakeEachDotDotWhereTheSystemDoes) {
  test::ScratchDir dir;
  // Resolving a ".." after a link yields a real path. The base is made canonical first so that a
  // link in the scratch directory's own path cannot make the expected values differ.
  const std::filesystem::path base = std::filesystem::canonical(dir.path());
  dir.mkdir("deep/er");
  dir.mkdir("plain/x");
  dir.symlink("link", base / "deep/er");
  // The link's target is never made. That sets it apart from a missing folder: "plain/missing/.."
  // is simply undone, but a ".." after this dangling link fails with ENOENT.
  dir.symlink("nowhere", base / "gone");
  dir.write("file", "");
  struct Case {
    std::string in;
    std::string out;  // beneath `base`; "/" alone for the root
    int error = 0;
  };
  // In "plain/m1/../../link/../T" the missing m1 is undone to plain, the next ".." leads to the
  // base, link leads to deep/er, its ".." gives deep, and the result is deep/T.
  const Case cases[] = {
      {"T", "T"},
      {"./a//b/./T/", "a/b/T"},
      {"link/T", "link/T"},  // no "..": the link is kept as written
      {"plain/x/../T", "plain/T"},
      {"link/../T", "deep/T"},
      {"link/../../x/../T", "T"},
      {"plain/missing/../T", "plain/T"},
      {"plain/m1/m2/../../x/../T", "plain/T"},
      {"plain/m1/../../link/../T", "deep/T"},
      {"file/../T", "", ENOTDIR},
      {"nowhere/../T", "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto resolved = fs::local_fs::resolve_path(base / c.in);
    if (c.error != 0) {
      // The streamed value is evaluated only when the assertion fails, which is when a result does
      // exist, so the dereference is valid.
      ASSERT_FALSE(resolved.ok()) << *resolved;
      EXPECT_EQ(platform::os_error(resolved.error()), c.error);
      continue;
    }
    ASSERT_TRUE(resolved.ok()) << text_of(resolved.error());
    EXPECT_EQ(*resolved, base / c.out);
  }
  // A relative path is taken from the current directory, as the system takes it.
  const std::filesystem::path cwd = std::filesystem::current_path();
  // Entering the directory through the link makes deep/er the current directory, so "../T" has to
  // come out as deep/T and not as T beside the link.
  std::filesystem::current_path(base / "link");
  auto relative = fs::local_fs::resolve_path("../T");
  auto plain = fs::local_fs::resolve_path("T/");
  // Restored before the first assertion, since a failed ASSERT would leave the test at once and
  // later tests would run in a removed directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative.ok() && plain.ok());
  EXPECT_EQ(*relative, base / "deep/T");
  EXPECT_EQ(*plain, base / "deep/er/T");
  // The parent of the root is the root, so ".." cannot climb above it.
  for (const char* root : {"/", "/..", "//./"}) {
    auto resolved = fs::local_fs::resolve_path(root);
    ASSERT_TRUE(resolved.ok()) << root;
    EXPECT_EQ(*resolved, "/") << root;
  }
  auto empty = fs::local_fs::resolve_path("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(text_of(empty.error()), "cannot make an empty path absolute");
}

TEST(LocalFs, ReplaceFileRetriesABusyFileEightTimes) {
  struct Case {
    int error;
    uint64_t times;
    bool succeeds;
    int64_t slept_ms;
  };
  // The sums follow the doubling schedule. Two failures sleep 5 + 10 = 15 ms; eight sleep 315 ms
  // for the first six and 250 twice more, 815 in all, so a sleep follows even the eighth and last
  // failure.
  const Case cases[] = {
      {EBUSY, 2, true, 15},
      {EBUSY, 8, false, 815},
      {EACCES, 1, false, 0},  // an open file never blocks a rename here, so no retry
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    dir.write("new", "new");
    dir.write("settings.json", "old");
    SleepRecorder sleeps;
    engine_error::Result<void> r = engine_error::success();
    {
      ScopedFault fault(FaultPlan{FaultOp::rename, 1, c.error, c.times, nullptr});
      r = fs::local_fs::replace_file_with_retries(dir / "new", dir / "settings.json");
    }
    EXPECT_EQ(r.ok(), c.succeeds) << c.error;
    EXPECT_EQ(sleeps.total_ms(), c.slept_ms) << c.error;
    // When the attempts run out, the old settings have to be still in place and complete.
    EXPECT_EQ(test::read_text(dir / "settings.json"), c.succeeds ? "new" : "old");
  }
  EXPECT_EQ(fs::local_fs::probe_path_in_use("/nonexistent/x"), fs::local_fs::PathUse::not_in_use);
}

// Flushing a file excuses ENOTSUP and ENOSYS only. Flushing a directory also excuses EINVAL and
// EROFS, while EIO and ENOSPC are reported by both.
TEST(LocalFs, FlushesExcuseOnlyUnsupportedOperations) {
  test::ScratchDir dir;
  fs::BoundDirectory root = bind(dir.path());
  struct Case {
    int error;
    bool file_ok;
    bool directory_ok;
  };
  const Case cases[] = {
      {ENOTSUP, true, true}, {ENOSYS, true, true}, {EINVAL, false, true},
      {EROFS, false, true},  {EIO, false, false},  {ENOSPC, false, false},
  };
  for (const auto& c : cases) {
    {
      // Each plan fails a single fsync, so the two calls need a fault of their own; sharing one
      // would let the second reach the system.
      ScopedFault fault(FaultPlan{FaultOp::fsync, 1, c.error, 1, nullptr});
      EXPECT_EQ(fs::local_fs::flush_file(root.fd()).ok(), c.file_ok) << c.error;
    }
    {
      ScopedFault fault(FaultPlan{FaultOp::fsync, 1, c.error, 1, nullptr});
      EXPECT_EQ(fs::local_fs::flush_directory_best_effort(root.fd()).ok(), c.directory_ok)
          << c.error;
    }
  }
}

}  // namespace
}  // namespace qs
