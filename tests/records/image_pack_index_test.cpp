/*
 * Runs JSON text through the image pack index reader and checks what comes out, whether a filled
 * record or a worded refusal. The parse function takes a whole document and refuses leftovers,
 * while the deserialize functions take a reader and stop after one value. Both accept a record as
 * an object with named members or as an array in fixed element order.
 */
#include "records/image/image_pack_index.h"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

const std::string k_h(64, 'a');

TEST(ImagePackIndexRecord, ReadsKeyedAndPositionalForms) {
  using records::image_records::ImagePackIndex;
  // Entry values are hash, offset, stored size and plaintext size, the order the positional form
  // uses too.
  const ImagePackIndex want{1, "p", {{k_h, 0, 30, 4}, {k_h, 30, 2, 9}}};
  // The keyed document puts entries before version, reverses the second entry's members and adds
  // unknown keys, none of which may change the result. The positional one ends in spaces, which
  // are accepted.
  const std::string docs[] = {
      R"({"entries":[{"hash":")" + k_h + R"(","offset":0,"stored_size":30,"plaintext_size":4,"compression":"zstd"},)"
      R"({"plaintext_size":9,"stored_size":2,"offset":30,"hash":")" + k_h + R"("}],"version":1,"pack_id":"p","extra":[1]})",
      R"([1,"p",[[")" + k_h + R"(",0,30,4],[")" + k_h + R"(",30,2,9]]]  )",
  };
  for (const auto& doc : docs) {
    auto got = records::image_records::parse_image_pack_index(doc);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, want);  // in document order, duplicates kept
  }
  auto empty =
      records::image_records::parse_image_pack_index(R"({"version":2,"pack_id":"","entries":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->entries.empty());
}

TEST(ImagePackIndexRecord, RefusesMalformedDocuments) {
  const std::string entry_without_size = R"({"hash":"h","offset":0,"stored_size":1})";
  // 4294967296 is 2^32, one more than the version field can hold. The last document is valid up to
  // a second value after it.
  const std::string docs[] = {
      R"({"version":4294967296,"pack_id":"p","entries":[]})",
      R"({"version":-1,"pack_id":"p","entries":[]})",
      R"({"version":1,"pack_id":"p","entries":[)" + entry_without_size + "]}",
      R"({"version":1,"pack_id":"p"})",
      R"({"version":1,"version":1,"pack_id":"p","entries":[]})",
      R"({"version":1,"pack_id":"p","entries":{}})",
      R"([1,"p"])",
      R"({"version":1,"pack_id":"p","entries":[]} {})",
  };
  for (const auto& doc : docs) {
    auto got = records::image_records::parse_image_pack_index(doc);
    ASSERT_FALSE(got.ok()) << doc;
    EXPECT_EQ(got.error().kind(), engine_error::EngineError::Kind::Json) << doc;
  }
  auto missing = records::image_records::parse_image_pack_index(
      R"({"version":1,"pack_id":"p","entries":[)" + entry_without_size + "]}");
  EXPECT_NE(missing.error().to_string().find("missing field `plaintext_size`"), std::string::npos)
      << missing.error().to_string();
}

TEST(ImagePackIndexRecord, PositionalArraysMustHoldEveryElement) {
  // A short array reports how many elements were read. A surplus element is reported as trailing
  // characters, because reading stops once the expected count is reached.
  struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {R"([1,"p"])", "invalid length 2, expected struct ImagePackIndex with 3 elements"},
      {R"([1,"p",[["h",0,1]]])", "invalid length 3, expected struct ImagePackIndexEntry with 4 elements"},
      {R"([1,"p",[["h",0,1,1,5]]])", "trailing characters"},
      {R"([1,"p",[],4])", "trailing characters"},
      {R"([1,"p",["h"]])", "invalid type: string \"h\", expected struct ImagePackIndexEntry"},
      {R"(null)", "invalid type: null, expected struct ImagePackIndex"},
  };
  for (const auto& c : cases) {
    auto got = records::image_records::parse_image_pack_index(c.doc);
    ASSERT_FALSE(got.ok()) << c.doc;
    EXPECT_EQ(got.error().json_error()->description, c.want) << c.doc;
  }

  const std::string doc = R"([1,"p",[["h",0,1,1]]] trailing)";
  json::Reader r(doc);
  auto index = records::image_records::deserialize_image_pack_index(r);
  ASSERT_TRUE(index.ok());  // one value; what follows is the caller's
  EXPECT_EQ(index->entries.size(), 1u);
  json::Reader e(R"({"offset":1,"hash":"h","stored_size":2,"plaintext_size":3})");
  EXPECT_EQ(*records::image_records::deserialize_image_pack_index_entry(e),
            (records::image_records::ImagePackIndexEntry{"h", 1, 2, 3}));
}

}  // namespace
}  // namespace qs
