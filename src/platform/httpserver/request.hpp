// One HTTP request as a handler sees it: method, address, header, a body that is read on
// demand (streamed from the connection), the TLS state of the connection, and a per-request
// context of named values plus a way to tell that the client has gone.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/httpserver/header.hpp"
#include "platform/httpserver/url.hpp"

typedef struct x509_st X509;

namespace platform::httpserver {

KOVA_ERROR_KIND(kBodyTooLarge, "MaxBytesError");
KOVA_ERROR_KIND(kBodyReadError, "BodyReadError");

// The TLS state of a connection, set on requests that came over TLS.
struct TLSState {
  std::string version;       // "TLSv1.3", ...
  std::string cipher_suite;  // OpenSSL's name of the negotiated suite
  std::string server_name;   // SNI host name, "" when none was sent
  // Certificates the client presented, leaf first, as received (not necessarily verified).
  std::vector<std::shared_ptr<X509>> peer_certificates;
  // True when the TLS library verified the chain against the server's verify settings.
  bool peer_verified = false;
};

// Where the body bytes come from: the connection (server) or memory (tests, proxies).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes; 0 means the body has ended.
  virtual Result<size_t> Read(char* dst, size_t n) = 0;
  // Caps the number of body bytes that may be read; more fails with kBodyTooLarge.
  virtual void SetLimit(uint64_t limit) = 0;
};

// Tells whether the request's client has gone (or the server is stopping).
class DoneSource {
 public:
  virtual ~DoneSource() = default;
  // Waits up to `wait` for the client to go; returns true when it has gone.
  virtual bool Wait(std::chrono::milliseconds wait) = 0;
};

class Request {
 public:
  std::string method;        // "GET", ...
  std::string request_uri;   // the request target exactly as received
  URL url;                   // the parsed target
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::string host;          // Host header (or the absolute target's host)
  std::string remote_addr;   // "ip:port" of the client
  int64_t content_length = 0;  // -1 when unknown (chunked)
  std::shared_ptr<const TLSState> tls;  // null on plain connections

  // Body access. Reads fail with kBodyTooLarge past the limit.
  Result<size_t> ReadBody(char* dst, size_t n);
  // Reads the rest of the body.
  Result<std::string> ReadAll();
  // Limits the body that handlers may read (a route's limit, set before the first read).
  void SetBodyLimit(uint64_t limit);
  // Replaces the body source; an in-memory body for tests and internal requests.
  void SetBody(std::string body);
  void SetBodySource(std::shared_ptr<BodySource> src) { body_ = std::move(src); }

  // Per-request context: named values set by wrappers (the authenticated user, the matched
  // route) and read by later wrappers and handlers.
  void SetValue(std::string key, std::any value);
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Whether the client has gone (connection closed by the peer) or the server stops.
  bool Done() const;
  // Waits until the client goes or `wait` passes; returns Done().
  bool WaitDone(std::chrono::milliseconds wait) const;
  void SetDoneSource(std::shared_ptr<DoneSource> d) { done_ = std::move(d); }

 private:
  std::shared_ptr<BodySource> body_;
  std::shared_ptr<DoneSource> done_;
  std::vector<std::pair<std::string, std::any>> values_;
};

}  // namespace platform::httpserver
