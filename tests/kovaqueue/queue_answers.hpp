// Reading the queue API's answers in the HTTP tests: a curl write callback that collects the
// body, and the task and id of a reserve's or a post's answer.
#pragma once

#include <string>
#include <utility>

#include "platform/json/json.hpp"

namespace kovaqueue::testing {

// A CURLOPT_WRITEFUNCTION that appends the body to the std::string given as its data.
inline size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// {"status":..,"body":{"task":..,"id":..}} -> task and id (both empty for another answer).
inline std::pair<std::string, std::string> TaskAndId(const std::string& answer) {
  platform::Any v;
  if (!platform::json::Unmarshal(answer, v) || !v.is<platform::Any::Object>()) return {};
  auto& o = v.as<platform::Any::Object>();
  auto b = o.find("body");
  if (b == o.end() || !b->second.is<platform::Any::Object>()) return {};
  auto& body = b->second.as<platform::Any::Object>();
  auto text = [&](const char* k) {
    auto it = body.find(k);
    return it != body.end() && it->second.is<std::string>() ? it->second.as<std::string>() : std::string();
  };
  return {text("task"), text("id")};
}

}  // namespace kovaqueue::testing
