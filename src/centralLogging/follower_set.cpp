#include "centralLogging/follower_set.hpp"

namespace centralLogging {

FollowerSet::~FollowerSet() { Close(); }

void FollowerSet::reapLocked() {
  for (auto it = followers.begin(); it != followers.end();) {
    if (it->done.load()) {
      if (it->task.joinable()) it->task.join();
      it = followers.erase(it);
    } else {
      ++it;
    }
  }
}

platform::Status FollowerSet::Start(std::function<void()> stop, std::function<void()> follow) {
  std::lock_guard lk(mu);
  if (closing) return platform::fail("log store is closing");
  reapLocked();
  auto& f = followers.emplace_back();
  f.stop = std::move(stop);
  ++active;
  f.task = std::thread([this, &f, follow = std::move(follow)] {
    follow();
    // Marked done before it stops counting: a start that sees the count drop reaps it.
    f.done = true;
    --active;
  });
  return platform::ok();
}

void FollowerSet::Close() {
  std::list<Follower> ending;
  {
    std::lock_guard lk(mu);
    closing = true;
    for (auto& f : followers)
      if (!f.done.load()) f.stop();
    // The elements move to `ending` unchanged (a splice keeps them where they are), so the
    // tasks' references stay valid; they are joined outside the lock.
    ending.splice(ending.end(), followers);
  }
  for (auto& f : ending)
    if (f.task.joinable()) f.task.join();
}

}  // namespace centralLogging
