// Records shared by the registry's packages.
#pragma once

#include <string>
#include <string_view>

#include "cent_common/records.hpp"
#include "platform/errors/error.hpp"

namespace registry::common {

KOVA_ERROR_KIND(kYAMLError, "YAMLError");

// The keys of a version's configuration file that the registry reads; others are ignored.
struct VersionConfigFile {
  std::string Name;         // "name": the template's display name
  std::string Description;  // "description"
  std::string StateFile;    // "state_file"
};

// Reads the three keys from YAML text. Absent keys are empty; text that is not YAML, or a key
// whose value is not a plain scalar, is an error.
platform::Result<VersionConfigFile> ParseVersionConfigFile(std::string_view text);

// Reads a whole configuration file into the shared record (keys as the record's JSON keys).
platform::Result<cent_common::VMConfig> ParseVMConfig(std::string_view text);

}  // namespace registry::common
