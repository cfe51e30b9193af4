/*
 * Keeps settings of mixed types in one map behind a mutex. Set wraps a value in std::any, and
 * SetAny stores it under the lock; Get hands back a copy and GetString renders the value as text
 * while the lock is held. Callers share the instance from GetConfigInstance.
 */
#include "config/config.hpp"

#include <cstdint>

#include "platform/gofmt/gofmt.hpp"

namespace config {

namespace {

// Go's %v of the stored value for the kinds the settings hold; other kinds have no text form.
std::string Text(const std::any& v) {
  if (!v.has_value()) return "";
  // any_cast matches the exact stored type and does not convert, which is why each integer type
  // needs its own test.
  if (auto* s = std::any_cast<std::string>(&v)) return *s;
  if (auto* b = std::any_cast<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::any_cast<int>(&v)) return std::to_string(*i);
  if (auto* i = std::any_cast<long>(&v)) return std::to_string(*i);
  if (auto* i = std::any_cast<long long>(&v)) return std::to_string(*i);
  if (auto* i = std::any_cast<unsigned>(&v)) return std::to_string(*i);
  if (auto* i = std::any_cast<unsigned long>(&v)) return std::to_string(*i);
  if (auto* i = std::any_cast<unsigned long long>(&v)) return std::to_string(*i);
  if (auto* d = std::any_cast<double>(&v)) return platform::Sprintf("%v", *d);
  if (auto* f = std::any_cast<float>(&v)) return platform::Sprintf("%v", *f);
  if (auto* d = std::any_cast<platform::Duration>(&v)) return d->String();
  return "";
}

}  // namespace

std::any Manager::Get(std::string_view key) const {
  std::lock_guard<std::mutex> lk(mutex);
  auto it = values.find(key);
  // Returns a copy, so the caller can use it after the lock is released.
  return it == values.end() ? std::any() : it->second;
}

std::string Manager::GetString(std::string_view key) const {
  std::lock_guard<std::mutex> lk(mutex);
  auto it = values.find(key);
  return it == values.end() ? std::string() : Text(it->second);
}

void Manager::SetAny(std::string key, std::any value) {
  std::lock_guard<std::mutex> lk(mutex);
  // A new value may have a different type from the one it replaces.
  values.insert_or_assign(std::move(key), std::move(value));
}

Manager& GetConfigInstance() {
  static Manager m;  // initialised once, thread-safe
  return m;
}

}  // namespace config
