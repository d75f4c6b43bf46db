// Reads arbitrary bytes as config.json and judges them. Oracles: an accepted configuration
// passes the checks again on its own, names a version this reader understands and a machine
// name that is one safe path component, and survives writing and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/record.h"
#include "restore_reader/repo_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qs;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto config = restore_reader::repo_config::parse_repo_config_bytes(bytes, "fuzz");
  if (!config.ok()) return 0;
  if (!restore_reader::repo_config::validate_repo_config(*config).ok()) std::abort();
  if (config->version < 1 || config->version > restore_reader::repo_config::k_reader_repo_version)
    std::abort();
  if (!restore_reader::repo_config::validate_machine_name(config->machine_name).ok()) std::abort();
  auto again = restore_reader::repo_config::parse_repo_config_bytes(json::to_json(*config), "fuzz");
  if (!again.ok() || !(*again == *config)) std::abort();
  return 0;
}
