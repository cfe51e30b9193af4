// A value that every request reads and that changes rarely (the installed authentication
// services, the registered permissions). Each thread keeps a copy of its own and compares one
// counter that only writers change, so readers on many cores write no shared memory: a shared
// lock, or a copy of a shared_ptr, writes one cache line from every core at every read, and
// the cores then queue for that line.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace platform::readmostly {

template <class T>
class ReadMostly {
 public:
  ReadMostly() = default;
  explicit ReadMostly(T v) : value_(std::move(v)) {}
  ReadMostly(const ReadMostly&) = delete;
  ReadMostly& operator=(const ReadMostly&) = delete;

  // Replaces the value; every thread reads the new one from its next Read on.
  void Set(T v) {
    Update([&](T& cur) { cur = std::move(v); });
  }
  // Changes the value in place under the writers' lock (read, modify, write in one step).
  template <class F>
  void Update(F&& change) {
    std::lock_guard lk(mu_);
    change(value_);
    version_.fetch_add(1, std::memory_order_release);
  }
  // A copy of the current value, taken under the writers' lock.
  T Get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  // The current value, as this thread's copy: refreshed (under the writers' lock) only when a
  // writer changed it since this thread last read it. The reference stays valid until this
  // thread reads any ReadMostly of the same type again, so a caller that may read again while
  // using it (a callback that reads) copies what it uses first.
  const T& Read() const {
    thread_local Slot slot;
    const uint64_t v = version_.load(std::memory_order_acquire);
    if (slot.owner != id_ || slot.version != v) {
      std::lock_guard lk(mu_);
      slot.value = value_;
      slot.version = version_.load(std::memory_order_relaxed);
      slot.owner = id_;
    }
    return slot.value;
  }

 private:
  struct Slot {
    uint64_t owner = 0;  // the id of the cell whose value this is (0: none yet)
    uint64_t version = 0;
    T value{};
  };
  // Cells are told apart by an id that is never reused (an address may be, by a later cell).
  static uint64_t nextId() {
    static std::atomic<uint64_t> n{0};
    return n.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  const uint64_t id_ = nextId();
  mutable std::mutex mu_;
  T value_{};
  std::atomic<uint64_t> version_{0};
};

}  // namespace platform::readmostly
