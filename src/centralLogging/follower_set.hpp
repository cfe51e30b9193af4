// The follows that a log store's TailServiceLog starts, one task each: the store hands each
// follow a way to stop it (closing its reader's channel) and the work to run. Tasks whose
// follow has ended are joined and dropped at the next start, so a store that many readers
// tail over its life holds only the follows still running. Close stops every follow, joins
// every task and refuses later starts; the stores call it first in their destructors, before
// what the follows read from goes away.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/errors/error.hpp"

namespace centralLogging {

class FollowerSet {
 public:
  FollowerSet() = default;
  // Closes the set (see Close).
  ~FollowerSet();
  FollowerSet(const FollowerSet&) = delete;
  FollowerSet& operator=(const FollowerSet&) = delete;

  // Runs `follow` on a task of its own. `stop` is called (under the set's lock, once) if the
  // set closes while the follow runs; it must make `follow` return soon. Fails with "log store
  // is closing" once Close has begun.
  platform::Status Start(std::function<void()> stop, std::function<void()> follow);
  // Stops every running follow, joins every task; later starts fail. Idempotent.
  void Close();
  // The follows running now (started and not yet returned).
  int Active() const { return active.load(); }

 private:
  struct Follower {
    std::thread task;
    std::function<void()> stop;
    std::atomic<bool> done{false};
  };
  // Joins and drops the followers whose follow has returned; called with mu held.
  void reapLocked();

  std::mutex mu;
  std::list<Follower> followers;  // a list: each task refers to its own element
  bool closing = false;
  std::atomic<int> active{0};
};

}  // namespace centralLogging
