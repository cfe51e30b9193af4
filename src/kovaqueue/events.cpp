/*
 * Keeps named events whose listeners are plain callbacks and runs them on demand. DBEvents looks
 * the event up under its own lock, lets that lock go, and then works on the shared Event, which
 * guards its listeners with a second lock.
 */
#include "kovaqueue/events.hpp"

#include <vector>

namespace kovaqueue {

void Event::Register(const std::string& id, std::function<void()> action) {
  std::lock_guard lk(lock_);
  Listeners[id] = std::move(action);
}

void Event::UnRegister(const std::string& id) {
  std::lock_guard lk(lock_);
  Listeners.erase(id);
}

void Event::Fire() {
  // Actions run from a copy, so one may call Register or UnRegister on this event without
  // deadlock; an action removed after the copy still runs in this firing.
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lk(lock_);
    actions.reserve(Listeners.size());
    for (auto& [id, a] : Listeners) actions.push_back(a);
  }
  for (auto& a : actions) a();
}

size_t Event::size() const {
  std::lock_guard lk(lock_);
  return Listeners.size();
}

void DBEvents::NewEvent(const std::string& name) {
  std::lock_guard lk(lock_);
  events_[name] = std::make_shared<Event>(name);
}

std::shared_ptr<Event> DBEvents::find(const std::string& name) const {
  std::lock_guard lk(lock_);
  auto it = events_.find(name);
  return it == events_.end() ? nullptr : it->second;
}

platform::Status DBEvents::Register(const std::string& name, const std::string& id, std::function<void()> action) {
  auto e = find(name);
  if (!e) return platform::fail("Could not register");
  e->Register(id, std::move(action));
  return {};
}

void DBEvents::UnRegister(const std::string& name, const std::string& id) {
  if (auto e = find(name)) e->UnRegister(id);
}

void DBEvents::Fire(const std::string& name) {
  if (auto e = find(name)) e->Fire();
}

size_t DBEvents::Listeners(const std::string& name) const {
  auto e = find(name);
  return e ? e->size() : 0;
}

}  // namespace kovaqueue
