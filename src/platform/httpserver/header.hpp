// HTTP header fields as Go's net/http keeps them: keys in canonical form ("Content-Type"),
// each key with an ordered list of values, lookups case-insensitive.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::httpserver {

// Go's textproto.CanonicalMIMEHeaderKey: "content-type" -> "Content-Type". Keys with bytes
// that are not token characters are returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of key, "" when absent.
  std::string Get(std::string_view key) const;
  // All values of key in order.
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key by one value.
  void Set(std::string_view key, std::string_view value);
  // Adds a further value after the existing ones.
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);

  // Fields in insertion order (one entry per value; keys canonical).
  const std::vector<Field>& Fields() const { return fields_; }
  // Hands the fields over, leaving the header empty (for a writer done with it).
  std::vector<Field> TakeFields() { return std::move(fields_); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive comparison.
bool EqualFold(std::string_view a, std::string_view b);

// True when a comma-separated header value (such as "Connection: keep-alive, Upgrade")
// holds the token, case-insensitively.
bool HeaderHasToken(std::string_view value, std::string_view token);

}  // namespace platform::httpserver
