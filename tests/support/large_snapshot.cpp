/*
 * Generates a large snapshot whose paths and contents follow from index numbers alone, so a test
 * can recompute any file's expected name and bytes. File contents repeat in a cycle, and each
 * distinct non-empty one is stored once in a single pack. The manifest is then assembled as JSON
 * text, with each folder entry directly before its files, and handed to the repository writer.
 */
#include "support/large_snapshot.h"

#include <array>
#include <string_view>
#include <vector>

#include "hashing/blake3.h"
#include "util/format.h"

namespace qs::test {

namespace {

// Six long folder names; a folder's path spells its number in bijective base 6, so every prefix
// of a folder's path is itself a folder and all of them are listed.
constexpr std::array<std::string_view, 6> k_folder_names = {
    "Dokumente für die Ärztin", "Фотографии из отпуска", "写真と動画のフォルダ",
    "Música clásica – Sammlung", "Projets de l'été", "Σημειώσεις μαθημάτων"};

constexpr std::array<std::string_view, 5> k_file_stems = {
    "Rechnung Übersicht", "отчёт за квартал", "議事録", "Résumé final", "notes"};
constexpr std::array<std::string_view, 5> k_file_exts = {".pdf", ".txt", ".jpg", ".docx", ".md"};

// Names given in the shape must cover every folder, since `at` throws for an index past the end.
std::string folder_of(const LargeSnapshotShape& shape, uint64_t folder_index) {
  return shape.folder_names.empty() ? large_snapshot_folder(folder_index)
                                    : shape.folder_names.at(static_cast<size_t>(folder_index));
}

// Only quotes and backslashes are escaped, so `s` must hold no control characters. UTF-8 bytes
// pass through unchanged.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string large_snapshot_folder(uint64_t folder_index) {
  std::vector<std::string_view> parts;
  // Digits come out lowest first, hence the reversed join below. Index 7 gives n = 8, which yields
  // name 1 and then name 0, so the path is name 0 / name 1. Its parent is index 0; a parent's
  // index is always smaller, so parents are listed first.
  for (uint64_t n = folder_index + 1; n > 0; n = (n - 1) / 6) parts.push_back(k_folder_names[(n - 1) % 6]);
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += *it;
  }
  return out;
}

// The index in the name keeps files apart although stems and extensions repeat. File 8 takes stem
// 3 and extension 1: "Résumé final 8.txt".
std::string large_snapshot_file(const LargeSnapshotShape& shape, uint64_t file_index) {
  return util::fmt("{}/{} {}{}", folder_of(shape, file_index / shape.files_per_folder),
                   k_file_stems[file_index % k_file_stems.size()], file_index,
                   k_file_exts[(file_index / 7) % k_file_exts.size()]);
}

std::string large_snapshot_content(const LargeSnapshotShape& shape, uint64_t file_index) {
  uint64_t which = file_index % shape.distinct_contents;
  // Sizes run from 0 to 8192: content 1 has 1031 bytes, content 8 has 8248 % 8193 = 55. Sizes do
  // not repeat before number 8193, which is empty again.
  size_t size = which == 0 ? 0 : static_cast<size_t>((which * 1031) % 8193);
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + which) % 26);
  return content;
}

LargeSnapshot write_large_snapshot(const std::filesystem::path& root, const LargeSnapshotShape& shape,
                                   RepoWriter::Options options) {
  RepoWriter writer(root, options);
  std::vector<PackBlob> blobs;
  std::vector<std::string> hashes;
  std::vector<size_t> sizes;
  for (uint32_t i = 0; i < shape.distinct_contents; ++i) {
    std::string content = large_snapshot_content(shape, i);
    hashes.push_back(hashing::blake3_hex(std::string_view(content)));
    // The size must be read before the content is moved into the blob list. Empty contents keep
    // their hash and size here but get no blob.
    sizes.push_back(content.size());
    if (!content.empty()) blobs.push_back({std::move(content), BlobCompression::None});
  }
  if (!blobs.empty()) {
    WrittenPack pack = options.encrypted && options.pack_format == 3 ? writer.add_pack_v3(blobs)
                                                                     : writer.add_pack_v1(blobs);
    writer.add_shard({RepoWriter::record_of(pack)});
  }

  LargeSnapshot out;
  out.root = root;
  out.snapshot_id = shape.snapshot_id;
  out.files = shape.files;
  // Rounds up: 10 files at 4 per folder make 3 folders, the last holding files 8 and 9.
  out.folders = (shape.files + shape.files_per_folder - 1) / shape.files_per_folder;

  std::string json;
  json.reserve(static_cast<size_t>(shape.files) * 330);
  json += "{\"id\":";
  append_json_string(json, shape.snapshot_id);
  json += ",\"timestamp\":\"2026-01-01T00:00:00Z\",\"source_path\":";
  append_json_string(json, shape.source_path);
  json += ",\"backup_kind\":\"full\",\"entries\":[";
  bool first = true;
  auto begin_entry = [&] {
    if (!first) json += ',';
    first = false;
  };
  for (uint64_t f = 0; f < out.folders; ++f) {
    begin_entry();
    json += "{\"path\":";
    append_json_string(json, folder_of(shape, f));
    // JSON has no octal numbers: 493 is 0755, and 420 for files is 0644.
    json += ",\"file_type\":\"dir\",\"size\":0,\"mtime\":1780000000,\"mode\":493}";
    for (uint64_t i = f * shape.files_per_folder; i < shape.files && i < (f + 1) * shape.files_per_folder; ++i) {
      size_t which = static_cast<size_t>(i % shape.distinct_contents);
      begin_entry();
      json += "{\"path\":";
      append_json_string(json, large_snapshot_file(shape, i));
      json += util::fmt(",\"file_type\":\"file\",\"size\":{},\"mtime\":{},\"mode\":420,\"hash\":\"{}\",\"chunks\":[",
                        sizes[which], 1780000000 + i, hashes[which]);
      // A file is one chunk with the file's own hash; an empty file keeps an empty chunk list.
      if (sizes[which] > 0) json += util::fmt("{\"hash\":\"{}\",\"len\":{}}", hashes[which], sizes[which]);
      json += "]}";
    }
  }
  json += "]}";
  // Counts the JSON text itself, before the writer stores it.
  out.manifest_bytes = json.size();
  writer.add_snapshot_text(shape.snapshot_id, json);
  return out;
}

}  // namespace qs::test
