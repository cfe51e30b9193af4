/*
 * Calls the registry's HTTP routes and turns replies into records. Each operation builds a URL,
 * passes it to send with the chosen Authorization value, decodes the first JSON value of the body
 * into an envelope, and accepts the result only if the envelope's Status is "OK". The HTTP client
 * is shared by the process, and so is the remembered API version, which picks the route for
 * listing templates. The two sit behind separate mutexes, and neither lock is held while a request
 * runs.
 */
#include "registry_client/registry_client.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include "eventLog/eventLog.hpp"
#include "http_clients/http_clients.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/httpserver/url.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"

namespace registry_client {

using platform::Error;
using platform::Result;
using platform::httpclient::Request;
using platform::httpclient::Response;

namespace {

// ---- the shared client ---------------------------------------------------------------------

std::mutex clientMu;
// Guarded by clientMu; callers get their own shared_ptr, so the client stays alive during a
// request.
std::shared_ptr<http_clients::KovaHttpClient> sharedClient;

// The process's registry client; null while none can be made (asked again on the next call).
std::shared_ptr<http_clients::KovaHttpClient> registryClient() {
  std::lock_guard lock(clientMu);
  if (!sharedClient) sharedClient = http_clients::GetRegistryClient();
  return sharedClient;
}

// ---- the remembered API version ------------------------------------------------------------

std::mutex versionMu;
// This flag, lastApiVerCheck and clockFn are guarded by versionMu. Once true the flag stays true
// until ResetApiVersionStateForTesting.
bool isApiV2 = false;
// Unix seconds of the last answered check; with 0 the first listing asks, as the current time is
// far beyond 300.
int64_t lastApiVerCheck = 0;
std::function<int64_t()> clockFn;

// Copies the clock under the lock and calls it after release, so a test clock may itself use
// functions that lock versionMu. Callers must not hold versionMu either.
int64_t nowUnix() {
  std::function<int64_t()> fn;
  {
    std::lock_guard lock(versionMu);
    fn = clockFn;
  }
  if (fn) return fn();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- one exchange --------------------------------------------------------------------------

enum class Failure { kNone, kBuild, kTransport };

// error has meaning only when failure is not kNone, and response only when it is kNone.
struct Exchange {
  Failure failure = Failure::kNone;
  Error error;
  Response response;
};

// The first non-empty Authorization value of each header set, the last set winning.
std::string authorizationOf(std::initializer_list<const Header*> headers) {
  // Sets "Bearer a", none, "Bearer b" give "Bearer b"; a null set or one without a value leaves
  // the earlier choice in place. With no value at all the result is empty and send adds no header.
  std::string auth;
  for (const Header* h : headers) {
    if (!h) continue;
    std::string v = h->Get("Authorization");
    if (!v.empty()) auth = std::move(v);
  }
  return auth;
}

// Builds and sends one request without a body.
Exchange send(const std::string& method, const std::string& url, const std::string& authorization) {
  Exchange ex;
  // The URL is checked before a client is asked for, so a bad address is reported as kBuild even
  // when no client can be made. A URL that parses but has no host gets an error text of its own.
  if (auto parsed = platform::httpclient::ParseURL(url); !parsed || parsed->Host.empty()) {
    ex.failure = Failure::kBuild;
    ex.error = parsed ? Error(platform::Sprintf("parse %q: missing host", url)) : parsed.error();
    return ex;
  }
  Request req;
  req.Method = method;
  req.URL = url;
  if (!authorization.empty()) req.Headers.Set("Authorization", authorization);
  auto client = registryClient();
  if (!client) {
    ex.failure = Failure::kTransport;
    ex.error = Error("no registry HTTP client: the client settings are not set");
    return ex;
  }
  auto resp = client->Do(std::move(req));
  if (!resp) {
    ex.failure = Failure::kTransport;
    ex.error = resp.error();
    return ex;
  }
  // The HTTP status code is not examined: a reply with an error code also counts as a completed
  // exchange, and the envelope's Status decides.
  ex.response = std::move(*resp);
  return ex;
}

// The first JSON value of a body: a reply is read as one value, and what follows it is not
// looked at. A body whose first value does not end is returned whole, for the decoder to
// report.
std::string_view firstValue(std::string_view s) {
  // The result is a view into the caller's body and lives no longer than it. For example, the body
  // {"a":"}"} followed by more text yields {"a":"}"}: the brace inside the string is not counted.
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < s.size() && space(s[i])) ++i;
  size_t start = i;
  // An empty or blank body goes back whole, so that the decoder reports it.
  if (i >= s.size()) return s;
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    bool inString = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (inString) {
        // Skips the escaped character, so that \" does not end the string.
        if (c == '\\') ++i;
        else if (c == '"') inString = false;
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        // Both bracket kinds share one depth, so [1} is cut as if it were closed; telling that it
        // is malformed is left to the decoder.
        return s.substr(start, i + 1 - start);
      }
    }
    return s;
  }
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return s.substr(start, i + 1 - start);
    }
    return s;
  }
  while (i < s.size() && !space(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"') ++i;
  // A bare word or number ends at white space, an opening bracket or a quote: "null {}" gives
  // null. A comma does not end it, so "1,2" reaches the decoder whole.
  return s.substr(start, i - start);
}

// Decodes a reply into its envelope; the error is the decoder's.
template <class T>
platform::Status decode(const Response& resp, RegistryResponse<T>& env) {
  return platform::json::Unmarshal(firstValue(resp.Body), env);
}

std::string vmURL(const std::string& address, const std::string& templateId) {
  // Escaping keeps an id such as "a&b" from being read as two query parameters.
  return address + "/registry/vm?id=" + platform::httpserver::QueryEscape(templateId);
}

}  // namespace

