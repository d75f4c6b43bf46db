/*
 * Exercises reading from the object store, binding of its folders and the buffered file writer,
 * using real files in scratch folders. Most store tests build a Repo, put stored bytes at the path
 * the store itself computes for an identity, and then read them back through the public calls.
 * With a key set the file name changes and the content must be sealed; without one, both are
 * plain. The folder tests check that links, FIFOs and wrong file types are refused. The writer
 * tests compare what is buffered with what has reached the disk after each step.
 */
#include "store/object_store.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "crypto/key_set.h"
#include "crypto/sealed_file.h"
#include "fs/bound.h"
#include "hashing/blake3.h"
#include "image/image_object.h"
#include "platform/platform.h"
#include "store/bound/object_directories.h"
#include "support/scratch_dir.h"
#include "support/test_keys.h"
#include "util/text.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::shared_ptr<const crypto::UnlockedKeySet> test_keys() { return test::fixed_key_set(9); }

// The label of the artifact kind is bound into the seal, so bytes sealed under one kind don't open
// under another. The default is the kind the store expects for loose objects; the "other label"
// case below passes pack to provoke the failure.
Bytes seal(const crypto::UnlockedKeySet& keys, const Bytes& plain,
           crypto::ArtifactKind kind = crypto::ArtifactKind::image_object) {
  return crypto::sealed_file::seal_buffer(keys.encryption_subkey(), keys.label(kind), plain)
      .value();
}

// A repository folder with an objects root; objects are written at the store's own paths.
struct Repo {
  // Declared before the store, which takes its root from this folder.
  test::ScratchDir dir;
  store::ObjectStore store;
  // Without keys the store is a plain one. Only the objects root is created here, so a new Repo
  // has no shard folders and the root can still be removed as an empty folder.
  explicit Repo(std::shared_ptr<const crypto::UnlockedKeySet> keys = nullptr)
      : store(store::open_object_store(dir / "objects", std::move(keys))) {
    fs::create_directories(store.objects_root);
  }
  // Writes the bytes exactly as given, so for a keyed store the caller has to seal them first. The
  // identity need not be the hash of the content, and several tests rely on that.
  fs::path put(std::string_view identity, const Bytes& stored) const {
    fs::path path = store::object_path(store, identity);
    fs::create_directories(path.parent_path());
    // ScratchDir::write is given a path relative to its root, hence the conversion back from the
    // store's full path.
    dir.write(fs::relative(path, dir.path()).native(), text_of(stored));
    return path;
  }
};

// A canonical identity: 64 lower-case hex digits, here the hash of the content "hello".
const std::string k_id = hashing::blake3_hex(std::string_view("hello"));

TEST(ObjectStore, PathsOfCanonicalAndOtherIdentities) {
  auto keys = test_keys();
  // These stores are opened on a path the test never creates; only the computed paths matter here.
  const auto plain = store::open_object_store("/r/objects", nullptr);
  const auto keyed = store::open_object_store("/r/objects", keys);
  // The parity root lies beside the objects folder, under "parity", and keeps the folder's name. A
  // relative root gives a relative result.
  EXPECT_EQ(plain.parity_root, fs::path("/r/parity/objects"));
  EXPECT_EQ(store::open_object_store("objects", nullptr).parity_root, fs::path("parity/objects"));

  // The first two pairs of hex digits name two levels of shard folders, and the file bears the
  // full name. An identity starting "ab12" lies under ab/12.
  EXPECT_EQ(store::object_path(plain, k_id), fs::path("/r/objects") / k_id.substr(0, 2) / k_id.substr(2, 2) / k_id);
  const std::string name = crypto::keyed_object_name(*keys, k_id);
  // Guards the fixture: were the first four digits equal, both stores would use the same shard
  // folder and the comparison would prove less.
  ASSERT_NE(name.substr(0, 4), k_id.substr(0, 4));
  EXPECT_EQ(store::object_path(keyed, k_id), fs::path("/r/objects") / name.substr(0, 2) / name.substr(2, 2) / name);

  std::string upper = k_id;
  // An upper-case letter is not canonical, whichever digit it replaces.
  upper[0] = 'A';
  const std::string not_canonical[] = {upper, k_id.substr(0, 63), k_id + "0", k_id.substr(0, 63) + "g", ""};
  for (const auto& id : not_canonical) {
    for (const auto* s : {&plain, &keyed}) {
      // A malformed identity never becomes a path component itself. Its plain BLAKE3 hash is used
      // under a reserved folder, with the same result for keyed and plain stores, so even the
      // empty string maps to a well-formed path.
      EXPECT_EQ(store::object_path(*s, id), fs::path("/r/objects/.invalid-identity") / hashing::blake3_hex(id)) << id;
    }
  }
}

