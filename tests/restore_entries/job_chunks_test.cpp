/*
 * Round-trips chunk lists and single hashes through JobChunks and JobHash and expects the
 * manifest's texts back, whichever form they are held in. A non-null key() shows which form was
 * taken, so the tests check both the form and that it cannot be told from the texts.
 */
#include <gtest/gtest.h>

#include "restore_entries/job_chunks.h"

namespace qs::restore_entries {
namespace {

using records::repo_records::ChunkRef;

TEST(JobChunks, HandsBackTheManifestTextsWhateverTheirForm) {
  const std::string a = std::string(63, '0') + "a";
  const std::string b = std::string(64, 'b');
  struct Case {
    const char* what;
    std::vector<ChunkRef> chunks;
    // Holds for the whole list: beside the upper-case hash, even the usual-form a must give a null
    // key.
    bool as_bytes;
  } cases[] = {
      {"hashes of the usual form", {{a, 1}, {b, 4294967295u}, {a, 0}}, true},
      {"one hash of the usual form", {{b, 7}}, true},
      {"an upper-case hash keeps every text", {{a, 1}, {std::string(64, 'B'), 2}}, false},
      {"a short hash", {{"h1", 1}}, false},
      {"an empty list", {}, false},
  };
  for (const Case& c : cases) {
    JobChunks chunks = c.chunks;
    // An empty list is still a value, unlike a default-constructed or reset JobChunks.
    ASSERT_TRUE(chunks.has_value()) << c.what;
    EXPECT_EQ(chunks->texts(), c.chunks) << c.what;
    ASSERT_EQ(chunks->size(), c.chunks.size()) << c.what;
    pack_index::BlobLocationMap map;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ((*chunks)[i], c.chunks[i]) << c.what;
      EXPECT_EQ(chunks->len(i), c.chunks[i].len) << c.what;
      EXPECT_EQ(chunks->key(i) != nullptr, c.as_bytes) << c.what;
      map.insert_if_absent(c.chunks[i].hash, pack_index::BlobLocation{nullptr, i});
      // The lookup by position must agree with the lookup by text, also for a hash listed twice,
      // as a is at 0 and 2.
      EXPECT_EQ(chunks->find_in(map, i), map.find(c.chunks[i].hash)) << c.what;
    }
    std::vector<ChunkRef> walked(chunks->begin(), chunks->end());
    EXPECT_EQ(walked, c.chunks) << c.what;
    JobChunks copy = chunks;
    EXPECT_EQ(copy, chunks) << c.what;
    // A moved list hands back the same texts; the emptied one can take another list.
    JobChunks moved = std::move(copy);
    EXPECT_EQ(moved, chunks) << c.what;
    copy = std::move(moved);
    EXPECT_EQ(copy->texts(), c.chunks) << c.what;
    // The line that refilled copy emptied moved, so this copies into a moved-from list.
    moved = copy;
    EXPECT_EQ(moved->texts(), c.chunks) << c.what;
  }
  JobChunks none;
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(none == JobChunks(std::vector<ChunkRef>{}));
  JobChunks some = std::vector<ChunkRef>{{a, 1}};
  some.reset();
  EXPECT_EQ(some, none);
}

TEST(JobHash, ComparesAndPrintsAsItsText) {
  for (std::string text : {std::string(64, 'c'), std::string(64, 'C'), std::string("abc"), std::string()}) {
    JobHash hash = text;
    EXPECT_EQ(hash.text(), text);
    EXPECT_TRUE(hash == text) << text;
    EXPECT_FALSE(hash == text + "0") << text;
    EXPECT_EQ(hash.key() != nullptr, text == std::string(64, 'c')) << text;
    JobHash copy = hash;
    EXPECT_EQ(copy, hash);
  }
  // Case counts: the same digits in upper case are another text.
  EXPECT_FALSE(JobHash(std::string(64, 'c')) == std::string(64, 'C'));
  EXPECT_EQ(JobHash().text(), "");
}

}  // namespace
}  // namespace qs::restore_entries
