/*
 * Restores one member of an external image set into raw disk image files. resolve_chain reads the
 * target and its siblings in the folder and sorts them by descending file number; partition_slots
 * then lays the delta slots over the nearest older full member, and restore_external_image_set
 * reads, checks and places the block behind each slot. Slots name files by number, so block reads
 * go through the chain's member_paths and one OpenMembers cache. The first error ends the restore.
 */
#include "image_external/external_layout/external_chain.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/platform.h"
#include "util/format.h"

namespace qs::image_external::external_layout {

namespace {

engine_error::EngineError message(std::string text) {
  return engine_error::EngineError::message(std::move(text));
}

// One key, unlocked from the target, decrypts the blocks of the whole chain, so its members must
// agree on the key parameters. Two unencrypted members match; an encrypted and an unencrypted one
// do not.
bool same_encryption(const std::optional<ExternalEncryption>& a, const std::optional<ExternalEncryption>& b) {
  if (!a || !b) return !a && !b;
  return a->key_iterations == b->key_iterations && a->hmac == b->hmac;
}

std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
  auto canonical = platform::canonical_path(path);
  return canonical.ok() ? std::move(canonical).value() : path;
}

// Returns a pointer into the member, or null where its layout has no such disk or partition. Both
// d and p are positions in the lists, not recorded numbers.
const ExternalPartitionMetadata* partition_at(const ExternalImageMember& member, size_t d, size_t p) {
  if (d >= member.disks.size() || p >= member.disks[d].partitions.size()) return nullptr;
  return &member.disks[d].partitions[p];
}

}  // namespace

// Only the ASCII letters and digits of the id are kept, so no separator or dot from it reaches the
// file name: id 3F-A1, file 2, disk 0 gives external-image-3FA1-file-2-disk-0.img.
std::string raw_image_name(std::string_view image_id, uint16_t file_number, uint64_t disk_ordinal) {
  std::string id;
  for (char c : image_id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) id += c;
  }
  return util::fmt("external-image-{}-file-{}-disk-{}.img", id, file_number, disk_ordinal);
}

// The target must read and unlock, while a sibling that does not read as a member is passed over.
// The result holds the members by descending file number, the target's index among them and a path
// for every file number.
engine_error::Result<ExternalImageChain> resolve_chain(
    const std::filesystem::path& target, const std::optional<std::string>& passphrase) {
  ExternalImageMember target_member = QS_TRY(read_member_file(target));
  ExternalImageChain chain;
  if (target_member.encryption) {
    if (!passphrase) return message(std::string(msg::needs_passphrase));
    chain.key = QS_TRY(external_crypto::unlock_with_passphrase(*target_member.encryption, target_member.image_id, *passphrase));
  }
  std::filesystem::path target_canonical = canonical_or_given(target);
  // Siblings are recognised by the target's extension, so a target without one is refused.
  if (!target.has_extension()) return message(std::string(msg::needs_extension));
  std::filesystem::path extension = target.extension();
  std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");

  std::vector<ExternalImageMember> kept;
  {
    platform::Fd dir = QS_TRY(platform::open_path(folder, O_RDONLY | O_DIRECTORY));
    platform::DirReader reader = QS_TRY(platform::DirReader::open(dir));
    for (;;) {
      std::optional<platform::DirEntry> entry = QS_TRY(reader.next());
      if (!entry) break;
      // The entry's own kind, never the kind of what a link points to.
      auto st = platform::stat_at_nofollow(dir, entry->name);
      if (!st.ok()) continue;
      if (st->kind == platform::FileKind::directory || st->kind == platform::FileKind::symlink) continue;
      std::filesystem::path name(entry->name);
      if (name.extension() != extension) continue;
      std::filesystem::path listed = folder / name;
      // The target is already read and is added after the loop; keeping it here as well would trip
      // the duplicate check below. Canonical paths catch a different spelling of the same file.
      if (canonical_or_given(listed) == target_canonical) continue;
      auto member = read_member_file(listed);
      if (!member.ok()) continue;
      // Other images and later increments play no part in this restore: for a target at increment
      // 3, members at 0 to 3 stay.
      if (member->image_id != target_member.image_id || member->increment_number > target_member.increment_number) {
        continue;
      }
      // Unlike the skips above, this ends the restore, as the file does carry the target's image
      // id.
      if (!same_encryption(member->encryption, target_member.encryption)) {
        return message(util::fmt(msg::different_encryption, listed.string()));
      }
      kept.push_back(std::move(member).value());
    }
  }
  kept.push_back(target_member);
  for (const auto& member : kept) {
    auto [it, inserted] = chain.member_paths.emplace(member.file_number, member.path);
    if (!inserted) {
      return message(util::fmt(msg::duplicate_file_number, member.file_number, it->second.string(),
                               member.path.string()));
    }
  }
  // File numbers are unique from here on, so the target is the one with its number.
  std::sort(kept.begin(), kept.end(),
            [](const ExternalImageMember& a, const ExternalImageMember& b) { return a.file_number > b.file_number; });
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].file_number == target_member.file_number) chain.target_index = i;
  }
  // This only proves that some full member exists; whether one lies on the older side of the
  // target is settled in partition_slots.
  if (target_member.delta_index &&
      std::none_of(kept.begin(), kept.end(), [](const ExternalImageMember& m) { return !m.delta_index; })) {
    return message(std::string(msg::no_full_in_folder));
  }
  if (kept.size() > 1) chain.notes.push_back(util::fmt(msg::chain_note, kept.size()));
  chain.members = std::move(kept);
  return chain;
}