TEST(ObjectStore, NonCanonicalIdentitiesAreRefusedByEveryRead) {
  Repo repo;
  // The last identity holds a quote, a backslash and a newline, so the error text has to escape
  // them.
  const std::string ids[] = {"ABC", k_id.substr(0, 63), k_id + "0", "a\"b\\c\n"};
  for (const auto& id : ids) {
    EXPECT_FALSE(store::contains_object(repo.store, id));
    const std::string expected = "invalid object identity " + util::text::escape_quoted(id) +
                                 ": expected 64 lowercase hexadecimal BLAKE3 characters";
    auto reader = store::read_object(repo.store, id);
    auto bytes = store::read_object_bytes(repo.store, id);
    auto block = store::read_object_or_packed_block(repo.store, id);
    // The condition is true if any of the three reads succeeded, so the assertion demands that all
    // of them fail. It is fatal because the loop below takes the errors.
    ASSERT_FALSE(reader.ok() || bytes.ok() || block.ok()) << id;
    for (const engine_error::EngineError* e : {&reader.error(), &bytes.error(), &block.error()}) {
      EXPECT_EQ(e->to_string(), expected);
    }
  }
  // The expected text is written out here, so the escaping is also checked without calling
  // escape_quoted.
  auto r = store::read_object_bytes(repo.store, "a\"b");
  EXPECT_EQ(r.error().to_string(),
            "invalid object identity \"a\\\"b\": expected 64 lowercase hexadecimal BLAKE3 characters");
}

TEST(ObjectStore, ReadsUnkeyedObjectsFromTheirFiles) {
  Repo repo;
  EXPECT_FALSE(store::contains_object(repo.store, k_id));
  repo.put(k_id, bytes_of("hello"));
  EXPECT_TRUE(store::contains_object(repo.store, k_id));
  EXPECT_EQ(text_of(store::read_object_bytes(repo.store, k_id).value()), "hello");

  auto reader = store::read_object(repo.store, k_id);
  ASSERT_TRUE(reader.ok());
  // The reader keeps its position between calls: three bytes give "hel", read_to_end returns the
  // remaining "lo", and a further read reports 0 at the end instead of an error.
  std::array<uint8_t, 3> head{};
  EXPECT_EQ(reader->read(head).value(), 3u);
  EXPECT_EQ(text_of(Bytes(head.begin(), head.end())), "hel");
  EXPECT_EQ(text_of(reader->read_to_end().value()), "lo");
  EXPECT_EQ(reader->read(head).value(), 0u);
}

TEST(ObjectStore, ReadsSealedObjectsUnderTheirKeyedNames) {
  auto keys = test_keys();
  Repo repo(keys);
  // put asks the store for the path, so the file lands under the keyed name although the plain
  // identity is passed.
  repo.put(k_id, seal(*keys, bytes_of("hello")));
  EXPECT_TRUE(store::contains_object(repo.store, k_id));
  EXPECT_EQ(text_of(store::read_object_bytes(repo.store, k_id).value()), "hello");
  auto reader = store::read_object(repo.store, k_id);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(text_of(reader->read_to_end().value()), "hello");

  // The identity's own shard path is not where a keyed store looks.
  Repo misplaced(keys);
  misplaced.dir.write(("objects/" + k_id.substr(0, 2) + "/" + k_id.substr(2, 2) + "/" + k_id), "x");
  EXPECT_FALSE(store::contains_object(misplaced.store, k_id));
  // The file holds "x", which is not a sealed buffer. Getting not-found instead of an error about
  // sealing shows that it was never opened.
  EXPECT_TRUE(store::read_object_bytes(misplaced.store, k_id).error().is_io_not_found());
}

