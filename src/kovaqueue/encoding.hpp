// Payload text of a task: the standard base64 (with padding) of one gob stream that holds
// the task as a value of the Task interface, under its registered name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cent_common/tasks.hpp"
#include "platform/errors/error.hpp"
#include "platform/reflect/reflect.hpp"

namespace kovaqueue {

// The names under which records travel in interface values, in registration order.
const std::vector<std::pair<std::string_view, const platform::reflect::TypeInfo*>>& RegisteredTaskTypes();

// Registers RegisteredTaskTypes() with the default gob registry. Idempotent; the package
// calls it before its first Encode or Decode, so callers need not.
void RegisterTaskTypes();

// The payload text of a task; an absent task gives "".
platform::Result<std::string> Encode(const std::shared_ptr<cent_common::Task>& task);
// The task in a payload text; "" gives an absent task.
platform::Result<std::shared_ptr<cent_common::Task>> Decode(std::string_view text);

// Standard base64 with padding (Go's base64.StdEncoding).
std::string Base64Encode(std::string_view bytes);
// Line breaks are ignored as Go does; anything else that is not base64 is an error
// "illegal base64 data at input byte N".
platform::Result<std::string> Base64Decode(std::string_view text);

}  // namespace kovaqueue
