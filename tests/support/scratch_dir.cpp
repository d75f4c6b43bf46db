/*
 * Makes a uniquely named folder in the constructor, resolves the helpers' relative paths against
 * it, and deletes the tree in the destructor. Creating helpers throw on failure, while cleanup
 * ignores errors because a destructor must not throw. The free functions read, count and convert
 * test data and work on paths outside a ScratchDir too.
 */
#include "support/scratch_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace qs::test {

namespace {
std::atomic<uint64_t> g_counter{0};
}

ScratchDir::ScratchDir() {
  std::random_device rd;
  // The process id separates concurrent test programs, the counter separates objects within one
  // program, and the random number covers a folder left behind under a reused process id.
  std::string name = "qs-test-" + std::to_string(::getpid()) + "-" +
                     std::to_string(g_counter.fetch_add(1)) + "-" + std::to_string(rd());
  // The canonical form, so that paths the engine reports compare equal to ours.
  path_ = std::filesystem::canonical(std::filesystem::temp_directory_path()) / name;
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away, then remove everything.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the second test keeps the permission change from reaching a
    // folder outside the tree. A folder is made accessible here before the iterator steps into it.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path ScratchDir::write(std::string_view relative, std::string_view content) const {
  std::filesystem::path p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // This also catches a file that could not be opened, since the stream is then already in a
  // failed state.
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

std::filesystem::path ScratchDir::mkdir(std::string_view relative) const {
  std::filesystem::path p = path_ / relative;
  std::filesystem::create_directories(p);
  return p;
}

std::filesystem::path ScratchDir::symlink(std::string_view relative,
                                          const std::filesystem::path& target) const {
  std::filesystem::path p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::filesystem::create_symlink(target, p);
  return p;
}

std::filesystem::path ScratchDir::fifo(std::string_view relative) const {
  std::filesystem::path p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("cannot make fifo " + p.string());
  return p;
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t files_below(const std::filesystem::path& folder) {
  std::error_code ec;
  size_t count = 0;
  // An error ends the walk with the count so far. Links to folders are not entered, but a link to
  // a regular file counts as one.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) ++count;
  }
  return count;
}

std::vector<uint8_t> bytes_of(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace qs::test
