// Store keys and client ids of queued tasks.
//
//   store key:  queue/<name>/<state>/<priority>/<taskID>
//   client id:  <state>/<priority>/<taskID>
//
// The priority is plain decimal text, so ready tasks are served in the byte order of that
// text (1 < 1000 < 2 < 200), oldest first within one priority (taskID starts with the post
// time in nanoseconds).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"

namespace kovaqueue {

inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateReserved = "reserved";
inline constexpr uint64_t kDefaultPriority = 1000;
// Queue names travel in URL paths; a longer name is refused.
inline constexpr size_t kMaxQueueNameBytes = 256;

struct QueueKey {
  std::string QueueName;
  std::string State;
  uint64_t Priority = 0;
  std::string TaskID;

  // queue/<name>/<state>/<priority>/<taskID>
  std::string StoreKey() const;
  // <state>/<priority>/<taskID>
  std::string ClientID() const;
  QueueKey WithState(std::string_view state) const;
};

// A store key of five "/"-separated parts whose fourth is an unsigned 64-bit decimal.
platform::Result<QueueKey> queueKeyfromString(std::string_view key);
// A client id of three parts, with the queue name given separately.
platform::Result<QueueKey> queueKeyFromQueueID(std::string_view queue_name, std::string_view id);

// "queue/<name>/" and "queue/<name>/<state>".
std::string QueuePrefix(std::string_view name);
std::string StatePrefix(std::string_view name, std::string_view state);

// Prefix of the keys of a queue's sweep lock. They lie apart from the task keys and from
// every other data prefix, so no queue name can make them collide with the controller's data.
std::string SweepLockPrefix(std::string_view name);

// "<unix nanoseconds>_<uuid v4>".
platform::Result<std::string> createJobID();

// Queue names come from URL paths: non-empty, at most 256 bytes, no "/" and no control
// characters.
bool ValidQueueName(std::string_view name);

}  // namespace kovaqueue