TEST(ObjectStore, SealedObjectsThatDoNotOpenFail) {
  auto keys = test_keys();
  Bytes tampered = seal(*keys, bytes_of("hello"));
  // Flipping a single bit is enough, since the seal authenticates the whole content.
  tampered[tampered.size() - 1] ^= 1;
  struct Case {
    std::string name;
    Bytes stored;
    std::string error;
  };
  // A wrong label gives the same message as changed bytes, so the text doesn't tell the causes
  // apart. The five bytes of "hello" are refused earlier, for their length.
  const Case cases[] = {
      {"tampered", tampered, "aead decrypt failed (wrong key, tampered, or wrong aad)"},
      {"other label", seal(*keys, bytes_of("hello"), crypto::ArtifactKind::pack),
       "aead decrypt failed (wrong key, tampered, or wrong aad)"},
      {"plain bytes", bytes_of("hello"), "sealed buffer too short"},
  };
  for (const auto& c : cases) {
    Repo repo(keys);
    repo.put(k_id, c.stored);
    auto bytes = store::read_object_bytes(repo.store, k_id);
    // read_object already fails when it is called, not at the first read, so no content is handed
    // out before the seal has been checked.
    auto reader = store::read_object(repo.store, k_id);
    ASSERT_FALSE(bytes.ok() || reader.ok()) << c.name;
    EXPECT_EQ(bytes.error().to_string(), c.error) << c.name;
    EXPECT_EQ(reader.error().to_string(), c.error) << c.name;
  }
}

TEST(ObjectStore, OnlyOneRegularFileInRealFoldersCounts) {
  const std::string shard = "objects/" + k_id.substr(0, 2) + "/" + k_id.substr(2, 2);
  struct Case {
    std::string name;
    std::function<void(const test::ScratchDir&)> arrange;
  };
  // Wherever a link is involved its target holds the right content, so the refusal can only come
  // from the link. The links stand at three levels: the object, its shard folder and the objects
  // root.
  const Case cases[] = {
      {"object is a folder", [&](const test::ScratchDir& d) { d.mkdir(shard + "/" + k_id); }},
      {"object is a link", [&](const test::ScratchDir& d) {
         d.symlink(shard + "/" + k_id, d.write("elsewhere", "hello"));
       }},
      {"object is a FIFO", [&](const test::ScratchDir& d) {
         // Opening a FIFO for reading normally blocks until a writer appears, so a store that
         // opened it in the plain way would hang here instead of failing.
         d.mkdir(shard);
         d.fifo(shard + "/" + k_id);
       }},
      {"shard folder is a link", [&](const test::ScratchDir& d) {
         d.write("real/" + k_id, "hello");
         // The upper shard folder is a real one, which leaves the lower level as the sole link on
         // the path.
         d.mkdir("objects/" + k_id.substr(0, 2));
         d.symlink(shard, d / "real");
       }},
      {"objects root is a link", [&](const test::ScratchDir& d) {
         d.write("real/" + k_id.substr(0, 2) + "/" + k_id.substr(2, 2) + "/" + k_id, "hello");
         // Works because the root is still empty: fs::remove deletes a folder only when it has no
         // entries.
         fs::remove(d / "objects");
         d.symlink("objects", d / "real");
       }},
  };
  for (const auto& c : cases) {
    Repo repo;
    c.arrange(repo.dir);
    EXPECT_FALSE(store::contains_object(repo.store, k_id)) << c.name;
    auto bytes = store::read_object_bytes(repo.store, k_id);
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_TRUE(bytes.error().is_io()) << c.name;
    EXPECT_FALSE(store::read_object(repo.store, k_id).ok()) << c.name;
  }
}