// ---- operations ----------------------------------------------------------------------------

std::optional<RegistryStatusResponse> GetRegistryStatus(const std::string& address, const Header* header) {
  auto ex = send("GET", address + "/registry/status", authorizationOf({header}));
  if (ex.failure == Failure::kBuild) sevlog::Error(ex.error);
  // A transport failure returns nothing without a log line here, unlike in the other operations.
  if (ex.failure != Failure::kNone) return std::nullopt;
  RegistryResponse<RegistryStatusResponse> env;
  (void)decode(ex.response, env);  // the status decides, whatever else failed to decode
  // A body that could not be decoded far enough to set Status leaves it empty, which ends here as
  // well.
  if (env.Status != "OK") {
    sevlog::Errorf("GetRegistryStatus: got response %s", env.Status);
    return std::nullopt;
  }
  return std::move(env.Body);
}

std::optional<VM> GetRegistryVm(const std::string& address, const std::string& templateId,
                                std::initializer_list<const Header*> headers) {
  // When several header sets carry an Authorization value, the last one is sent.
  auto ex = send("GET", vmURL(address, templateId), authorizationOf(headers));
  if (ex.failure == Failure::kBuild) sevlog::Error(ex.error);
  if (ex.failure == Failure::kTransport) sevlog::Errorf("GetRegistryVm %s returned with error %s", templateId, ex.error);
  if (ex.failure != Failure::kNone) return std::nullopt;
  RegistryResponse<VM> env;
  (void)decode(ex.response, env);
  if (env.Status != "OK") {
    sevlog::Errorf("GetRegistryVm %s got response %s", templateId, env.Status);
    return std::nullopt;
  }
  sevlog::V(2).Infof("GetRegistryVm: id %s name %s", env.Body.Id, env.Body.Name);
  return std::move(env.Body);
}

