// A small writer of outside-product image member files (".mrimgx") for tests: data blocks (plain
// or zstd, optionally AES-256-CBC encrypted under a passphrase), the JSON header block, the disk
// metadata blocks and the footer, laid out as the reader expects them. Key derivation and block
// vectors are computed here with OpenSSL one-shot calls, independently of the engine's code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qs::test {

struct ExternalBlockSpec {
  uint32_t ordinal = 0;              // the block's place in the partition (used by delta members)
  std::vector<uint8_t> data;         // plaintext; empty: a slot without data
  std::optional<uint16_t> file_number;  // the member holding it; default: this member
};

struct ExternalPartitionSpec {
  std::optional<uint64_t> partition_number;
  uint64_t block_size = 4096;
  uint64_t geometry_start = 0;
  uint64_t length = 0;
  std::optional<uint64_t> file_system_start;  // default: geometry_start
  std::optional<uint64_t> lcn0_offset;
  std::vector<ExternalBlockSpec> blocks;  // full member: one per block, in order
};

struct ExternalDiskSpec {
  std::optional<std::string> signature;
  std::optional<uint64_t> disk_number;
  uint64_t disk_size = 0;
  std::vector<uint8_t> boot_track;
  std::vector<std::pair<std::array<uint8_t, 512>, uint64_t>> extended_records;
  std::vector<ExternalPartitionSpec> partitions;
};

struct ExternalMemberSpec {
  std::string image_id = "0123456789ABCDEF";
  uint16_t file_number = 1;
  uint64_t increment_number = 0;
  bool delta_index = false;
  bool zstd = false;
  std::optional<std::string> passphrase;  // set: the member is encrypted
  uint32_t key_iterations = 1000;
  std::vector<ExternalDiskSpec> disks;
  // When set, the JSON document's text; "{INDEX}" is replaced by the position of the disk blocks.
  std::optional<std::string> json_text;
};

// One framed metadata block with the body's MD5.
std::vector<uint8_t> external_metadata_block(std::string_view tag8, const std::vector<uint8_t>& body);
// The bytes of a member file.
std::vector<uint8_t> write_external_member(const ExternalMemberSpec& spec);
// The MD5 of bytes, for expectations.
std::array<uint8_t, 16> test_md5(const std::vector<uint8_t>& bytes);
// The key and its check value derived as the format prescribes, with one-shot calls.
std::array<uint8_t, 32> test_external_key(std::string_view image_id_hex, std::string_view passphrase,
                                          uint32_t iterations);
std::string test_external_check(const std::array<uint8_t, 32>& key);
std::array<uint8_t, 16> test_external_iv(const std::array<uint8_t, 32>& key, std::string_view image_id_hex,
                                         uint16_t disk, uint16_t partition, uint32_t block);
// AES-256-CBC encryption of whole blocks, chained by hand over single-block encryptions.
std::vector<uint8_t> test_cbc_encrypt(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 16>& iv,
                                      const std::vector<uint8_t>& plaintext);

}  // namespace qs::test
