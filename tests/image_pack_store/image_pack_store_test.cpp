/*
 * Builds small repositories in scratch folders and checks how packed image blocks are listed,
 * looked up and refused. PackWriter puts a data pack under `image-packs/data` and its JSON index
 * under `image-packs/index`, sealing both when it holds keys. The tests then ask for blocks by the
 * BLAKE3 hash of their raw text and compare the returned bytes or the error. The data pack has to
 * come first, because its id is the hash of its stored bytes, and both the path and the body of a
 * sound index repeat that id.
 */
#include "image_pack_store/image_pack_store.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include "crypto/key_set.h"
#include "crypto/sealed_file.h"
#include "hashing/blake3.h"
#include "image/image_object.h"
#include "store/object_store.h"
#include "support/scratch_dir.h"
#include "support/test_keys.h"
#include "util/format.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using image_pack_store::KeySetPtr;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

KeySetPtr test_keys() { return test::fixed_key_set(3); }

// A block is identified by the hash of its raw text, before framing and sealing, so the same text
// has the same identity in plain and keyed repositories.
std::string hash_of(std::string_view raw) { return hashing::blake3_hex(raw); }

// One row of an index. `offset` and `stored_size` count bytes of the pack after framing but before
// sealing, while `plaintext_size` is the length of the raw block. A one-byte block has a 27-byte
// frame, so two of them packed together sit at offsets 0 and 27.
struct Entry {
  std::string hash;
  uint64_t offset, stored_size, plaintext_size;
};

// Writes one image data pack of the given blocks (framed) and its index; `edit` may change the
// index entries before they are written. Answers the pack id.
struct PackWriter {
  const test::ScratchDir& dir;
  // Null for a plain repository, in which case the pack and the index are written unsealed.
  KeySetPtr keys;

  // Writes the data pack without an index, which lets a test supply a faulty index of its own.
  // Sealing comes before hashing: the id names the bytes as they lie on disk, so a keyed pack is
  // named after its sealed form and not after its plaintext.
  std::string write_pack(const Bytes& plaintext) const {
    Bytes stored =
        keys ? crypto::sealed_file::seal_buffer(keys->encryption_subkey(),
                                                keys->label(crypto::ArtifactKind::pack), plaintext)
                   .value()
             : plaintext;
    std::string id = hashing::blake3_hex(stored);
    // The first two pairs of characters of the id name the shard folders, so an id starting with
    // `abcd` is stored under `ab/cd/`, with the whole id as the file name.
    dir.write("image-packs/data/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id, text_of(stored));
    return id;
  }

  // Takes version, pack id and entries as given and checks none of them, so a test can write an
  // index that contradicts its pack. Strings are not escaped either, so they must hold no quotes
  // or backslashes.
  std::string index_json(uint32_t version, const std::string& pack_id, const std::vector<Entry>& entries) const {
    std::string json = "{\"version\": " + std::to_string(version) + ", \"pack_id\": \"" + pack_id + "\", \"entries\": [";
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      json += util::fmt("{}{\"hash\": \"{}\", \"offset\": {}, \"stored_size\": {}, \"plaintext_size\": {}, "
                        "\"compression\": \"none\"}",
                        i ? "," : "", e.hash, e.offset, e.stored_size, e.plaintext_size);
    }
    return json + "]}";
  }

  // The caller chooses `relative`, so an index can also be put where it does not belong. With
  // keys, the content is sealed under the index label, not the pack label. The returned path is
  // the one that the expected error texts quote.
  fs::path write_index(const std::string& relative, const std::string& json) const {
    Bytes plain = bytes_of(json);
    Bytes stored =
        keys ? crypto::sealed_file::seal_buffer(keys->encryption_subkey(),
                                                keys->label(crypto::ArtifactKind::index), plain)
                   .value()
             : plain;
    return dir.write("image-packs/index/" + relative, text_of(stored));
  }

  std::string index_relative(const std::string& id) const {
    return id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id + ".json";
  }