// A full target answers with its own slots. For a delta target the search runs towards higher
// indexes, which are lower file numbers, up to the first full member, and the deltas are then
// replayed back to the target.
engine_error::Result<std::vector<ExternalBlockSlot>> partition_slots(
    const ExternalImageChain& chain, size_t d, size_t p) {
  const ExternalImageMember& target = chain.members[chain.target_index];
  if (!target.delta_index) {
    const ExternalPartitionMetadata* part = partition_at(target, d, p);
    if (part == nullptr) return message(util::fmt(msg::layout_mismatch, target.file_number));
    return part->slots;
  }
  size_t base_index = chain.target_index;
  while (base_index < chain.members.size() && chain.members[base_index].delta_index) ++base_index;
  if (base_index == chain.members.size()) return message(std::string(msg::no_prior_full));
  const ExternalImageMember& base_member = chain.members[base_index];
  const ExternalPartitionMetadata* base_part = partition_at(base_member, d, p);
  if (base_part == nullptr)
    return message(util::fmt(msg::layout_mismatch, base_member.file_number));
  std::vector<ExternalBlockSlot> slots = base_part->slots;
  // The test compares before it decrements, so the body runs from base_index - 1 down to the
  // target itself: with the target at 0 and the base at 3 it applies 2, 1, 0. Newer slots thereby
  // overwrite older ones.
  for (size_t i = base_index; i-- > chain.target_index;) {
    const ExternalImageMember& member = chain.members[i];
    if (!member.delta_index) continue;
    const ExternalPartitionMetadata* part = partition_at(member, d, p);
    if (part == nullptr) return message(util::fmt(msg::layout_mismatch, member.file_number));
    for (const auto& delta : part->delta_slots) {
      // A delta may replace a slot of the base but never add one.
      if (delta.block_ordinal >= slots.size())
        return message(util::fmt(msg::delta_outside_base, delta.block_ordinal));
      slots[delta.block_ordinal] = delta.slot;
    }
  }
  return slots;
}

namespace {

// Member files opened on first use and kept open for the rest of the restore.
class OpenMembers {
 public:
  explicit OpenMembers(const ExternalImageChain& chain) : chain_(chain) {}
  // The pointer stays valid while further members are opened, because std::map does not move its
  // elements. A file that fails to open leaves no entry behind.
  engine_error::Result<MemberFile*> get(uint16_t file_number) {
    auto open = files_.find(file_number);
    if (open != files_.end()) return &open->second;
    auto path = chain_.member_paths.find(file_number);
    if (path == chain_.member_paths.end())
      return message(util::fmt(msg::member_missing, file_number));
    MemberFile file = QS_TRY(MemberFile::open(path->second));
    return &files_.emplace(file_number, std::move(file)).first->second;
  }

