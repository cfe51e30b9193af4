// The group-store interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/authorization/permissions/types/types.hpp"
#include "cent_common/interfaces.hpp"
#include "platform/chan/chan.hpp"
#include "platform/errors/error.hpp"

namespace auth::authorization::permissions::backend {

using types::Group;

// The error of a group name that cannot be stored (empty, ".", "..", "/" or NUL inside).
KOVA_ERROR_KIND(kInvalidGroupName, "InvalidGroupNameError");
platform::Error InvalidGroupName(const std::string& name);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual platform::Status Delete(const std::string& name) = 0;
  virtual platform::Result<std::optional<Group>> Get(const std::string& name) = 0;
  virtual platform::Result<std::vector<Group>> List() = 0;
  virtual platform::Status Set(const Group& group) = 0;
  // Change events for as long as the consumer keeps the channel open; null when the store
  // cannot report changes.
  virtual std::shared_ptr<platform::Channel<cent_common::DBEvent>> Watch() = 0;
};

}  // namespace auth::authorization::permissions::backend
