/*
 * Reads three optional text keys from a YAML document and reports both its own type checks and the
 * YAML library's exceptions as kYAMLError results, so no YAML exception reaches the caller.
 */
#include "registry/common/common.hpp"

#include <yaml-cpp/yaml.h>

namespace registry::common {

platform::Result<VersionConfigFile> ParseVersionConfigFile(std::string_view text) {
  VersionConfigFile out;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root || root.IsNull()) return out;
    if (!root.IsMap()) return platform::fail(kYAMLError, "yaml: cannot unmarshal the document into a mapping");
    auto field = [&](const char* key, std::string& into) -> platform::Status {
      YAML::Node n = root[key];
      // An absent or null key leaves its field empty and is no error, so a document with none of
      // the keys gives the same record as an empty one.
      if (!n || n.IsNull()) return platform::ok();
      if (!n.IsScalar()) return platform::fail(kYAMLError, std::string("yaml: cannot unmarshal ") + key + " into a string");
      into = n.Scalar();
      return platform::ok();
    };
    if (auto st = field("name", out.Name); !st) return std::unexpected(st.error());
    if (auto st = field("description", out.Description); !st) return std::unexpected(st.error());
    if (auto st = field("state_file", out.StateFile); !st) return std::unexpected(st.error());
  } catch (const YAML::Exception& e) {
    return platform::fail(kYAMLError, std::string("yaml: ") + e.what());
  }
  return out;
}

}  // namespace registry::common
