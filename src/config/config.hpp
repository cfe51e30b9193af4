// The settings store: the process-wide, in-memory table of settings that parts of the
// controller read at run time and that may change while the process runs.
#pragma once

#include <any>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/gotime/gotime.hpp"

namespace config {

class Manager {
 public:
  // The value stored under the key; an empty std::any when the key was never set.
  std::any Get(std::string_view key) const;

  // The value in its default text form (text unchanged, numbers in decimal, booleans as
  // "true"/"false", durations as their text); empty when the key was never set.
  std::string GetString(std::string_view key) const;

  // Stores a copy of the value under the key, replacing any earlier value.
  template <class T>
  void Set(std::string key, T value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
      SetAny(std::move(key), std::any(std::string(value)));
    } else {
      SetAny(std::move(key), std::any(D(std::move(value))));
    }
  }

 private:
  void SetAny(std::string key, std::any value);
  mutable std::mutex mutex;
  std::map<std::string, std::any, std::less<>> values;
};

// The process-wide store, created on first use (once, whatever the number of callers).
Manager& GetConfigInstance();

}  // namespace config
