// Records of the queue's HTTP protocol and the error of its key parsers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"

namespace kovaqueue {

// Body of a post: the task as payload text (see Encode) and its time to live.
struct PostHTTPRequest {
  std::string Task;
  platform::Duration TTL;  // 1 ns or less: the task never expires
  int64_t Priority = 0;    // accepted and not used: the task header's Priority decides
};

struct ReleaseRequest {
  std::string ID;
};

struct DoneRequest {
  std::string ID;
};

// What StandardResponse.Body can hold (Go's interface{} there).
class ResponseBody : public platform::reflect::Dynamic {
 public:
  static constexpr std::string_view kInterfaceName = "interface {}";
};

// A task handed out by reserve, get or query; both texts empty when there was none.
struct TaskResponse : ResponseBody {
  KOVA_DYNAMIC(TaskResponse)
  std::string Task;
  std::string ID;
};

// Answer of a post: the client id of the new task.
struct PostResponse : ResponseBody {
  KOVA_DYNAMIC(PostResponse)
  std::string ID;
};

// The JSON envelope of every queue answer: "OK" or "FAIL".
struct StandardResponse {
  std::string Status;
  std::string Message;
  std::shared_ptr<ResponseBody> Body;  // left out of JSON when absent

  const std::string& GetStatus() const { return Status; }
  const std::string& GetMessage() const { return Message; }
};

// The error of the queue's key parsers: its text is the message itself.
KOVA_ERROR_KIND(kMalformedKeyError, "MalformedKeyError");

struct MalformedKeyError {
  std::string Message;
  const std::string& Error() const { return Message; }
};

// A MalformedKeyError as an error value (kind kMalformedKeyError, the record as detail).
platform::Error NewMalformedKeyError(std::string message);
// "could not understand key %v"
platform::Error MalformedKey(std::string_view key);
// "could not understand priority for key %v"
platform::Error MalformedPriority(std::string_view key);

}  // namespace kovaqueue

KOVA_DECLARE_TYPE(kovaqueue::PostHTTPRequest);
KOVA_DECLARE_TYPE(kovaqueue::ReleaseRequest);
KOVA_DECLARE_TYPE(kovaqueue::DoneRequest);
KOVA_DECLARE_TYPE(kovaqueue::TaskResponse);
KOVA_DECLARE_TYPE(kovaqueue::PostResponse);
KOVA_DECLARE_TYPE(kovaqueue::StandardResponse);
KOVA_DECLARE_TYPE(kovaqueue::MalformedKeyError);
