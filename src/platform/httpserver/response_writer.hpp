// The answer side of a request, with net/http's semantics: the header is mutable until the
// status is written; the first Write sends an implicit 200; Flush pushes what was written so
// far to the client (chunked when the length is not known); the server fills in Date,
// Content-Length (small answers) and Content-Type (sniffed) as Go's server does.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"
#include "platform/httpserver/header.hpp"
#include "platform/httpserver/request.hpp"

namespace platform::httpserver {

KOVA_ERROR_KIND(kWriteError, "WriteError");
KOVA_ERROR_KIND(kPushNotSupported, "PushNotSupported");

class DeferredAnswer;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header; changes after WriteHeader (or the first Write) have no effect.
  virtual Header& header() = 0;
  // Sends the status line and the header. Later calls are ignored.
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes, calling WriteHeader(200) first when needed. Fails once the client
  // has gone, or when the status or method allows no body.
  virtual Result<size_t> Write(std::string_view data) = 0;
  // Sends buffered bytes to the client now.
  virtual void Flush() = 0;
  // Writes n bytes of the open file fd from offset as body bytes, as Write would (the file's
  // own position is left alone). On a plain HTTP/1.1 connection whose answer declared its
  // Content-Length, the kernel copies them from the file to the socket (sendfile); elsewhere
  // (TLS, HTTP/2, chunked answers) they are read and written. Returns the bytes written;
  // fails as Write does, or when the file ends before n bytes.
  virtual Result<int64_t> WriteFile(int fd, int64_t offset, int64_t n);
  // The status written so far, 0 before WriteHeader.
  virtual int status() const = 0;

  // Lets the handler return before its answer exists: the answer is then written through the
  // returned DeferredAnswer, later and from any thread, and the connection waits for it
  // without holding a thread. The header set so far goes along. Returns null when this writer
  // cannot defer (the status was already written, or the writer answers in place, as the
  // recorder does); the handler then answers as usual. Read the request body before deferring:
  // the request ends when the handler returns.
  virtual std::shared_ptr<DeferredAnswer> Defer() { return nullptr; }
  // True once Defer() handed the answer over: this writer then ignores what is written to it,
  // and a wrapper that runs after the handler finds no status here (status() is 0).
  virtual bool Deferred() const { return false; }

  // Promises the client a GET of `target` (an absolute path, optionally with a query) and
  // serves it through the server's handler as if the client had asked, so the client has it
  // before it asks. Only an HTTP/2 connection whose client accepts pushes can: elsewhere it
  // fails with kPushNotSupported. Call it before writing the answer.
  virtual Status Push(std::string_view target);
};

// The answer of a request whose handler deferred it. Whoever holds it writes the answer into
// Writer() (buffered: it leaves on Finish, with a Content-Length) and calls Finish once.
// Dropping the last reference without Finish answers 500 (what was written is discarded), so
// a lost owner never leaves the client waiting nor sends half an answer as a success.
class DeferredAnswer {
 public:
  virtual ~DeferredAnswer() = default;
  // Where the answer is written; one thread at a time, and not after Finish.
  virtual ResponseWriter& Writer() = 0;
  // Sends the answer and hands the connection back (the next keep-alive request is read as
  // usual). `sent`, when given, runs once: true when the answer went out, false when it could
  // not (the client had gone, the server stopped); it may run on an I/O thread or on the
  // caller's, and must not block. Later calls are ignored.
  virtual void Finish(std::function<void(bool sent)> sent = {}) = 0;
  // Runs fn once if the client goes (closes its side, or the connection fails) or the server
  // stops before the answer went out; at once when that already happened, never after Finish.
  // It runs on an I/O thread and must not block (hand work to a pool). A later call replaces
  // an earlier fn.
  virtual void OnClientGone(std::function<void()> fn) = 0;
  // Whether the client has gone (as OnClientGone would report).
  virtual bool ClientGone() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// A wrapper: takes a handler and returns the handler that runs around it.
using Middleware = std::function<Handler(Handler)>;

// Thrown by a handler to abort the answer: the server closes the connection without a
// status or log line (Go's http.ErrAbortHandler).
struct AbortHandler : std::exception {
  const char* what() const noexcept override { return "net/http: abort Handler"; }
};

// Go's http.StatusText ("" for unknown codes).
std::string_view StatusText(int code);
// Whether a status allows a body (not 1xx, 204, 304).
bool BodyAllowedForStatus(int code);

// Go's http.Error: plain-text reply with the text and a line feed.
void Error(ResponseWriter& w, std::string_view text, int code);
// "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Go's http.Redirect: Location (resolved against the request path when relative), the status,
// and for GET and HEAD a short HTML body.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

// Go's http.DetectContentType over the first 512 bytes.
std::string DetectContentType(std::string_view data);

// The current time in the form of the Date header ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HTTPDate(int64_t unix_seconds);
std::string HTTPDateNow();
// Parses the three date forms of HTTP; false when the text is none of them.
bool ParseHTTPDate(std::string_view text, int64_t* unix_seconds);

}  // namespace platform::httpserver