std::optional<std::vector<cent_common::VMListItem>> GetRegistryVmList(const std::string& address,
                                                                      const Header* header) {
  // The version check may itself send a request first. If that fails, isRegistryV2 returns false
  // and the older route below is used for this call.
  if (isRegistryV2(address, header)) return GetRegistryVmListV2(address, header);
  std::string url = address + "/registry/vm";
  auto ex = send("GET", url, authorizationOf({header}));
  if (ex.failure == Failure::kBuild) sevlog::Error(ex.error);
  if (ex.failure == Failure::kTransport) sevlog::Errorf("GetRegistryVmList %s returned with error %s", url, ex.error);
  if (ex.failure != Failure::kNone) return std::nullopt;
  RegistryResponse<FirstFormList> env;
  // Here a decoding failure ends the call, so a partly read list is never returned.
  if (!decode(ex.response, env)) {
    sevlog::Errorf("GetRegistryVmList: Failed to decode registry response %s", ex.response.Body);
    return std::nullopt;
  }
  if (env.Status != "OK") {
    sevlog::Errorf("GetRegistryVmList: got response %s", env.Status);
    return std::nullopt;
  }
  std::vector<cent_common::VMListItem> out;
  out.reserve(env.Body.size());
  for (const auto& element : env.Body) {
    cent_common::VMListItem item;
    // One member per element; of several, the first in name order.
    if (!element.empty()) {
      // This form carries just id and name, so the item's other fields keep their defaults. An
      // empty element still adds an item, so the result has as many entries as the reply.
      item.Id = element.begin()->first;
      item.Name = element.begin()->second;
    }
    out.push_back(std::move(item));
  }
  sevlog::V(2).Infof("GetRegistryVmList: got %d entries", out.size());
  return out;
}

std::optional<std::vector<cent_common::VMListItem>> GetRegistryVmListV2(const std::string& address,
                                                                        const Header* header) {
  std::string url = address + "/registry/v2/vm";
  auto ex = send("GET", url, authorizationOf({header}));
  if (ex.failure == Failure::kBuild) sevlog::Error(ex.error);
  if (ex.failure == Failure::kTransport) sevlog::Errorf("GetRegistryVmListV2 %s returned with error %s", url, ex.error);
  if (ex.failure != Failure::kNone) return std::nullopt;
  RegistryResponse<SecondFormList> env;
  if (!decode(ex.response, env)) {
    sevlog::Errorf("GetRegistryVmListV2: Failed to decode registry response %s", ex.response.Body);
    return std::nullopt;
  }
  if (env.Status != "OK") {
    sevlog::Errorf("GetRegistryVmListV2: got response %s", env.Status);
    return std::nullopt;
  }
  sevlog::V(2).Infof("GetRegistryVmListV2: got %d entries", env.Body ? env.Body->size() : 0);
  // The body is itself optional: an "OK" reply with a null list returns nullopt, which the caller
  // cannot tell from a failure, while an empty list returns an empty vector.
  return std::move(env.Body);
}

// Three outcomes: an error when there was no reply or it could not be decoded, false when the
// registry answered with a status other than "OK", and true when it confirmed the deletion.
Result<bool> DeleteRegistryVm(const std::string& address, const std::string& templateId, const Header* header) {
  std::string url = vmURL(address, templateId);
  auto ex = send("DELETE", url, authorizationOf({header}));
  if (ex.failure != Failure::kNone) {
    sevlog::Errorf("DeleteRegistryVm %s returned with error %s", url, ex.error);
    return std::unexpected(ex.error);
  }
  // The body is used only in the log line below, so any JSON value is accepted for it.
  RegistryResponse<platform::Any> env;
  if (auto st = decode(ex.response, env); !st) {
    sevlog::Errorf("DeleteRegistryVm: Failed to decode registry response %s", ex.response.Body);
    return std::unexpected(st.error());
  }
  if (env.Status != "OK") {
    sevlog::Errorf("DeleteRegistryVm: got response %s", env.Status);
    sevlog::Errorf("%s %v", env.Message, env.Body);
    return false;
  }
  // Sent only after the registry's "OK", so refused or failed deletions leave no event.
  eventLog::Send({{"name", platform::Any("DeleteRegistryVm")},
                  {"type", platform::Any("apiAction")},
                  {"template_id", platform::Any(templateId)}});
  return true;
}

