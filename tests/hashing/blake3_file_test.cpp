/*
 * Compares the hash of a file's contents with the hash of the same bytes in memory, and checks
 * that failures to open or read come back as io errors.
 */
#include "hashing/blake3_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "hashing/blake3.h"
#include "platform/platform.h"
#include "support/scratch_dir.h"
#include "util/format.h"

namespace qs {
namespace {

TEST(Blake3OfFile, HashesFilesAcrossReadSteps) {
  test::ScratchDir dir;
  // The sizes cover an empty file, a single byte, an exact 8192 bytes, and several times that with
  // 17 left over.
  for (size_t n : {size_t{0}, size_t{1}, size_t{8192}, size_t{8192} * 3 + 17}) {
    std::string content(n, '\0');
    for (size_t i = 0; i < n; ++i) content[i] = static_cast<char>(i * 31);
    auto path = dir.write(util::fmt("f{}", n), content);
    auto got = hashing::blake3_hex_of_file(path);
    ASSERT_TRUE(got.ok()) << n;
    EXPECT_EQ(*got, hashing::blake3_hex(std::string_view(content))) << n;
  }
}

TEST(Blake3OfFile, OpenAndReadFailuresAreIoErrors) {
  test::ScratchDir dir;
  auto missing = hashing::blake3_hex_of_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io_not_found());

  auto path = dir.write("f", std::string(20000, 'x'));
  // The first read succeeds and the second fails, so an error after some bytes were already hashed
  // must not yield a hash.
  platform::ScopedFault fault({.op = platform::FaultOp::read, .nth = 2, .error = EIO});
  auto failed = hashing::blake3_hex_of_file(path);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is_io());
  EXPECT_EQ(platform::os_error(failed.error()), EIO);
}

}  // namespace
}  // namespace qs