TEST(ObjectStore, ImageBlocksAreDecodedFromTheirLooseObjects) {
  auto keys = test_keys();
  const std::string raw = "raw block bytes";
  // The identity is the hash of the raw block, not of the frame or the sealed bytes that are
  // stored.
  const std::string raw_id = hashing::blake3_hex(std::string_view(raw));
  Repo plain;
  plain.put(raw_id, test::image_object_frame(raw));
  EXPECT_EQ(text_of(store::read_object_or_packed_block(plain.store, raw_id).value()), raw);

  Repo legacy;
  // Bytes without the frame magic are returned as they are.
  legacy.put(raw_id, bytes_of(raw));
  EXPECT_EQ(text_of(store::read_object_or_packed_block(legacy.store, raw_id).value()), raw);

  Repo sealed(keys);
  // The frame goes inside the seal, so reading has to open the seal first and decode the frame
  // afterwards.
  sealed.put(raw_id, seal(*keys, test::image_object_frame(raw)));
  EXPECT_EQ(text_of(store::read_object_or_packed_block(sealed.store, raw_id).value()), raw);

  Repo damaged;
  // The magic marks the object as framed, and the one byte after it is too little for the rest of
  // the frame. The read must then fail and not fall back to returning the bytes as unframed.
  Bytes truncated = bytes_of(image::image_object::k_frame_magic);
  truncated.push_back(1);
  damaged.put(raw_id, truncated);
  EXPECT_EQ(store::read_object_or_packed_block(damaged.store, raw_id).error().to_string(),
            "truncated image-object frame");

  // Neither loose nor packed: the loose object's own not-found error.
  Repo empty;
  auto missing = store::read_object_or_packed_block(empty.store, raw_id);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io_not_found());
  // Compared with the error of the loose read, so that a failed search among the packs doesn't
  // replace it.
  EXPECT_EQ(missing.error().to_string(), store::read_object_bytes(empty.store, raw_id).error().to_string());
}

TEST(ObjectStore, ContentHashOfObjectFiles) {
  auto keys = test_keys();
  const std::string raw = "the raw content of a block";
  const std::string raw_hash = hashing::blake3_hex(std::string_view(raw));
  // The hash is that of the decoded content, whatever form the file has: plain, framed or sealed.
  // An empty hash marks a case that must fail, which is unambiguous because a real one has 64
  // digits. The file is stored under k_id in each case, and that name has no influence on the
  // result.
  struct Case {
    std::string name;
    bool keyed;
    Bytes stored;  // plaintext; sealed below for keyed cases
    std::string hash;
  };
  const Case cases[] = {
      {"short plain file", false, bytes_of("tiny"), hashing::blake3_hex(std::string_view("tiny"))},
      {"empty plain file", false, {}, hashing::blake3_hex(std::string_view(""))},
      {"framed plain file", false, test::image_object_frame(raw), raw_hash},
      {"unframed plain file", false, bytes_of(raw), raw_hash},
      {"exactly the magic", false, bytes_of(image::image_object::k_frame_magic), ""},
      {"framed sealed file", true, test::image_object_frame(raw), raw_hash},
      {"unframed sealed file", true, bytes_of(raw), raw_hash},
  };
  for (const auto& c : cases) {
    Repo repo(c.keyed ? keys : nullptr);
    // The table holds plaintext for both kinds of store, so sealing happens here for the keyed
    // cases.
    fs::path path = repo.put(k_id, c.keyed ? seal(*keys, c.stored) : c.stored);
    auto got = store::object_file_content_hash(repo.store, path);
    if (c.hash.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().to_string(), "truncated image-object frame") << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.hash) << c.name;
  }
  Repo repo;
  EXPECT_TRUE(store::object_file_content_hash(repo.store, repo.dir / "missing").error().is_io_not_found());
}