  // Lays the frames end to end without gaps, then writes the pack and an index at its canonical
  // place. `edit` runs once the frames are laid out, so it alters what the index claims but
  // neither the pack bytes nor the id.
  std::string pack(const std::vector<std::string>& blocks,
                   const std::function<void(std::vector<Entry>&)>& edit = nullptr) const {
    Bytes plaintext;
    std::vector<Entry> entries;
    for (const auto& raw : blocks) {
      Bytes frame = test::image_object_frame(raw);
      // The offset is the pack length before this frame is added, so the entry has to be recorded
      // before the insert below; afterwards it would point past the frame's start.
      entries.push_back({hash_of(raw), plaintext.size(), frame.size(), raw.size()});
      plaintext.insert(plaintext.end(), frame.begin(), frame.end());
    }
    if (edit) edit(entries);
    std::string id = write_pack(plaintext);
    write_index(index_relative(id), index_json(1, id, entries));
    return id;
  }
};

TEST(ImagePackStore, ReadsPackedBlocksAsStoredFrames) {
  for (bool keyed : {false, true}) {
    test::ScratchDir dir;
    PackWriter writer{dir, keyed ? test_keys() : nullptr};
    // Two packs are written so that a lookup has to find the right index among several, and the
    // first holds two blocks so that one of them starts at a nonzero offset.
    writer.pack({"first block", "second block"});
    writer.pack({"third block"});
    auto indexes = image_pack_store::list_image_pack_indexes(dir.path()).value();
    EXPECT_EQ(indexes.size(), 2u);
    EXPECT_TRUE(std::is_sorted(indexes.begin(), indexes.end()));
    for (std::string raw : {"first block", "second block", "third block"}) {
      auto got = image_pack_store::read_packed_block(dir.path(), writer.keys, hash_of(raw));
      ASSERT_TRUE(got.ok()) << raw << ": " << got.error().to_string();
      ASSERT_TRUE(got->has_value()) << raw;
      // The first star unwraps the result and the second the optional. What comes back is the
      // whole frame, already unsealed in the keyed round but not yet decoded to the raw text.
      EXPECT_EQ(**got, test::image_object_frame(raw)) << raw;
    }
    // A hash that no index lists is a success holding an empty optional, not an error, so callers
    // can tell absence from damage.
    auto absent = image_pack_store::read_packed_block(dir.path(), writer.keys, hash_of("nowhere"));
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->has_value());
  }
}