 private:
  const ExternalImageChain& chain_;
  std::map<uint16_t, MemberFile> files_;
};

// Where a block belongs: the three ordinals go into decryption, and the length is what the decoded
// block must have.
struct BlockPlace {
  uint16_t disk_ordinal = 0;
  uint16_t partition_ordinal = 0;
  uint64_t block_ordinal = 0;
  uint64_t expected_length = 0;
};

// The slot's own file number selects the file, which need not be the member that lists the slot.
// Stored bytes are decrypted if the chain has a key, then decoded; length and MD5 apply to the
// decoded bytes, so they are checked last.
engine_error::Result<std::vector<uint8_t>> read_data_block(OpenMembers& members,
                                                           const ExternalImageChain& chain,
                                                           const ExternalBlockSlot& slot,
                                                           const BlockPlace& place,
                                                           bool zstd_compressed) {
  MemberFile* file = QS_TRY(members.get(slot.file_number));
  file->seek(static_cast<uint64_t>(slot.file_position));
  std::vector<uint8_t> stored = QS_TRY(file->read_bytes(slot.stored_length));
  if (chain.key) {
    // Decryption takes a 32-bit ordinal, and the cast below would cut a larger one down to another
    // block's number.
    if (place.block_ordinal > std::numeric_limits<uint32_t>::max()) {
      return message(util::fmt(external_crypto::msg::ordinal_exceeds_u32, place.block_ordinal));
    }
    stored = QS_TRY(external_crypto::decrypt_data_block(*chain.key, place.disk_ordinal, place.partition_ordinal,
                                               static_cast<uint32_t>(place.block_ordinal), stored));
  }
  std::vector<uint8_t> block = QS_TRY(decode_data_block(zstd_compressed, stored, place.expected_length));
  if (block.size() != place.expected_length) {
    return message(util::fmt(msg::decoded_length, block.size(), place.expected_length));
  }
  if (md5_digest(block) != slot.md5) return message(std::string(msg::data_hash_mismatch));
  return block;
}

// Compares the bytes with themselves shifted by one: if the first is 0 and each equals its
// neighbour, all are 0. The bytes 0, 0, 5 fail at the pair 0 and 5. The empty test must come
// before bytes[0] is read.
bool all_zero(std::span<const uint8_t> bytes) {
  return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// Whether [offset, offset + length) lies wholly inside one of the sorted, disjoint `extents`.
bool inside(const std::vector<ByteExtent>& extents, uint64_t offset, uint64_t length) {
  auto after = std::upper_bound(extents.begin(), extents.end(), offset,
                                [](uint64_t value, const ByteExtent& e) { return value < e.offset; });
  // The only candidate is the last extent that starts at or before the offset.
  if (after == extents.begin()) return false;
  const ByteExtent& e = *std::prev(after);
  // Subtractions replace sums that could wrap. In an extent at 200 of length 50, offset 220 leaves
  // 30 bytes, so length 30 fits and 31 does not.
  return offset - e.offset <= e.length && length <= e.length - (offset - e.offset);
}

// The ranges of one image that hold written bytes. A zero block is only left as a hole where
// nothing was written before it (overlapping partitions of a hostile member must still read back
// as the writes in order would leave them).
class WrittenRanges {
 public:
  // Joins the new range with those it overlaps or touches, which keeps the map disjoint: 0 to 512
  // plus 512 to 1024 becomes one entry from 0 to 1024. An end past 64 bits is capped.
  void add(uint64_t offset, uint64_t length) {
    if (length == 0) return;
    uint64_t end = offset > std::numeric_limits<uint64_t>::max() - length ? std::numeric_limits<uint64_t>::max()
                                                                          : offset + length;
    auto it = ranges_.upper_bound(offset);
    if (it != ranges_.begin() && std::prev(it)->second >= offset) {
      --it;
      offset = it->first;
    }
    while (it != ranges_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace(offset, end);
  }
  // Ends are exclusive, so touching is not overlapping: with 0 to 512 written, a block at 512 is
  // clear of it and one at 511 is not.
  bool overlaps(uint64_t offset, uint64_t length) const {
    if (length == 0) return false;
    uint64_t end = offset > std::numeric_limits<uint64_t>::max() - length ? std::numeric_limits<uint64_t>::max()
                                                                          : offset + length;
    auto it = ranges_.upper_bound(offset);
    if (it != ranges_.begin() && std::prev(it)->second > offset) return true;
    return it != ranges_.end() && it->first < end;
  }

 private:
  std::map<uint64_t, uint64_t> ranges_;  // start to end, disjoint
};

}  // namespace

// Gives the sorted, disjoint form that the search in inside needs. Touching extents are joined as
// well, so a block across their border still counts as inside: offset 100 length 50 and offset 0
// length 100 give offset 0 length 150.
std::vector<ByteExtent> merge_extents(std::vector<ByteExtent> extents) {
  std::erase_if(extents, [](const ByteExtent& e) { return e.length == 0; });
  std::sort(extents.begin(), extents.end(),
            [](const ByteExtent& a, const ByteExtent& b) { return a.offset < b.offset; });
  std::vector<ByteExtent> out;
  for (const ByteExtent& e : extents) {
    uint64_t end = e.offset > std::numeric_limits<uint64_t>::max() - e.length ? std::numeric_limits<uint64_t>::max()
                                                                              : e.offset + e.length;
    if (!out.empty() && out.back().offset + out.back().length >= e.offset) {
      out.back().length = std::max(out.back().offset + out.back().length, end) - out.back().offset;
    } else {
      out.push_back({e.offset, end - e.offset});
    }
  }
  return out;
}

// Each disk image is created at full length, then gets its boot track, extended records and
// partition blocks, and is synced last. Disks and partitions are those of the target member; older
// members contribute only slots and stored bytes.
engine_error::Result<ExternalImageRestore> restore_external_image_set(
    const std::filesystem::path& target, const std::filesystem::path& target_folder,
    const std::optional<std::string>& passphrase, const ExternalRestoreOptions& options) {
  ExternalImageChain chain = QS_TRY(resolve_chain(target, passphrase));
  QS_CHECK(platform::create_directories(target_folder));
  const ExternalImageMember& member = chain.members[chain.target_index];

  ExternalImageRestore out;
  out.source_path = target;
  out.target_folder = target_folder;
  out.image_id = member.image_id;
  out.backup_type = member.backup_type;
  out.file_number = member.file_number;
  out.increment_number = member.increment_number;
  out.delta_index = member.delta_index;
  out.compression = member.zstd_compressed ? "zstd-medium" : "none";
  out.notes = chain.notes;
  out.member_count = chain.members.size();

  std::optional<std::vector<std::vector<ByteExtent>>> compared;
  if (options.compared_extents) {
    std::vector<std::string> disk_ids;
    for (const auto& disk : member.disks) disk_ids.push_back(disk.disk_id);
    compared = QS_TRY(options.compared_extents(disk_ids));
    // One list per disk keeps the index d valid below. A disk that got no list has an empty one,
    // which admits no block.
    compared->resize(member.disks.size());
    for (auto& extents : *compared) extents = merge_extents(std::move(extents));
  }

  OpenMembers members(chain);
  for (size_t d = 0; d < member.disks.size(); ++d) {
    const ExternalDiskMetadata& disk = member.disks[d];
    WrittenRanges written;
    uint64_t disk_ordinal = disk.disk_number.value_or(d);
    if (options.max_disk_size && disk.disk_size > *options.max_disk_size) {
      return message(
          util::fmt(msg::disk_too_large, disk.disk_id, disk.disk_size, *options.max_disk_size));
    }
    ExternalDiskOutput disk_out;
    disk_out.disk_id = disk.disk_id;
    disk_out.disk_size = disk.disk_size;
    disk_out.image_path = target_folder / raw_image_name(member.image_id, member.file_number, disk_ordinal);
    platform::Fd image = QS_TRY(platform::create_new_file(disk_out.image_path));
    QS_CHECK(platform::set_file_length(image, disk.disk_size));
    if (disk.boot_track.size() > disk.disk_size)
      return message(util::fmt(msg::boot_too_large, disk.disk_id));
    if (!disk.boot_track.empty()) {
      QS_CHECK(platform::pwrite_all(image, disk.boot_track, 0));
      written.add(0, disk.boot_track.size());
      disk_out.boot_track_written = true;
    }
    for (const auto& record : disk.extended_records) {
      // Capped so that a position near the 64-bit maximum cannot wrap to a small end and pass the
      // test.
      uint64_t end = record.position > std::numeric_limits<uint64_t>::max() - 512
                         ? std::numeric_limits<uint64_t>::max()
                         : record.position + 512;
      if (end > disk.disk_size) return message(util::fmt(msg::ebr_outside, disk.disk_id));
      QS_CHECK(platform::pwrite_all(image, record.sector, record.position));
      written.add(record.position, record.sector.size());
    }
    for (size_t p = 0; p < disk.partitions.size(); ++p) {
      const ExternalPartitionMetadata& part = disk.partitions[p];
      uint64_t partition_ordinal = part.partition_number.value_or(p);
      // BlockPlace holds both as 16-bit numbers, and the casts below would cut larger ones.
      if (disk_ordinal > 0xFFFF || partition_ordinal > 0xFFFF) return message(std::string(msg::ordinal_exceeds_u16));
      std::vector<ExternalBlockSlot> slots = QS_TRY(partition_slots(chain, d, p));
      if (part.reserved_sectors_byte_length != 0)
        return message(util::fmt(msg::reserved_sectors, part.label));
      if (part.block_size == 0) return message(util::fmt(msg::block_size_zero, part.label));
      // Rounded up: a length of 10000 with blocks of 4096 needs 3 slots, the last one for 10000 -
      // 8192 = 1808 bytes.
      uint64_t expected_slots = part.length / part.block_size + (part.length % part.block_size != 0 ? 1 : 0);
      if (slots.size() != expected_slots)
        return message(util::fmt(msg::slot_count, part.label, slots.size(), expected_slots));
      if (part.lcn0_offset < part.file_system_start)
        return message(util::fmt(msg::lcn0_before_fs, part.label));
      // Blocks are placed from geometry_start plus this distance: with lcn0_offset 8192 past
      // file_system_start and geometry_start 1048576, block 0 lands at 1056768.
      uint64_t delta = part.lcn0_offset - part.file_system_start;
      if (part.geometry_start > std::numeric_limits<uint64_t>::max() - delta) {
        return message(util::fmt(msg::restore_offset_overflow, part.label));
      }
      ExternalPartitionOutput part_out;
      part_out.label = part.label;
      part_out.disk_id = part.disk_id;
      part_out.image_path = disk_out.image_path;
      part_out.restore_offset = part.geometry_start + delta;
      part_out.length = part.length;
      for (size_t i = 0; i < slots.size(); ++i) {
        const ExternalBlockSlot& slot = slots[i];
        // A slot without stored bytes leaves its place in the image untouched and is not counted.
        if (slot.stored_length == 0) continue;
        if (part.block_size > k_max_block_size) {
          return message(
              util::fmt(msg::block_size_too_large, part.label, part.block_size, k_max_block_size));
        }
        BlockPlace place;
        place.disk_ordinal = static_cast<uint16_t>(disk_ordinal);
        place.partition_ordinal = static_cast<uint16_t>(partition_ordinal);
        place.block_ordinal = i;
        place.expected_length = std::min<uint64_t>(part.block_size, part.length - i * part.block_size);
        // i * block_size stays below length, which fits 64 bits; only the sum can overflow.
        uint64_t in_partition = i * part.block_size;
        if (part_out.restore_offset > std::numeric_limits<uint64_t>::max() - in_partition) {
          return message(util::fmt(msg::write_offset_overflow, part.label));
        }
        uint64_t offset = part_out.restore_offset + in_partition;
        // A block past the declared disk would silently grow the image beyond the disk it stands for.
        if (offset > disk.disk_size || place.expected_length > disk.disk_size - offset) {
          return message(util::fmt(msg::block_outside_disk, part.label, i));
        }
        // Where compared extents are given, a stored block must lie wholly inside them, even if it
        // later decodes to zeros.
        if (compared && !inside((*compared)[d], offset, place.expected_length)) {
          return message(util::fmt(msg::block_outside_compared, part.label, i));
        }
        std::vector<uint8_t> block = QS_TRY(read_data_block(members, chain, slot, place, member.zstd_compressed));
        // The image was sized with holes, so a zero block needs no write where nothing else was.
        if (!all_zero(block) || written.overlaps(offset, block.size())) {
          QS_CHECK(platform::pwrite_all(image, block, offset));
          written.add(offset, block.size());
        }
        // Zero blocks left as holes count too, since they were read and checked.
        ++part_out.blocks_written;
      }
      // Adds the full partition length, not the bytes stored or written.
      out.total_bytes += part.length;
      out.blocks_written += part_out.blocks_written;
      disk_out.partitions.push_back(std::move(part_out));
    }
    QS_CHECK(platform::fsync(image));
    out.disks.push_back(std::move(disk_out));
  }
  return out;
}

}  // namespace qs::image_external::external_layout
