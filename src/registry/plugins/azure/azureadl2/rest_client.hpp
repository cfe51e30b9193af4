// The REST client of the Data Lake service: builds the HTTPS request of one operation (the
// account's endpoint, the escaped path, the query, the headers and the body), has each
// attempt authorized by the authorizer hook, sends it on libcurl and applies the retry rule:
// up to 4 attempts; an attempt is tried again when no reply came (transport failure, or a
// failed hook other than a failed token request) or the status is 408, 429, 500, 502, 503 or
// 504; the wait before a retry is the reply's positive "Retry-After" (seconds or an HTTP
// date), else 30 s doubled for each further retry. Waits go through an injectable clock.
//
// Whole reply bodies are read into memory: every caller asks for a bounded range or a small
// listing. One client is used by many tasks at once; each request takes an idle libcurl
// handle from a pool (so its connection is reused) and returns it afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/httpclient/httpclient.hpp"

namespace registry::plugins::azure::azureadl2 {

// A request that the service answered with a status that is not a success of the operation,
// or that could not be sent at all.
KOVA_ERROR_KIND(kRestError, "azureadl2.RestError");
// The bearer token could not be obtained: such an attempt is not retried.
KOVA_ERROR_KIND(kTokenError, "azureadl2.TokenError");

// Time as the retry rule sees it; tests replace it so that waits take no time.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::now(); }
  virtual void Sleep(std::chrono::milliseconds d);
};

// Where the service is and how it is reached. The defaults are the public cloud's.
struct ServiceSettings {
  std::string DfsSuffix = "dfs.core.windows.net";             // account host = account + "." + suffix
  std::string LoginEndpoint = "https://login.microsoftonline.com";  // default token service
  // libcurl connect-to entries ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"): the request keeps
  // its host name (TLS name check, Host header, signature) but the connection goes there.
  std::vector<std::string> ConnectTo;
  std::string CAFile;  // trusted roots in PEM; empty: the system's
  std::shared_ptr<RetryClock> Clock;  // none: the real clock
};
// The settings of clients built without explicit ones (the store loader's). Process-wide.
void SetDefaultServiceSettings(ServiceSettings s);
ServiceSettings DefaultServiceSettings();

using Header = platform::httpclient::Header;

// The request as it is sent: what the authorizer signs and may change.
struct PreparedRequest {
  std::string Method;
  std::string URL;    // https://host/escaped-path?query
  std::string Host;   // account host
  std::string Path;   // escaped path as sent
  std::string RawQuery;
  Header Headers;     // "Content-Length" is set by the signing step; the sender honours it
  std::string Body;
  bool HasBody = false;
  bool Identity = false;  // transfer encoding identity (never chunked)
};

// The authorization hook: given the prepared request of one attempt, returns it ready to send.
using Authorizer = std::function<platform::Result<PreparedRequest>(PreparedRequest)>;

struct Reply {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  Header Headers;
  std::string Body;
};

// The outcome of one operation: the reply when one was received, and the error when the
// operation failed (a failure status, or no reply at all).
struct CallResult {
  std::optional<Reply> reply;
  std::optional<platform::Error> error;
  bool ok() const { return !error; }
  int status() const { return reply ? reply->StatusCode : 0; }
};

// One operation to send: the path below the endpoint, already escaped; query parameters
// decoded (they are encoded here); headers; and the body when there is one.
struct RestRequest {
  std::string Operation;  // names the operation in error texts ("PathClient#Read")
  std::string Method;
  std::string Path;
  std::vector<std::pair<std::string, std::string>> Query;
  Header Headers;
  std::optional<std::string> Body;
  std::vector<int> Success;  // statuses that count as success
};

class RestClient {
 public:
  RestClient(std::string account, Authorizer authorizer, ServiceSettings settings);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  CallResult Send(const RestRequest& req);
  const std::string& Account() const { return account_; }
  const ServiceSettings& Settings() const { return settings_; }

 private:
  struct Pool;
  std::optional<Reply> attempt(const PreparedRequest& p, std::string& err);
  std::string account_;
  Authorizer authorizer_;
  ServiceSettings settings_;
  std::unique_ptr<Pool> pool_;
};

// POSTs a form to an HTTPS URL with the settings' connect-to and trust (the token request).
platform::Result<Reply> PostForm(const std::string& url, const std::string& body, const ServiceSettings& settings);

// Query-component escaping as Go's url.QueryEscape does it ("/" as "%2F", space as "+").
std::string QueryEscape(std::string_view s);
// Query-component escaping with a space as "%20": how a file-system name or path is sent.
std::string PathEscape(std::string_view s);
// The current time (or t) in the HTTP date form: "Thu, 17 Dec 2026 21:00:00 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);
// Parses an HTTP date in the RFC 1123 form.
platform::Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);

}  // namespace registry::plugins::azure::azureadl2
