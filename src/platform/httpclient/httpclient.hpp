// An HTTP client on libcurl with Go's net/http client behaviour where callers can see it:
// connections are kept and reused per host (at most MaxIdleConnsPerHost idle ones), one time
// limit covers a whole request including its answer body, redirects are followed (at most
// 10), gzip answers are decoded transparently, and TLS is set up from tls::ClientConfig.
// Proxies are never used, whatever the environment says.
//
// A Client may be used by several tasks at once; each request runs on the caller's task.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/tls/tls.hpp"

namespace platform::httpclient {

// The request could not be completed within its time limit.
KOVA_ERROR_KIND(kTimeoutError, "TimeoutError");

// Header fields; names compare without regard to case, order is kept.
class Header {
 public:
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every earlier value
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  Header Headers;
  std::string Body;  // sent whole, with its Content-Length
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  Header Headers;
  std::string Body;  // the whole answer body; nothing is left to drain or close
};

struct TransportOptions {
  Duration DialTimeout{};          // 0: none
  Duration TLSHandshakeTimeout{};  // 0: none
  int MaxIdleConnsPerHost = 0;     // 0: 2, as Go's default
  tls::ClientConfig TLS;
};

class Client {
 public:
  // requestTimeout 0 means no limit (callers choose their default).
  Client(TransportOptions transport, Duration requestTimeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> Do(const Request& req);
  Result<Response> Get(const std::string& url);
  Result<Response> Post(const std::string& url, const std::string& contentType, std::string body);

  // Number of idle connections kept for a base address ("http://host:port"), for tests.
  size_t IdleHandles(const std::string& origin) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parts of an absolute URL, as net/url sees them. Host is without brackets; Port is empty
// when the URL names none; RawQuery is without '?'.
struct URLParts {
  std::string Scheme, Host, Port, Path, RawQuery;
};
Result<URLParts> ParseURL(const std::string& url);

// The origin of a URL with the scheme's default port filled in, lower case:
// "https://example.com:443". Absent for URLs that cannot be parsed.
std::optional<std::string> Origin(const std::string& url);

}  // namespace platform::httpclient
