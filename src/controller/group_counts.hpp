// GroupCounts: the number of instances of each group that are not "Terminated", kept from a
// store watch of the instance records and one read of them at a revision the watch covers
// from, as the queue keeps its index of ready keys. A capacity check then costs the same whatever the
// number of instances in the fleet. Every controller keeps its own counts from the store, so
// they hold with several controllers on one store. Until the first read has been made, and
// from the loss of the watch until the records have been read again, no count is offered:
// callers then scan the records as before.
//
// One thread (started by Start, joined by Stop) reads the records and follows the watch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cent_common/records.hpp"
#include "platform/errors/error.hpp"

namespace platform::etcd {
class Client;
class Watcher;
}  // namespace platform::etcd

namespace controller {

class GroupCounts {
 public:
  using Decoder = std::function<platform::Status(std::string_view value, cent_common::Instance& out)>;
  // `prefix` is the instances' key prefix; `decode` reads one stored instance record.
  GroupCounts(std::shared_ptr<platform::etcd::Client> client, std::string prefix, Decoder decode);
  ~GroupCounts();

  void Start();
  void Stop();
  // Instances of the group that are not "Terminated"; nothing while the counts are not kept.
  std::optional<uint64_t> Count(const std::string& group);
  // The same, once the counts cover every instance written before the call: two progress
  // requests on the client's watch stream (see etcd::Client::WatchProgress), then a wait for
  // the watch to have applied the second answer; no read of the records, so the cost does not
  // grow with their number. Nothing when the counts are not kept or the stream does not
  // answer in time.
  std::optional<uint64_t> FreshCount(const std::string& group);
  // Ends the watch: the records are read again and a new watch follows them (tests; a lost
  // watch does the same by itself).
  void Restart();
  // The revision up to which the counts are known (0 while they are not kept).
  int64_t revision();

 private:
  void run();
  // One record's change under mu_: a write (decoded) or a deletion.
  void applyLocked(const std::string& key, const std::string* value);
  bool pause(int ms);

  std::shared_ptr<platform::etcd::Client> client_;
  const std::string prefix_;
  Decoder decode_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool live_ = false;
  int64_t revision_ = 0;
  std::shared_ptr<platform::etcd::Watcher> watcher_;
  std::map<std::string, std::string> groupOf_;  // counted instance key -> its group
  std::map<std::string, uint64_t> counts_;      // group -> counted instances
  std::thread thread_;
};

}  // namespace controller
