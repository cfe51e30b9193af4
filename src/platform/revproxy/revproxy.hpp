// HTTP reverse proxy to one upstream base address, on libcurl, for handlers of our HTTP server.
//
// Model: Serve runs on the handler's own task and holds it for as long as the exchange lasts
// (a followed log stream holds it until the client or the upstream closes). It drives one
// libcurl transfer from that task: the request body is read from the client as libcurl sends
// it, and the answer body is written to the client as it arrives, so memory stays bounded
// (libcurl's buffers plus the server's) whatever the size of either body; a slow reader slows
// the upstream through TCP instead of being buffered for. What has arrived is flushed to the
// client every flush_interval. The client going (closed connection, stopping server) is
// noticed within a few tens of milliseconds even while the upstream sends nothing, and ends
// the upstream transfer at once: its connection is closed, nothing is left running.
//
// The caller chooses what is reachable: Serve takes the remaining path in decoded form
// ("/files/a b"), which the caller has already cut from its route and checked, refuses "."
// and ".." elements and control characters itself, and escapes the path element by element,
// so no byte of it can add elements, a query or a fragment to the upstream address. The
// outgoing address is the base's path and that path joined with exactly one slash, with the
// base's query followed by the client's query.
//
// Headers: the client's header goes upstream minus the hop-by-hop fields (and those its
// Connection field names); "X-Forwarded-For" gains the client's address; request_header may
// rewrite the result (for instance drop "Authorization"). The upstream's status and header,
// minus hop-by-hop fields, are added after what the handler already set on the answer's
// header (so a "Content-Type" set before Serve stays first); response_header sees them first.
//
// Failures: an upstream that cannot be reached, or that fails before its header arrived,
// answers 502 with an empty body. One that fails after the header went out aborts the answer
// (the connection is closed), so a truncated body is never passed off as complete.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"
#include "platform/httpserver/response_writer.hpp"
#include "platform/tls/tls.hpp"

namespace platform::revproxy {

struct Options {
  // Upstream base address, "http://host:port[/path][?query]" (https too).
  std::string base;
  // What has arrived is written to the client at the latest this long after it arrived. Zero
  // or less: after every piece, at once.
  std::chrono::milliseconds flush_interval{100};
  // Time allowed to connect to the upstream (Go's default transport dials for up to 30 s).
  std::chrono::milliseconds connect_timeout{30000};
  // Called with the header that goes upstream (hop-by-hop fields already dropped,
  // "X-Forwarded-For" already set); may change it. The "Host" field is not in it: the
  // upstream sees the client's Host.
  std::function<void(httpserver::Header&)> request_header;
  // Called with the upstream's status and header (hop-by-hop fields dropped) before they are
  // added to the answer; may change the header.
  std::function<void(int status, httpserver::Header&)> response_header;
  // Where failures are reported ("http: proxy error: ..."); the platform does not log by itself.
  std::function<void(std::string_view)> error_log;
  // TLS settings for an https base.
  tls::ClientConfig tls;
};

class ReverseProxy {
 public:
  // Fails when the base address is not an absolute http or https URL.
  static Result<std::shared_ptr<ReverseProxy>> New(Options opts);
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Forwards r to the base address joined with `path` (decoded form, see above) and copies
  // the answer to w. A path with a "." or ".." element or a control character is answered
  // 400 with an empty body and not forwarded.
  void Serve(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view path) const;

  const Options& options() const;

  struct Impl;  // internal

 private:
  explicit ReverseProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a decoded path may be forwarded: no "." or ".." element, no control character.
Status CheckPath(std::string_view path);
// The decoded path escaped element by element (each element as URL.EscapedPath escapes a
// path), the slashes kept: "/files/a b/c?d#e" -> "/files/a%20b/c%3Fd%23e".
std::string EscapePathElements(std::string_view path);
// a and b joined with exactly one slash between them (Go's singleJoiningSlash).
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace platform::revproxy