TEST(ImagePackStore, NoIndexFolderMeansNoPackedBlocks) {
  test::ScratchDir dir;
  EXPECT_TRUE(image_pack_store::list_image_pack_indexes(dir.path()).value().empty());
  auto got = image_pack_store::read_packed_block(dir.path(), nullptr, hash_of("x"));
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST(ImagePackStore, ListingTakesThirdLevelFilesOnly) {
  test::ScratchDir dir;
  dir.write("image-packs/index/stray.json", "{}");
  dir.write("image-packs/index/aa/stray.json", "{}");
  dir.write("elsewhere/aa/bb/linked.json", "{}");
  dir.mkdir("image-packs/index/ab");
  // A second-level shard that is itself a link is not entered, although a file at the right depth
  // waits behind it.
  dir.symlink("image-packs/index/ab/cd", dir / "elsewhere/aa/bb");
  // The one path that is listed. It has neither a `.json` ending nor an id for a name, so the
  // listing goes by depth and file type and leaves names to be judged when the index is read.
  dir.write("image-packs/index/cd/ef/taken", "x");
  dir.mkdir("image-packs/index/cd/ef/folder");
  // At the third level a folder and a link to a regular file are both passed over.
  dir.symlink("image-packs/index/cd/ef/link", dir / "elsewhere/aa/bb/linked.json");
  auto listed = image_pack_store::list_image_pack_indexes(dir.path()).value();
  EXPECT_EQ(listed, std::vector<fs::path>{dir / "image-packs/index/cd/ef/taken"});
}

// Like `objects` and `images`, the image-pack folders are never followed through a link out of the
// repository: the link stands in place of a sound copy and is refused with the listing refusal.
TEST(ImagePackStore, FoldersReachedThroughALinkAreRefused) {
  struct Case {
    std::string linked;  // the folder moved out and replaced by a link
    std::string refused;  // the prefix the refusal names
  } cases[] = {
      {"image-packs", "image-packs/index"},
      {"image-packs/index", "image-packs/index"},
      {"image-packs/data", ""},  // named below: the data shard of the pack
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    PackWriter writer{dir, nullptr};
    std::string id = writer.pack({"linked block"});
    // Proves that the block can be read before the folder is moved, so the later failure can come
    // only from the link.
    ASSERT_TRUE(image_pack_store::read_packed_block(dir.path(), nullptr, hash_of("linked block")).ok());
    // The folder is moved, not deleted, so everything is still reachable through the link and the
    // refusal cannot be mistaken for a missing file.
    fs::rename(dir / c.linked, dir / "outside");
    (void)dir.symlink(c.linked, dir / "outside");
    // The data shard depends on the pack id, which is known only once the pack is written, so this
    // prefix is put together here and not in the table.
    std::string refused = c.refused.empty() ? "image-packs/data/" + id.substr(0, 2) + "/" + id.substr(2, 2) : c.refused;
    auto got = image_pack_store::read_packed_block(dir.path(), nullptr, hash_of("linked block"));
    ASSERT_FALSE(got.ok()) << c.linked;
    EXPECT_EQ(got.error().to_string(), "Repository prefix \"" + refused +
                                           "\" is a link or reparse point. Refusing a listing that could escape the "
                                           "repository.")
        << c.linked;
  }
}

TEST(ImagePackStore, RefusesInconsistentIndexes) {
  const std::string a = hash_of("a"), b = hash_of("b");
  struct Case {
    std::string name;
    // Writes the faulty index and reports its place through `path`, which `error` then needs for
    // its text. The loop below ignores the returned string.
    std::function<std::string(const PackWriter&, const std::string& id, fs::path& path)> arrange;
    std::function<std::string(const std::string& id, const fs::path& path)> error;
  };
  // Matches the pack built in the loop: two one-byte blocks with 27-byte frames, the second
  // starting where the first ends. Cases that use it are wrong in something other than their
  // entries.
  const std::vector<Entry> good = {{a, 0, 27, 1}, {b, 27, 27, 1}};
  const Case cases[] = {
      {"version 2",
       [&](const PackWriter& w, const std::string& id, fs::path& p) {
         p = w.write_index(w.index_relative(id), w.index_json(2, id, good));
         return id;
       },
       [](const std::string&, const fs::path& p) { return "unsupported image pack index version 2 in " + p.native(); }},
      {"capital extension",
       [&](const PackWriter& w, const std::string& id, fs::path& p) {
         p = w.write_index(id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id + ".JSON", w.index_json(1, id, good));
         return id;
       },
       [](const std::string&, const fs::path& p) { return "image pack index path is not canonical: " + p.native(); }},
      {"outside its shards",
       [&](const PackWriter& w, const std::string& id, fs::path& p) {
         // The two shard names are swapped, while the file name and the body stay right.
         p = w.write_index(id.substr(2, 2) + "/" + id.substr(0, 2) + "/" + id + ".json", w.index_json(1, id, good));
         return id;
       },
       [](const std::string&, const fs::path& p) {
         return "image pack index " + p.native() + " is stored outside its identity shards";
       }},
      {"another pack",
       [&](const PackWriter& w, const std::string& id, fs::path& p) {
         // `a` is a well-formed identity, so what fails is the comparison with the id in the file
         // name, not the form of the value.
         p = w.write_index(w.index_relative(id), w.index_json(1, a, good));
         return id;
       },
       [&](const std::string& id, const fs::path& p) {
         return "image pack index " + p.native() + " declares pack " + a + ", expected " + id;
       }},
      {"no entries",
       [&](const PackWriter& w, const std::string& id, fs::path& p) {
         p = w.write_index(w.index_relative(id), w.index_json(1, id, {}));
         return id;
       },
       [](const std::string&, const fs::path&) { return std::string("image pack index has no entries"); }},
      {"gap",
       [&](const PackWriter& w, const std::string& id, fs::path& p) {
         // The first entry ends at 0 + 10 = 10 but the second starts at 12. The error names the
         // second entry, where the break is noticed.
         p = w.write_index(w.index_relative(id), w.index_json(1, id, {{a, 0, 10, 1}, {b, 12, 10, 1}}));
         return id;
       },
       [&](const std::string&, const fs::path&) { return "image pack entry " + b + " has a gap, overlap, or empty body"; }},
      {"empty body",
       [&](const PackWriter& w, const std::string& id, fs::path& p) {
         p = w.write_index(w.index_relative(id), w.index_json(1, id, {{a, 0, 0, 0}}));
         return id;
       },
       [&](const std::string&, const fs::path&) { return "image pack entry " + a + " has a gap, overlap, or empty body"; }},
      {"duplicate",
       [&](const PackWriter& w, const std::string& id, fs::path& p) {
         // The ranges 0 to 27 and 27 to 54 join without a gap, so the repeated hash is the only
         // thing left to refuse.
         p = w.write_index(w.index_relative(id), w.index_json(1, id, {{a, 0, 27, 1}, {a, 27, 27, 1}}));
         return id;
       },
       [&](const std::string&, const fs::path&) { return "image pack index contains duplicate block " + a; }},
      {"noncanonical block",
       [&](const PackWriter& w, const std::string& id, fs::path& p) {
         p = w.write_index(w.index_relative(id), w.index_json(1, id, {{"ABC", 0, 27, 1}}));
         return id;
       },
       [](const std::string&, const fs::path&) {
         return std::string("image block identity is not a canonical 64-character BLAKE3 identity: \"ABC\"");
       }},
      {"bounds overflow",
       [&](const PackWriter& w, const std::string& id, fs::path& p) {
         // The first entry ends at 2^64 - 1 and the second starts exactly there, so the two are
         // contiguous. Adding the second size of 2 would wrap to 1 in 64 bits, which has to be
         // reported as an overflow and not taken for a small end offset.
         p = w.write_index(w.index_relative(id),
                           w.index_json(1, id, {{a, 0, 18446744073709551615ull, 1}, {b, 18446744073709551615ull, 2, 1}}));
         return id;
       },
       [](const std::string&, const fs::path&) { return std::string("image pack entry bounds overflowed"); }},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    PackWriter writer{dir, nullptr};
    Bytes plaintext = test::image_object_frame("a");
    Bytes second = test::image_object_frame("b");
    plaintext.insert(plaintext.end(), second.begin(), second.end());
    // `write_pack` is used here and not `pack`, which would also leave a sound index at the
    // canonical path.
    std::string id = writer.write_pack(plaintext);
    fs::path path;
    c.arrange(writer, id, path);
    // One bad index fails every packed lookup, also of blocks it does not list.
    for (const std::string& wanted : {a, hash_of("unlisted")}) {
      auto got = image_pack_store::read_packed_block(dir.path(), nullptr, wanted);
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().to_string(), c.error(id, path)) << c.name;
    }
  }
}