TEST(BoundObjectDirectories, CreatingBindsFromTheNearestRealFolder) {
  test::ScratchDir dir;
  // Inside this namespace fs is the alias for std::filesystem, so the project's own fs namespace
  // has to be spelled from the root.
  auto made = store::bound::open_bound_directory(dir / "a/b/c", ::qs::fs::confined_fs::Create::yes);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(made->path(), dir / "a/b/c");
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(
      store::bound::open_bound_directory(dir / "a/b/c", ::qs::fs::confined_fs::Create::no).ok());

  dir.write("file", "x");
  // The link points to the real folder made above, so creation through it would be possible if
  // links were followed.
  dir.symlink("link", dir / "a");
  struct Case {
    fs::path path;
    std::string error;
  };
  // The anchor in the message is the nearest path that already exists. For "file/sub" that is the
  // file, which can't hold a folder; for "link/sub" it is the link, refused although it leads to a
  // folder.
  const Case cases[] = {
      {dir / "file/sub", "object creation anchor " + (dir / "file").native() + " is not one real directory"},
      {dir / "link/sub", "object creation anchor " + (dir / "link").native() + " is not one real directory"},
      {"", "io error: cannot make an empty path absolute"},
  };
  for (const auto& c : cases) {
    auto r = store::bound::open_bound_directory(c.path, ::qs::fs::confined_fs::Create::yes);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // Had the link been followed, the new folder would have appeared here.
  EXPECT_FALSE(fs::exists(dir / "a/sub"));

  // Without creation there is no anchor to look for, so the same link gives the error of the
  // ordinary walk.
  auto link = store::bound::open_bound_directory(dir / "link", ::qs::fs::confined_fs::Create::no);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().to_string(), "io error: directory component is a reparse point or non-directory");
}

TEST(BoundObjectDirectories, ReadsOneRegularChildWhole) {
  test::ScratchDir dir;
  // At 200,000 bytes, a read that stops after its first part would show up as a shorter string.
  std::string big(200000, 'q');
  dir.write("big", big);
  dir.mkdir("folder");
  dir.fifo("pipe");
  auto bound_dir =
      store::bound::open_bound_directory(dir.path(), ::qs::fs::confined_fs::Create::no).value();
  EXPECT_EQ(text_of(::qs::fs::bound::read_child_bytes(bound_dir, "big").value()), big);
  // Both are refused for their type, with the same text. For the FIFO this also means that the
  // call returns without waiting for a writer.
  for (const char* name : {"folder", "pipe"}) {
    auto r = ::qs::fs::bound::read_child_bytes(bound_dir, name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().to_string(), "io error: file component is a reparse point or non-file") << name;
  }
  EXPECT_TRUE(::qs::fs::bound::read_child_bytes(bound_dir, "missing").error().is_io_not_found());
}

TEST(BufferedFileWriter, CollectsSmallWritesAndPassesLargeOnes) {
  test::ScratchDir dir;
  auto path = dir.write("out", "");
  platform::Fd fd = platform::open_path(path, O_WRONLY | O_TRUNC).value();
  store::BufferedFileWriter writer(fd, 8);
  // Reads the file through its path, so it shows the bytes already handed to the system and not
  // those still in the writer.
  auto on_disk = [&] { return test::read_text(path); };

  ASSERT_TRUE(writer.write(bytes_of("abcde")).ok());
  EXPECT_EQ(on_disk(), "");
  EXPECT_EQ(writer.buffered(), 5u);
  ASSERT_TRUE(writer.write(bytes_of("fgh")).ok());  // fits exactly
  EXPECT_EQ(on_disk(), "");
  ASSERT_TRUE(writer.write(bytes_of("i")).ok());  // does not fit: the buffer goes first
  EXPECT_EQ(on_disk(), "abcdefgh");
  EXPECT_EQ(writer.buffered(), 1u);
  // The "i" still waiting must be written first, or the eight bytes would overtake it. On disk the
  // order is therefore "i" and then "JKLMNOPQ", and nothing stays buffered.
  ASSERT_TRUE(writer.write(bytes_of("JKLMNOPQ")).ok());  // as large as the buffer: written directly
  EXPECT_EQ(on_disk(), "abcdefghiJKLMNOPQ");
  EXPECT_EQ(writer.buffered(), 0u);
  ASSERT_TRUE(writer.write(bytes_of("rs")).ok());
  ASSERT_TRUE(writer.flush().ok());
  EXPECT_EQ(on_disk(), "abcdefghiJKLMNOPQrs");
  // 4 × 1024 × 1024, that is 4 MiB.
  EXPECT_EQ(store::k_restore_write_buffer_size, 4194304u);
}

