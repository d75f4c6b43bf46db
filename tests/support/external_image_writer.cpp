/*
 * Serialises a described set of disks into one member file, built wholly in memory. Data blocks
 * come first, then the JSON block, then each disk's boot track, extended records and partition
 * indexes, and last a trailer with the JSON block's position, so the metadata can be found from
 * the end. The data must be laid out first because the indexes hold the position, size and digest
 * of each stored block. With a passphrase, the helpers derive one key for the file and a separate
 * IV for each block.
 */
#include "support/external_image_writer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <zstd.h>

#include <cstring>
#include <stdexcept>

namespace qs::test {

namespace {

// Appends the low `bytes` bytes of `v`, lowest first; higher bits are dropped.
void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Turns the first 16 hex digits into eight bytes, so "0A1B..." starts with 0x0A, 0x1B. Digits
// after those are ignored.
std::array<uint8_t, 8> id_bytes(std::string_view hex) {
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// Encrypts exactly one 16-byte block with a 32-byte key. Padding is off, or the cipher would hold
// output back for a final call. Both the IV and the CBC chain are built from this.
std::array<uint8_t, 16> aes_block(const uint8_t* key, const uint8_t* in) {
  std::array<uint8_t, 16> out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

std::array<uint8_t, 16> test_md5(const std::vector<uint8_t>& bytes) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::array<uint8_t, 32> test_external_key(std::string_view image_id_hex, std::string_view passphrase,
                                          uint32_t iterations) {
  // The salt is the hash of the id's bytes, not of its hex text, so upper and lower case give the
  // same key. Another image id gives another key for the same passphrase.
  auto id = id_bytes(image_id_hex);
  std::array<uint8_t, 32> salt{};
  SHA256(id.data(), id.size(), salt.data());
  std::array<uint8_t, 32> key{};
  PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(), 32,
                    static_cast<int>(iterations), EVP_sha256(), 32, key.data());
  return key;
}

// An HMAC over an empty message depends on the key alone, so a derived key can be compared with it
// before any block is decrypted. The result is 64 lowercase hex digits.
std::string test_external_check(const std::array<uint8_t, 32>& key) {
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), 32, nullptr, 0, mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

std::array<uint8_t, 16> test_external_iv(const std::array<uint8_t, 32>& key, std::string_view image_id_hex,
                                         uint16_t disk, uint16_t partition, uint32_t block) {
  // The IV is encrypted under a hash of the data key rather than the key itself. Its input is 8 +
  // 2 + 2 + 4 = 16 bytes, just one AES block, so the widths below cannot change alone. Disk 0,
  // partition 1, block 3 ends the input with 00 00 01 00 03 00 00 00.
  std::array<uint8_t, 32> iv_key{};
  SHA256(key.data(), key.size(), iv_key.data());
  std::vector<uint8_t> input;
  auto id = id_bytes(image_id_hex);
  input.insert(input.end(), id.begin(), id.end());
  put_le(input, disk, 2);
  put_le(input, partition, 2);
  put_le(input, block, 4);
  return aes_block(iv_key.data(), input.data());
}

std::vector<uint8_t> test_cbc_encrypt(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 16>& iv,
                                      const std::vector<uint8_t>& plaintext) {
  // No padding is added here, so the caller must bring whole 16-byte blocks; empty input gives
  // empty output.
  if (plaintext.size() % 16 != 0) throw std::invalid_argument("plaintext not block aligned");
  std::vector<uint8_t> out;
  std::array<uint8_t, 16> chain = iv;
  for (size_t at = 0; at < plaintext.size(); at += 16) {
    std::array<uint8_t, 16> x{};
    // Each block is mixed with the ciphertext before it, the first one with the IV.
    for (int i = 0; i < 16; ++i) x[i] = plaintext[at + i] ^ chain[i];
    chain = aes_block(key.data(), x.data());
    out.insert(out.end(), chain.begin(), chain.end());
  }
  return out;
}

// The header is 8 + 4 + 16 + 4 = 32 bytes: tag, body length, MD5 of the body and a zero field. The
// search for the index position below counts on that size. A shorter tag is filled with spaces, a
// longer one cut.
std::vector<uint8_t> external_metadata_block(std::string_view tag8, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(tag8.begin(), tag8.end());
  out.resize(8, ' ');
  put_le(out, body.size(), 4);
  auto digest = test_md5(body);
  out.insert(out.end(), digest.begin(), digest.end());
  put_le(out, 0, 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> write_external_member(const ExternalMemberSpec& spec) {
  std::vector<uint8_t> file;
  std::optional<std::array<uint8_t, 32>> key;
  // Derived once, as the key is the same for all blocks and the iterations make it slow.
  if (spec.passphrase) key = test_external_key(spec.image_id, *spec.passphrase, spec.key_iterations);

  // Data blocks first, remembering each slot.
  struct Slot {
    // Counted from the start of the file; it stays 0, like the digest and the size, for a slot
    // without data.
    uint64_t position;
    std::array<uint8_t, 16> md5;
    // The size in the file, after compression and encryption.
    uint32_t stored;
    uint16_t file_number;
    uint32_t ordinal;
  };
  std::vector<std::vector<std::vector<Slot>>> slots(spec.disks.size());
  for (size_t d = 0; d < spec.disks.size(); ++d) {
    const auto& disk = spec.disks[d];
    slots[d].resize(disk.partitions.size());
    for (size_t p = 0; p < disk.partitions.size(); ++p) {
      const auto& part = disk.partitions[p];
      for (size_t b = 0; b < part.blocks.size(); ++b) {
        const auto& block = part.blocks[b];
        // In a full member the place in the list is the block's number and `block.ordinal` is not
        // used. A delta index skips blocks, so a lone block 5 keeps the number 5 there. The IV
        // uses this number too.
        uint32_t ordinal = spec.delta_index ? block.ordinal : static_cast<uint32_t>(b);
        Slot slot{0, {}, 0, block.file_number.value_or(spec.file_number), ordinal};
        if (!block.data.empty()) {
          std::vector<uint8_t> stored = block.data;
          if (spec.zstd) {
            // The buffer has to hold the worst case before compression and is then cut to the real
            // size.
            stored.resize(ZSTD_compressBound(block.data.size()));
            size_t n = ZSTD_compress(stored.data(), stored.size(), block.data.data(), block.data.size(), 3);
            stored.resize(n);
          }
          if (key) {
            // Compressed data is filled with zeros to whole cipher blocks: 100 bytes become 112.
            // Uncompressed data is not filled, so its size must already be a multiple of 16.
            if (spec.zstd) stored.resize((stored.size() + 15) / 16 * 16, 0);
            // The IV takes the given disk and partition numbers, or the zero-based indexes where
            // none is set.
            uint16_t disk_ordinal = static_cast<uint16_t>(disk.disk_number.value_or(d));
            uint16_t part_ordinal = static_cast<uint16_t>(part.partition_number.value_or(p));
            stored = test_cbc_encrypt(*key, test_external_iv(*key, spec.image_id, disk_ordinal, part_ordinal, ordinal),
                                      stored);
          }
          slot.position = file.size();
          // Taken over the original data, so it verifies a block after decryption and
          // decompression.
          slot.md5 = test_md5(block.data);
          slot.stored = static_cast<uint32_t>(stored.size());
          file.insert(file.end(), stored.begin(), stored.end());
        }
        // Slots without data are added as well; in a full member, leaving one out would shift the
        // numbers of all later blocks.
        slots[d][p].push_back(slot);
      }
    }
  }

  std::vector<uint8_t> disk_blocks;
  for (size_t d = 0; d < spec.disks.size(); ++d) {
    const auto& disk = spec.disks[d];
    auto track = external_metadata_block("$TRACK0 ", disk.boot_track);
    disk_blocks.insert(disk_blocks.end(), track.begin(), track.end());
    if (!disk.extended_records.empty()) {
      // Four zero bytes, then for each record its sector bytes, its position in eight bytes and
      // eight zero bytes.
      std::vector<uint8_t> body(4, 0);
      for (const auto& [sector, position] : disk.extended_records) {
        body.insert(body.end(), sector.begin(), sector.end());
        put_le(body, position, 8);
        put_le(body, 0, 8);
      }
      auto ept = external_metadata_block("$EPT    ", body);
      disk_blocks.insert(disk_blocks.end(), ept.begin(), ept.end());
    }
    for (size_t p = 0; p < disk.partitions.size(); ++p) {
      std::vector<uint8_t> body;
      // Four zero bytes and the slot count come before the slots. A slot takes 8 + 16 + 4 + 2 = 30
      // bytes, or 34 in a delta index, which adds the ordinal.
      put_le(body, 0, 4);
      put_le(body, slots[d][p].size(), 4);
      for (const auto& slot : slots[d][p]) {
        put_le(body, slot.position, 8);
        body.insert(body.end(), slot.md5.begin(), slot.md5.end());
        put_le(body, slot.stored, 4);
        put_le(body, slot.file_number, 2);
        if (spec.delta_index) put_le(body, slot.ordinal, 4);
      }
      auto index = external_metadata_block("$INDEX  ", body);
      disk_blocks.insert(disk_blocks.end(), index.begin(), index.end());
    }
  }

  // The JSON block comes first in the metadata, the disk blocks right after it.
  uint64_t json_position = file.size();
  std::string json;
  std::string index_placeholder = "{INDEX}";
  if (spec.json_text) {
    // A given text is used as it stands, except that "{INDEX}" in it is still replaced below.
    json = *spec.json_text;
  } else {
    json = "{\"_header\":{\"imageid\":\"" + spec.image_id + "\",\"index_file_position\":{INDEX},\"delta_index\":" +
           (spec.delta_index ? "true" : "false") + ",\"backup_type\":\"" + (spec.delta_index ? "Incremental" : "Full") +
           "\",\"file_number\":" + num(spec.file_number) + ",\"increment_number\":" + num(spec.increment_number) + "}";
    if (key) {
      json += ",\"_encryption\":{\"enable\":true,\"aes_type\":\"AES-256\",\"key_iterations\":" +
              num(spec.key_iterations) + ",\"hmac\":\"" + test_external_check(*key) + "\"}";
    } else {
      json += ",\"_encryption\":{\"enable\":false,\"aes_type\":\"none\"}";
    }
    json += spec.zstd ? ",\"_compression\":{\"compression_level\":\"Medium\",\"compression_method\":\"ZSTD\"}"
                      : ",\"_compression\":{\"compression_level\":\"None\"}";
    json += ",\"disks\":[";
    for (size_t d = 0; d < spec.disks.size(); ++d) {
      const auto& disk = spec.disks[d];
      if (d) json += ",";
      json += "{\"_header\":{";
      json += "\"extended_partition_count\":" + num(disk.extended_records.size());
      if (disk.signature) json += ",\"disk_signature\":\"" + *disk.signature + "\"";
      if (disk.disk_number) json += ",\"disk_number\":" + num(*disk.disk_number);
      json += "},\"_geometry\":{\"disk_size\":" + num(disk.disk_size) + "},\"partitions\":[";
      for (size_t p = 0; p < disk.partitions.size(); ++p) {
        const auto& part = disk.partitions[p];
        if (p) json += ",";
        json += "{\"_header\":{\"block_size\":" + num(part.block_size);
        if (part.partition_number) json += ",\"partition_number\":" + num(*part.partition_number);
        json += "},\"_geometry\":{\"start\":" + num(part.geometry_start) + ",\"length\":" + num(part.length) +
                "},\"_file_system\":{\"start\":" + num(part.file_system_start.value_or(part.geometry_start));
        if (part.lcn0_offset) json += ",\"lcn0_offset\":" + num(*part.lcn0_offset);
        json += ",\"reserved_sectors_byte_length\":0}}";
      }
      json += "]}";
    }
    json += "]}";
  }
  // The JSON block's size depends on the number it holds: settle it by trying.
  std::string filled;
  // The number to fill in is where the JSON block ends, which shifts with its digit count. For a
  // block at 9900 with 500 other characters, the guess 9900 gives 10436, that gives 10437, and
  // 10437 confirms itself. A text without the placeholder settles on the second round.
  for (uint64_t guess = json_position;;) {
    filled = json;
    if (auto at = filled.find(index_placeholder); at != std::string::npos) {
      filled.replace(at, index_placeholder.size(), num(guess));
    }
    // 32 is the size of the header that external_metadata_block puts before the body.
    uint64_t actual = json_position + 32 + filled.size();
    if (actual == guess) break;
    guess = actual;
  }
  auto json_block = external_metadata_block("$JSON   ", std::vector<uint8_t>(filled.begin(), filled.end()));
  file.insert(file.end(), json_block.begin(), json_block.end());
  // Must follow the JSON block directly, as the position settled above points here.
  file.insert(file.end(), disk_blocks.begin(), disk_blocks.end());
  // The trailer is 20 bytes: the JSON block's position in eight and the magic text in twelve,
  // without its terminating zero.
  put_le(file, json_position, 8);
  const char* magic = "MACRIUM_FILE";
  file.insert(file.end(), magic, magic + 12);
  return file;
}

}  // namespace qs::test
