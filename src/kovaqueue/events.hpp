// Named wake-up events of one queue. A waiting reserve or query registers an action under its
// listener id; the queue's store watcher fires the event on every write under the ready range,
// and every registered action runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/errors/error.hpp"

namespace kovaqueue {

class Event {
 public:
  explicit Event(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  void Register(const std::string& id, std::function<void()> action);
  void UnRegister(const std::string& id);
  // Runs every registered action outside the lock. Actions must not block: they only hand a
  // continuation to the work pool, so firing costs no task per listener.
  void Fire();
  size_t size() const;

 private:
  std::string name_;
  mutable std::mutex lock_;
  std::map<std::string, std::function<void()>> Listeners;
};

class DBEvents {
 public:
  void NewEvent(const std::string& name);
  // "Could not register" when no event has that name yet.
  platform::Status Register(const std::string& name, const std::string& id, std::function<void()> action);
  void UnRegister(const std::string& name, const std::string& id);
  void Fire(const std::string& name);
  size_t Listeners(const std::string& name) const;

 private:
  std::shared_ptr<Event> find(const std::string& name) const;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<Event>> events_;
};

}  // namespace kovaqueue