TEST(ImagePackStore, IndexFilesAreBoundedByTheirMetadata) {
  test::ScratchDir dir;
  PackWriter writer{dir, nullptr};
  // Any well-formed identity will do, since no data pack is read here; it gives the index a
  // canonical path, so that the size is what gets refused.
  const std::string id = hash_of("pack");
  fs::path path = writer.write_index(writer.index_relative(id), "");
  // Growing the file fills it with zero bytes without the test having to build a buffer of that
  // size. The limit is 67108864 bytes, so this is one byte over.
  fs::resize_file(path, image_pack_store::k_max_index_file_size + 1);
  auto over = image_pack_store::read_image_pack_index(path, nullptr);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "image pack index " + path.native() + " is not a regular bounded file (67108865 bytes)");

  // At the limit the file is read (and here fails as JSON, being all zero bytes).
  fs::resize_file(path, image_pack_store::k_max_index_file_size);
  auto at = image_pack_store::read_image_pack_index(path, nullptr);
  ASSERT_FALSE(at.ok());
  EXPECT_EQ(at.error().kind(), engine_error::EngineError::Kind::Json);

  fs::remove(path);
  // A folder at the index path is refused as well. Its reported size varies between file systems,
  // so only the start of the message is compared.
  fs::create_directory(path);
  EXPECT_EQ(image_pack_store::read_image_pack_index(path, nullptr).error().to_string().rfind("image pack index ", 0), 0u);
}