// An error means no readable reply; an empty optional means the registry replied with a status
// other than "OK". Callers must test both before using the numbers.
Result<std::optional<RegistryDiskResponse>> RegistryDiskInfo(const std::string& address, const Header* header) {
  std::string url = address + "/registry/disk";
  auto ex = send("GET", url, authorizationOf({header}));
  if (ex.failure != Failure::kNone) {
    if (ex.failure == Failure::kBuild) sevlog::Error(ex.error);
    else sevlog::Errorf("RegistryDiskInfo %s returned with error %s", url, ex.error);
    return std::unexpected(ex.error);
  }
  RegistryResponse<RegistryDiskResponse> env;
  if (auto st = decode(ex.response, env); !st) {
    sevlog::Errorf("RegistryDiskInfo: Failed to decode registry response %s", ex.response.Body);
    return std::unexpected(st.error());
  }
  if (env.Status != "OK") {
    sevlog::Errorf("RegistryDiskInfo: got response %s", env.Status);
    sevlog::Errorf("%s &%v", env.Message, env.Body);
    return std::optional<RegistryDiskResponse>();
  }
  return std::optional<RegistryDiskResponse>(env.Body);
}

Result<std::string> GetRegistryApiVersion(const std::string& address, const Header* header) {
  std::string url = address + "/registry/apiVersion";
  auto ex = send("GET", url, authorizationOf({header}));
  if (ex.failure != Failure::kNone) {
    if (ex.failure == Failure::kBuild) sevlog::Error(ex.error);
    else sevlog::Errorf("GetRegistryApiVersion %s returned with error %s", url, ex.error);
    return std::unexpected(ex.error);
  }
  RegistryResponse<ApiVersionBody> env;
  if (auto st = decode(ex.response, env); !st) {
    sevlog::Errorf("GetRegistryApiVersion: Failed to decode registry response %s", ex.response.Body);
    return std::unexpected(st.error());
  }
  if (env.Status != "OK") {
    sevlog::Errorf("GetRegistryApiVersion: got response %s", env.Status);
    // An empty string, not an error: isRegistryV2 counts this as an answer and waits before it
    // asks again.
    return std::string();
  }
  auto it = env.Body.find("version");
  if (it == env.Body.end())
    return platform::fail(
        platform::Sprintf("GetRegistryApiVersion: response body does not contain 'version' key. Body: %s", env.Body));
  return it->second;
}

// Tells whether listings use the v2 route. The answer is kept for the process, whatever the
// address. The lock is released during the request, so two listings at the same time may both ask.
bool isRegistryV2(const std::string& address, const Header* header) {
  {
    std::lock_guard lock(versionMu);
    if (isApiV2) return true;
  }
  int64_t now = nowUnix();
  bool due;
  {
    std::lock_guard lock(versionMu);
    // After an answer other than "v2" at second 1000, a listing at 1300 still uses that answer and
    // one at 1301 asks again.
    due = now > lastApiVerCheck + 300;
  }
  if (due) {
    auto version = GetRegistryApiVersion(address, header);
    if (!version) return false;  // not counted: the next listing asks again
    std::lock_guard lock(versionMu);
    lastApiVerCheck = now;
    // The flag is only ever raised here, so a slower reply with another version cannot undo a "v2"
    // that a parallel call has stored.
    if (*version == "v2") isApiV2 = true;
  }
  std::lock_guard lock(versionMu);
  return isApiV2;
}

// An empty function brings back the system clock.
void SetClockForTesting(std::function<int64_t()> now) {
  std::lock_guard lock(versionMu);
  clockFn = std::move(now);
}

// Leaves the test clock in place; only the remembered version and its check time are reset.
void ResetApiVersionStateForTesting() {
  std::lock_guard lock(versionMu);
  isApiV2 = false;
  lastApiVerCheck = 0;
}

}  // namespace registry_client
