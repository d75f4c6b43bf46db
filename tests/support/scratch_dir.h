// ScratchDir: a fresh folder under the system's temporary folder for one test, removed with
// everything in it when the object goes out of scope. Helpers write files, folders, symbolic
// links and FIFOs at paths relative to it. Test-only code; it calls std::filesystem directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qs::test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  // Writes `content` to `relative`, creating the folders above it.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;
  std::filesystem::path mkdir(std::string_view relative) const;
  // A symbolic link at `relative` pointing to `target` (taken as is).
  std::filesystem::path symlink(std::string_view relative, const std::filesystem::path& target) const;
  std::filesystem::path fifo(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& path);
std::vector<uint8_t> bytes_of(std::string_view text);
// How many regular files lie anywhere beneath `folder` (0 when it does not exist).
size_t files_below(const std::filesystem::path& folder);

}  // namespace qs::test