TEST(ImagePackStore, DamagedDataPacksAreRefused) {
  const std::string a = hash_of("a");
  struct Case {
    std::string name;
    std::function<void(const PackWriter&, const std::string& id)> damage;
    std::function<std::string(const std::string& id)> error;
  };
  const Case cases[] = {
      {"content changed after naming",
       [](const PackWriter& w, const std::string& id) {
         // The file keeps its old name, so the name no longer equals the hash of the content.
         w.dir.write("image-packs/data/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id, "changed");
       },
       [](const std::string& id) {
         return "stored image pack identity mismatch: key declares " + id + ", bytes hash to " + hash_of("changed");
       }},
      {"entry one byte past the pack",
       [&](const PackWriter& w, const std::string& id) {
         // The pack is 27 bytes long and the entry claims 0 to 28. This replaces the sound index
         // at the same path.
         w.write_index(w.index_relative(id), w.index_json(1, id, {{a, 0, 28, 1}}));
       },
       [&](const std::string& id) { return "image pack " + id + " entry " + a + " is out of bounds"; }},
      {"declared plaintext size",
       [&](const PackWriter& w, const std::string& id) {
         // The range is right, so the frame decodes; only then does its length of 1 disagree with
         // the declared 2.
         w.write_index(w.index_relative(id), w.index_json(1, id, {{a, 0, 27, 2}}));
       },
       [&](const std::string&) { return "image block " + a + " decoded to 1 bytes, expected 2"; }},
      {"missing pack", [](const PackWriter& w, const std::string& id) {
         // The index still lists the block, so a lost pack is an error and not the empty answer
         // given for an unlisted hash.
         fs::remove(w.dir / ("image-packs/data/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id));
       },
       [](const std::string&) { return std::string("io error: No such file or directory (os error 2)"); }},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    PackWriter writer{dir, nullptr};
    std::string id = writer.pack({"a"});
    c.damage(writer, id);
    auto got = image_pack_store::read_packed_block(dir.path(), nullptr, a);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().to_string(), c.error(id)) << c.name;
  }

  // A listed hash whose frame decodes to other bytes.
  test::ScratchDir dir;
  PackWriter writer{dir, nullptr};
  Bytes frame = test::image_object_frame("b");
  std::string id = writer.write_pack(frame);
  // Range and plaintext size both fit the frame of "b", so the hash of the decoded bytes is the
  // one check that can notice the wrong block.
  writer.write_index(writer.index_relative(id), writer.index_json(1, id, {{a, 0, frame.size(), 1}}));
  EXPECT_EQ(image_pack_store::read_packed_block(dir.path(), nullptr, a).error().to_string(),
            "image block " + a + " decoded with plaintext hash " + hash_of("b"));
}

TEST(ImagePackStore, TheObjectStoreFallsBackToPacksForMissingLooseBlocks) {
  for (bool keyed : {false, true}) {
    test::ScratchDir dir;
    PackWriter writer{dir, keyed ? test_keys() : nullptr};
    writer.pack({"packed block", "both places"});
    // The store is opened on `objects`, yet it finds the packs in the `image-packs` folder beside
    // it.
    auto store = store::open_object_store(dir / "objects", writer.keys);
    EXPECT_EQ(text_of(store::read_object_or_packed_block(store, hash_of("packed block")).value()), "packed block");

    // The loose object wins over its packed copy.
    fs::path loose = store::object_path(store, hash_of("both places"));
    fs::create_directories(loose.parent_path());
    // The loose file holds a different text from the packed block, so the text that comes back
    // tells which copy was read.
    Bytes loose_frame = test::image_object_frame("loose copy");
    // A loose object is sealed under its own label, image_object, and not under the pack label.
    Bytes stored = keyed ? crypto::sealed_file::seal_buffer(
                               writer.keys->encryption_subkey(),
                               writer.keys->label(crypto::ArtifactKind::image_object), loose_frame)
                               .value()
                         : loose_frame;
    dir.write(fs::relative(loose, dir.path()).native(), text_of(stored));
    EXPECT_EQ(text_of(store::read_object_or_packed_block(store, hash_of("both places")).value()), "loose copy");

    // Unlike `read_packed_block`, the combined lookup reports a block found in neither place as a
    // not-found error.
    auto missing = store::read_object_or_packed_block(store, hash_of("nowhere"));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is_io_not_found());
  }
}

}  // namespace
}  // namespace qs