// The buffer starts at the size the owner expects; fewer, exactly as many or more bytes than
// that (past the buffer's capacity, in small and large writes) all reach the file in order, and
// the buffer never holds more than its capacity.
TEST(BufferedFileWriter, ExpectedSizeOnlySizesTheBufferNotWhatIsWritten) {
  struct Case {
    uint64_t expected;
    std::vector<size_t> writes;
  };
  // The writer's capacity is 8 throughout; the first number is just the expected size. In {8, {1,
  // 8}} the single byte is held, then the eight don't fit beside it, so the byte goes out before
  // them. {3, {1, 1, 1, 1}} passes the expectation in small steps, and {1000, {3, 20}} expects far
  // more than the buffer may hold.
  const Case cases[] = {
      {0, {}},           {0, {1}},          {0, {3, 5, 1}},    {3, {3}},        {3, {2}},
      {3, {3, 1}},       {3, {1, 1, 1, 1}}, {7, {4, 4}},       {8, {8}},        {8, {7, 1, 1}},
      {8, {1, 8}},       {9, {9}},          {9, {5, 4}},       {1000, {3, 20}}, {4, {2, 2, 2, 2, 2, 2, 2, 2, 2}},
  };
  test::ScratchDir dir;
  for (const Case& c : cases) {
    auto path = dir.write("out", "");
    platform::Fd fd = platform::open_path(path, O_WRONLY | O_TRUNC).value();
    store::BufferedFileWriter writer(fd, 8, c.expected);
    std::string all;
    for (size_t size : c.writes) {
      std::string piece;
      // The letters run on from one piece to the next: writes of 3, 5 and 1 give "abc", "defgh"
      // and "i". A lost, repeated or misplaced piece thus changes the text.
      for (size_t i = 0; i < size; ++i) piece.push_back(static_cast<char>('a' + (all.size() + i) % 26));
      ASSERT_TRUE(writer.write(bytes_of(piece)).ok());
      EXPECT_LE(writer.buffered(), 8u);
      all += piece;
    }
    // In the case with no writes at all, flushing an empty buffer must succeed too.
    ASSERT_TRUE(writer.flush().ok());
    EXPECT_EQ(writer.buffered(), 0u);
    EXPECT_EQ(test::read_text(path), all) << "expected " << c.expected << ", wrote " << all.size();
  }
}

TEST(BufferedFileWriter, AFailedWriteKeepsTheUnwrittenBytes) {
  test::ScratchDir dir;
  auto path = dir.write("out", "");
  platform::Fd fd = platform::open_path(path, O_WRONLY | O_TRUNC).value();
  store::BufferedFileWriter writer(fd, 8);
  ASSERT_TRUE(writer.write(bytes_of("abcdef")).ok());
  {
    // The fault covers the first write to the system inside this block and ends with it, so the
    // retry below meets a working file.
    platform::ScopedFault fault({.op = platform::FaultOp::write, .nth = 1, .error = ENOSPC});
    // Six bytes are held and five more don't fit in eight, so the held ones have to be written
    // first, and that is the write that fails.
    auto failed = writer.write(bytes_of("ghijk"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(platform::os_error(failed.error()), ENOSPC);
  }
  // Six, not eleven: the refused call took none of its own bytes. The caller can therefore repeat
  // the same write, and each byte ends up in the file once.
  EXPECT_EQ(writer.buffered(), 6u);
  EXPECT_EQ(test::read_text(path), "");
  ASSERT_TRUE(writer.write(bytes_of("ghijk")).ok());
  ASSERT_TRUE(writer.flush().ok());
  EXPECT_EQ(test::read_text(path), "abcdefghijk");
}

}  // namespace
}  // namespace qs
