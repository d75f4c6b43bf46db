/*
 * Feeds small member files, intact or damaged at chosen bytes, to read_member_file and compares
 * the parsed fields or the error text. A file here is a run of tagged metadata blocks followed by
 * a 20-byte footer: eight bytes of offset, then twelve of magic. The reader goes from the footer
 * to the JSON block, and from the index position in that JSON to the blocks of the disks. The
 * parsers for EPT bodies and data blocks are also called directly, without a file.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <functional>

#include "image_external/external_layout/external_layout.h"
#include "support/external_image_writer.h"
#include "support/scratch_dir.h"

namespace qs {
namespace {

using namespace image_external::external_layout;

// Built from iterators, so zero bytes inside the image are kept; a plain character pointer would
// stop at the first one.
std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Goes through a real file, since read_member_file works on what dir.write returns. The name is
// fixed, so a test should not count on an earlier image still being in the directory.
engine_error::Result<ExternalImageMember> read_bytes(const test::ScratchDir& dir,
                                                     const std::vector<uint8_t>& bytes) {
  return read_member_file(dir.write("m.mrimgx", as_text(bytes)));
}

// Success becomes the word "ok", which lets one string in a case table stand for either outcome.
std::string error_of(const engine_error::Result<ExternalImageMember>& r) {
  return r.ok() ? "ok" : r.error().to_string();
}

// Leaves the disk list as the spec's default. The text may contain {INDEX}, which the writer
// replaces with a number; it would not parse as JSON otherwise.
test::ExternalMemberSpec json_only(std::string json) {
  test::ExternalMemberSpec spec;
  spec.json_text = std::move(json);
  return spec;
}

TEST(ExternalLayout, FooterChecks) {
  test::ScratchDir dir;
  // One byte less than the 20 a footer needs.
  EXPECT_EQ(error_of(read_bytes(dir, std::vector<uint8_t>(19, 0))), "external image is shorter than its footer");

  auto good = test::write_external_member(json_only(R"({"_header":{"imageid":"x","index_file_position":{INDEX}}})"));
  auto lower = good;
  // The magic is the last twelve bytes, and the comparison respects case.
  std::memcpy(lower.data() + lower.size() - 12, "macrium_file", 12);
  EXPECT_EQ(error_of(read_bytes(dir, lower)), "external image footer magic is invalid");

  // Exactly a footer: accepted as far as the block it names, which is the footer itself.
  std::vector<uint8_t> twenty(8, 0);
  // With an offset of zero the footer's own bytes are read as a block, and the file ends before
  // that block does.
  twenty.insert(twenty.end(), {'M', 'A', 'C', 'R', 'I', 'U', 'M', '_', 'F', 'I', 'L', 'E'});
  EXPECT_EQ(error_of(read_bytes(dir, twenty)), "io error: failed to fill whole buffer");

  // A footer offset far outside the file.
  auto outside = good;
  // Fills the eight offset bytes that start 20 bytes before the end. The resulting seek or read
  // failure must surface as an ordinary end-of-file error.
  for (int i = 0; i < 8; ++i) outside[outside.size() - 20 + i] = 0xEE;
  EXPECT_EQ(error_of(read_bytes(dir, outside)), "io error: failed to fill whole buffer");
}

TEST(ExternalLayout, MetadataBlockFraming) {
  test::ScratchDir dir;
  auto good = test::write_external_member(json_only(R"({"_header":{"imageid":"x","index_file_position":{INDEX}}})"));
  // Shows that the undamaged image is accepted, so the failures below come from the changed bytes
  // alone.
  ASSERT_EQ(error_of(read_bytes(dir, good)), "ok");

  auto flipped = good;
  flipped[12] ^= 0x01;  // the JSON block starts the file here: its stored digest
  EXPECT_EQ(error_of(read_bytes(dir, flipped)), "external metadata block hash mismatch");

  auto long_body = good;
  // The eight-byte tag comes first, so bytes 8 to 11 hold the body length, here set to 4294967295.
  long_body[8] = 0xFF;
  long_body[9] = 0xFF;
  long_body[10] = 0xFF;
  long_body[11] = 0xFF;  // a declared body of 4 GiB in a small file
  auto r = read_bytes(dir, long_body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "io error: failed to fill whole buffer");
  // The kind is checked besides the text, so an end of file stays distinguishable from other io
  // errors in code.
  ASSERT_TRUE(r.error().io_error());
  EXPECT_EQ(r.error().io_error()->kind(), engine_error::IoErrorKind::unexpected_eof);

  // The helper builds a well-formed block, which leaves the tag as the reason for refusal.
  std::vector<uint8_t> not_json = test::external_metadata_block("$TRACK0 ", {1, 2});
  // The offset is zero because this block starts the file.
  for (int i = 0; i < 8; ++i) not_json.push_back(0);
  not_json.insert(not_json.end(), {'M', 'A', 'C', 'R', 'I', 'U', 'M', '_', 'F', 'I', 'L', 'E'});
  EXPECT_EQ(error_of(read_bytes(dir, not_json)), "first external metadata block is not JSON");
}

TEST(ExternalLayout, HeaderSettings) {
  // A row whose error is "ok" must supply a check, because calling an empty std::function throws;
  // failing rows pass nullptr since theirs is not called.
  struct Case {
    std::string json;
    std::string error;
    std::function<void(const ExternalImageMember&)> check;
  };
  // The header object is left open: the closing brace after INDEX belongs to the placeholder. Rows
  // can therefore add header members before closing it, or close it at once and add other
  // sections.
  const std::string head = R"("_header":{"imageid":"abc","index_file_position":{INDEX})";
  // A file_number of the wrong type or below zero counts as 0, but 65536 is refused, since cutting
  // it to 16 bits would also give 0. The LZ4 row has no _header and still gets the compression
  // error, so compression is checked before the header fields. A zstd method without a level
  // leaves compression off.
  Case cases[] = {
      {"{" + head + R"(,"file_number":65535,"increment_number":4,"delta_index":true,"backup_type":"Inc"}})", "ok",
       [](const ExternalImageMember& m) {
         // 65535 is the largest value that fits in 16 bits.
         EXPECT_EQ(m.file_number, 65535);
         EXPECT_EQ(m.increment_number, 4u);
         EXPECT_TRUE(m.delta_index);
         EXPECT_EQ(m.backup_type, "Inc");
         EXPECT_EQ(m.image_id, "abc");
         EXPECT_FALSE(m.encryption);
         EXPECT_FALSE(m.zstd_compressed);
       }},
      {"{" + head + R"(,"file_number":65536}})", "external file_number exceeds u16", nullptr},
      {"{" + head + R"(,"file_number":-1}})", "ok", [](const ExternalImageMember& m) { EXPECT_EQ(m.file_number, 0); }},
      {"{" + head + R"(,"file_number":"7"}})", "ok", [](const ExternalImageMember& m) { EXPECT_EQ(m.file_number, 0); }},
      {R"({"_header":{"imageid":5,"index_file_position":0}})", "external JSON lacks _header.imageid", nullptr},
      {R"({"_header":{"imageid":"a","index_file_position":-5}})", "external JSON lacks _header.index_file_position",
       nullptr},
      {R"({"_compression":{"compression_level":"Fast","compression_method":"LZ4"}})",
       "unsupported external compression method/level: lz4/fast", nullptr},
      {"{" + head + R"(},"_compression":{"compression_method":"zstd"}})", "ok",
       [](const ExternalImageMember& m) { EXPECT_FALSE(m.zstd_compressed); }},
      {"{" + head + R"(},"_compression":{"compression_level":"Medium","compression_method":"ZSTD"}})", "ok",
       [](const ExternalImageMember& m) { EXPECT_TRUE(m.zstd_compressed); }},
      {"{" + head + R"(},"_encryption":{"aes_type":"AES-256","key_iterations":9,"hmac":")" + std::string(64, 'a') +
           R"("}})",
       "ok",
       [](const ExternalImageMember& m) {
         // Guards the dereference below. The rows after this one show that aes_type is compared
         // without case, that zero iterations or a 63-character hmac count as incomplete, and that
         // 4294967296 iterations, one above the 32-bit range, are reported even though the hmac is
         // absent.
         ASSERT_TRUE(m.encryption);
         EXPECT_EQ(m.encryption->key_iterations, 9u);
       }},
      {"{" + head + R"(},"_encryption":{"enable":true}})", "only external AES-256 encrypted image restore is implemented",
       nullptr},
      {"{" + head + R"(},"_encryption":{"aes_type":"aes-128"}})",
       "only external AES-256 encrypted image restore is implemented", nullptr},
      {"{" + head + R"(},"_encryption":{"aes_type":"aes-256","key_iterations":0,"hmac":")" + std::string(64, 'a') +
           R"("}})",
       "external encrypted image metadata is incomplete", nullptr},
      {"{" + head + R"(},"_encryption":{"aes_type":"aes-256","key_iterations":3,"hmac":")" + std::string(63, 'a') +
           R"("}})",
       "external encrypted image metadata is incomplete", nullptr},
      {"{" + head + R"(},"_encryption":{"aes_type":"aes-256","key_iterations":4294967296}})",
       "external key_iterations exceeds u32", nullptr},
      // A repeated key keeps its last value.
      {R"({"_header":{"imageid":"first","imageid":"last","index_file_position":{INDEX}}})", "ok",
       [](const ExternalImageMember& m) { EXPECT_EQ(m.image_id, "last"); }},
      {"{" + head + "}} trailing", "trailing characters at line 1 column 73", nullptr},
      {"{" + head + R"(},"disks":{"not":"an array"}})", "ok",
       [](const ExternalImageMember& m) { EXPECT_TRUE(m.disks.empty()); }},
  };
  test::ScratchDir dir;
  for (const auto& c : cases) {
    auto r = read_bytes(dir, test::write_external_member(json_only(c.json)));
    if (c.error == "ok") {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().to_string();
      c.check(*r);
    } else if (c.error.rfind("trailing", 0) == 0) {
      ASSERT_FALSE(r.ok());
      // The message comes from the JSON parser, so the kind is compared and the text with its
      // column is not.
      EXPECT_EQ(r.error().kind(), engine_error::EngineError::Kind::Json) << r.error().to_string();
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.json;
    }
  }
}

// Sends one disk through the writer and back through the reader, covering both stored values and
// those the reader fills in when a field is absent.
TEST(ExternalLayout, DisksPartitionsAndLabels) {
  test::ExternalMemberSpec spec;
  test::ExternalDiskSpec disk;
  disk.disk_size = 1 << 20;
  disk.boot_track = std::vector<uint8_t>(512, 0x55);
  std::array<uint8_t, 512> ebr{};
  // A mark in the first byte shows that the sector's content arrives, not just its position.
  ebr[0] = 9;
  disk.extended_records.push_back({ebr, 4096});
  test::ExternalPartitionSpec first;
  first.length = 8192;
  first.geometry_start = 1048576;
  // The second block has no bytes, to see how an empty slot is kept.
  first.blocks = {{0, std::vector<uint8_t>(4096, 1)}, {1, {}}};
  test::ExternalPartitionSpec second;
  // Only this partition gets a number; its neighbours have none.
  second.partition_number = 4;
  test::ExternalPartitionSpec third;
  disk.partitions = {first, second, third};
  spec.disks = {disk};
  test::ScratchDir dir;
  auto r = read_bytes(dir, test::write_external_member(spec));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->disks.size(), 1u);
  const auto& d = r->disks[0];
  EXPECT_EQ(d.disk_id, "external-disk-0");
  EXPECT_EQ(d.boot_track.size(), 512u);
  ASSERT_EQ(d.extended_records.size(), 1u);
  EXPECT_EQ(d.extended_records[0].position, 4096u);
  EXPECT_EQ(d.extended_records[0].sector[0], 9);
  ASSERT_EQ(d.partitions.size(), 3u);
  EXPECT_EQ(d.partitions[0].label, "external-disk-0-partition-0");
  EXPECT_EQ(d.partitions[1].label, "external-disk-0-partition-4");
  // Without a number the label uses the place in the list, so the third partition is 2 even though
  // the one before it is 4.
  EXPECT_EQ(d.partitions[2].label, "external-disk-0-partition-2");
  EXPECT_EQ(d.partitions[0].lcn0_offset, 1048576u);  // from the geometry when absent
  ASSERT_EQ(d.partitions[0].slots.size(), 2u);
  EXPECT_EQ(d.partitions[0].slots[0].stored_length, 4096u);
  // An empty block still takes up a slot, with length 0, so later slots would keep their block
  // numbers.
  EXPECT_EQ(d.partitions[0].slots[1].stored_length, 0u);
  EXPECT_EQ(d.disk_size, 1u << 20);
}

TEST(ExternalLayout, EptBodies) {
  // Four leading bytes, then one record of 528 bytes that starts with a 512-byte sector.
  std::vector<uint8_t> body(4 + 528, 0);
  // The position follows the sector and is little-endian, so 0x10 in its first byte reads as 16.
  body[4 + 512] = 0x10;
  auto one = parse_ept_block(body, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)[0].position, 0x10u);
  struct Case {
    size_t size;
    uint64_t count;
    std::string error;
  } cases[] = {{3, 0, "external EPT block is too short"},
               {531, 1, "external EPT block has a partial extended-partition record"},
               {4, 1, "external EPT record count is 0, expected 1"},
               {532, 1000000, "external EPT record count is 1, expected 1000000"}};
  // The record count comes from the size: (532 - 4) / 528 is 1, although the body is all zeros,
  // while 531 leaves 527 bytes, less than a record. The expected count is only compared, so a
  // million is refused without reading that many records.
  for (const auto& c : cases) {
    auto r = parse_ept_block(std::vector<uint8_t>(c.size, 0), c.count);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// A member with one disk and one partition whose index body is given as is.
std::vector<uint8_t> member_with_index(const std::vector<uint8_t>& index_body, bool delta) {
  // One disk with one empty partition object makes the reader look for exactly one index; the
  // delta flag decides how much slot data it reads.
  std::string json = R"({"_header":{"imageid":"a","index_file_position":{INDEX},"delta_index":)" +
                     std::string(delta ? "true" : "false") + R"(},"disks":[{"partitions":[{}]}]})";
  test::ExternalMemberSpec spec = json_only(json);
  // The spec lists no disks, so the JSON block is directly followed by the footer and the index
  // position is where the footer starts.
  auto bytes = test::write_external_member(spec);
  // Put the disk blocks in front of the footer, where the index position already points.
  std::vector<uint8_t> footer(bytes.end() - 20, bytes.end());
  // The footer can be taken off and put back unchanged, because adding blocks behind the JSON does
  // not move the block its offset names.
  bytes.resize(bytes.size() - 20);
  // The track block has to come before the index, as the reader takes them in that order. Tags are
  // padded with spaces to eight characters.
  auto track = test::external_metadata_block("$TRACK0 ", {});
  auto index = test::external_metadata_block("$INDEX  ", index_body);
  bytes.insert(bytes.end(), track.begin(), track.end());
  bytes.insert(bytes.end(), index.begin(), index.end());
  bytes.insert(bytes.end(), footer.begin(), footer.end());
  return bytes;
}

// Makes two 32-bit counts followed by zeroed slot data. The count and slot_bytes are independent,
// so a case can declare more slots than the body holds.
std::vector<uint8_t> index_body(uint32_t reserved, uint32_t count, size_t slot_bytes) {
  std::vector<uint8_t> body(8 + slot_bytes, 0);
  std::memcpy(body.data(), &reserved, 4);
  std::memcpy(body.data() + 4, &count, 4);
  return body;
}

// A plain slot takes 30 bytes, so two need 60. With delta_index set, 60 bytes are too few for the
// same two slots and 68 are enough. The six-byte body ends inside the second count, and a count of
// 0xFFFFFFFF must end in the same read error as any short body.
TEST(ExternalLayout, IndexBodies) {
  test::ScratchDir dir;
  struct Case {
    std::vector<uint8_t> body;
    bool delta;
    std::string error;
  } cases[] = {
      {index_body(0, 0, 0), false, "ok"},
      {index_body(0, 1, 0), false, "io error: failed to fill whole buffer"},
      {index_body(0, 0xFFFFFFFF, 30), false, "io error: failed to fill whole buffer"},
      {index_body(1, 0, 0), false, "external reserved-sector index restore is not implemented"},
      {std::vector<uint8_t>(6, 0), false, "io error: failed to fill whole buffer"},
      {index_body(0, 2, 60), false, "ok"},
      {index_body(0, 2, 60), true, "io error: failed to fill whole buffer"},
      {index_body(0, 2, 68), true, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_bytes(dir, member_with_index(c.body, c.delta))), c.error);
  }
  auto negative = index_body(0, 1, 30);
  // The first slot begins after the two counts with its file position; eight bytes of 0xFF read as
  // -1.
  for (int i = 0; i < 8; ++i) negative[8 + i] = 0xFF;
  EXPECT_EQ(error_of(read_bytes(dir, member_with_index(negative, false))),
            "external data block has a negative file position");
  // A tag out of place.
  auto wrong = member_with_index(index_body(0, 0, 0), false);
  auto at = std::search(wrong.begin(), wrong.end(), std::begin("$INDEX  "), std::begin("$INDEX  ") + 8);
  // The new tag is also eight bytes long, so no length or offset in the file changes.
  std::memcpy(&*at, "$EPT    ", 8);
  EXPECT_EQ(error_of(read_bytes(dir, wrong)), "external partition metadata block is not INDEX");
}

std::vector<uint8_t> zstd_frame(const std::vector<uint8_t>& content) {
  // compressBound gives the worst-case size, so the output fits even when the content does not
  // shrink.
  std::vector<uint8_t> out(ZSTD_compressBound(content.size()));
  // The return value is the number of bytes written, and resizing to it leaves the bare frame.
  out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 1));
  return out;
}

TEST(ExternalLayout, DecodingDataBlocks) {
  std::vector<uint8_t> content(1000, 'q');
  auto padded = zstd_frame(content);
  // Zeros behind the frame, such as padding to a cipher block would leave, must be ignored, so the
  // decoder has to find the frame's own length first.
  padded.insert(padded.end(), 7, 0);
  auto decoded = decode_data_block(true, padded, 1000);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, content);

  auto longer = decode_data_block(true, zstd_frame(std::vector<uint8_t>(1001, 'q')), 1000);
  ASSERT_FALSE(longer.ok());
  // Only the start is compared, since the rest of the message is zstd's own wording.
  EXPECT_EQ(longer.error().to_string().rfind("external zstd decompression failed: ", 0), 0u);
  // A shorter content decodes; the pipeline's length check refuses it.
  auto shorter = decode_data_block(true, zstd_frame(std::vector<uint8_t>(999, 'q')), 1000);
  ASSERT_TRUE(shorter.ok());
  EXPECT_EQ(shorter->size(), 999u);

  // Sixteen zeros do not begin with a zstd frame magic, so this already fails while the frame's
  // length is sought.
  auto garbage = decode_data_block(true, std::vector<uint8_t>(16, 0), 10);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().to_string().rfind("external zstd frame-size detection failed: ", 0), 0u);
  auto cut = zstd_frame(content);
  // One missing byte is enough to make the frame incomplete.
  cut.resize(cut.size() - 1);
  auto truncated = decode_data_block(true, cut, 1000);
  ASSERT_FALSE(truncated.ok());

  // Uncompressed data must match exactly: 112 is 100 rounded up to a multiple of 16, and even that
  // padding is refused.
  auto plain = decode_data_block(false, std::vector<uint8_t>(112, 0), 100);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().to_string(), "external uncompressed block has 112 byte(s), expected 100");

  // A declared length above the largest block is refused before any buffer is made for it.
  for (bool zstd : {false, true}) {
    // The limit is 64 MiB and the request is one byte more. In the uncompressed round the input
    // length is wrong as well, yet the limit's message appears, so the limit is checked first.
    auto huge = decode_data_block(zstd, zstd_frame(std::vector<uint8_t>(16, 'q')), k_max_block_size + 1);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().to_string(), "external data block length 67108865 exceeds the largest accepted 67108864");
  }
}

}  // namespace
}  // namespace qs
