// The files of the two built-in self-test repositories, as fixed bytes (generated; see
// tests/tools/generate_self_test_fixtures.cpp).
#pragma once

#include <string_view>
#include <vector>

namespace qs::cli::fixture_data {

struct FixtureFile {
  std::string_view key;  // repository-relative key
  std::string_view bytes;
};

const std::vector<FixtureFile>& plain_files();
const std::vector<FixtureFile>& encrypted_files();

}  // namespace qs::cli::fixture_data
