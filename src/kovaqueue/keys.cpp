/*
 * Builds and parses the slash-separated texts that name a task in the store and towards clients. A
 * client id lacks the queue's part of the store key, so turning it back into a key needs the queue
 * name from the caller. Both parsers go by the exact number of parts, which is why a queue name
 * must not hold a slash.
 */
#include "kovaqueue/keys.hpp"

#include <charconv>
#include <chrono>
#include <vector>

#include "cent_common/tasks.hpp"
#include "kovaqueue/records.hpp"

namespace kovaqueue {
namespace {

// Empty parts are kept: "a//b" gives three and "" gives one. The views point into s and must not
// outlive it.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('/', start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // The whole text must be a number: "12x" stops early at x, and a value above 64 bits sets ec.
  return ec == std::errc() && p == s.data() + s.size();
}



}  // namespace

std::string QueueKey::StoreKey() const {
  return "queue/" + QueueName + "/" + State + "/" + std::to_string(Priority) + "/" + TaskID;
}

std::string QueueKey::ClientID() const { return State + "/" + std::to_string(Priority) + "/" + TaskID; }

QueueKey QueueKey::WithState(std::string_view state) const {
  QueueKey k = *this;
  k.State = std::string(state);
  return k;
}

platform::Result<QueueKey> queueKeyfromString(std::string_view key) {
  auto parts = split(key);
  if (parts.size() != 5) return std::unexpected(MalformedKey(key));
  QueueKey k;
  if (!parse_u64(parts[3], k.Priority)) return std::unexpected(MalformedPriority(key));
  k.QueueName = std::string(parts[1]);
  k.State = std::string(parts[2]);
  k.TaskID = std::string(parts[4]);
  return k;
}

platform::Result<QueueKey> queueKeyFromQueueID(std::string_view queue_name, std::string_view id) {
  auto parts = split(id);
  if (parts.size() != 3) return std::unexpected(MalformedKey(id));
  QueueKey k;
  if (!parse_u64(parts[1], k.Priority)) return std::unexpected(MalformedPriority(id));
  k.QueueName = std::string(queue_name);
  k.State = std::string(parts[0]);
  k.TaskID = std::string(parts[2]);
  return k;
}

// The closing slash keeps queue "n1" from matching the keys of "n10".
std::string QueuePrefix(std::string_view name) { return "queue/" + std::string(name) + "/"; }

std::string StatePrefix(std::string_view name, std::string_view state) {
  return "queue/" + std::string(name) + "/" + std::string(state);
}

std::string SweepLockPrefix(std::string_view name) { return "sweeplocks/queue/" + std::string(name) + "/"; }

platform::Result<std::string> createJobID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto uuid = cent_common::CreateRequestID();
  if (!uuid) return std::unexpected(uuid.error());
  // The uuid tells apart two posts that read the same clock value.
  return std::to_string(ns) + "_" + *uuid;
}

bool ValidQueueName(std::string_view name) {
  if (name.empty() || name.size() > kMaxQueueNameBytes) return false;
  // Unsigned, since with a signed char the bytes from 0x80 up would be negative and fail the test
  // against 0x20, refusing UTF-8 names.
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace kovaqueue
