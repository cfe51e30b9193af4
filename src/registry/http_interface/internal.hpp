// Helpers shared by the template API's handlers.
#pragma once

#include <optional>
#include <string>

#include "platform/errors/error.hpp"
#include "registry/http_interface/http_interface.hpp"

namespace registry::http_interface::detail {

// The "id" parameter checked as a template id: an empty optional after answering (400
// "must specify vm id in push request" when absent, 400 with the refusal for a bad id).
std::optional<std::string> RequireId(ResponseWriter& w, Request& r, const char* missingText, bool logMissing);

// The "version" parameter: -1 when absent; an empty optional after answering 400 with the
// conversion error.
std::optional<int> VersionParam(ResponseWriter& w, Request& r);

inline constexpr const char* kMissingIdPush = "must specify vm id in push request";
inline constexpr const char* kMissingId = "must specify vm id in request";

}  // namespace registry::http_interface::detail
