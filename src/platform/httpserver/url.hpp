// Request addresses as Go's net/url splits them: the decoded path, the raw path when the
// client's encoding differs from the default one, the raw query and its decoded values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"

namespace platform::httpserver {

KOVA_ERROR_KIND(kURLError, "url.Error");

// Query parameters: each key with its values in order (Go's url.Values).
class Values {
 public:
  std::string Get(std::string_view key) const;  // first value or ""
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }
  void Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }
  const std::map<std::string, std::vector<std::string>>& map() const { return m_; }
  // Keys sorted, "k=v&k2=v2" with query escaping (Go's Values.Encode).
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

struct URL {
  std::string Scheme;    // "" for origin-form request targets
  std::string Host;      // "" unless the target was absolute
  std::string Path;      // decoded
  std::string RawPath;   // the client's encoding, only when it differs from EscapedPath's default
  std::string RawQuery;  // without '?'
  std::string Fragment;

  // The path in escaped form: RawPath when it is a valid encoding of Path, else Path escaped.
  std::string EscapedPath() const;
  // Scheme://Host + EscapedPath + "?" + RawQuery (parts present only when set).
  std::string String() const;
  // RawQuery parsed; malformed pairs are skipped.
  Values Query() const;
  // EscapedPath + "?" + RawQuery, "/" for an empty path.
  std::string RequestURI() const;
};

// Parses a request target: "/path?query", an absolute "http://host/path", or "*".
Result<URL> ParseRequestURI(std::string_view target);

// Percent-decoding of a path ("+" stays "+"); fails on malformed escapes.
Result<std::string> PathUnescape(std::string_view s);
// Percent-decoding of a query part ("+" becomes a blank).
Result<std::string> QueryUnescape(std::string_view s);
// Go's url.PathEscape and the path form used by URL.EscapedPath.
std::string EscapePath(std::string_view s);
std::string QueryEscape(std::string_view s);
Values ParseQuery(std::string_view raw);

}  // namespace platform::httpserver
