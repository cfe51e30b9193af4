/*
 * Turns a RestRequest into HTTPS exchanges on libcurl and sums them up in one CallResult. Send
 * builds the part of the request that stays the same, then loops: the authorizer works on a fresh
 * copy, attempt borrows a handle from the pool, and Perform runs the transfer while OnHeader and
 * OnBody fill the Reply. Perform reports a missing reply as nullopt with a text; judging the
 * status is left to Send. PostForm goes through Perform too, but with a handle of its own and no
 * retry. The pool and the process-wide default settings are shared between threads, each behind
 * its own mutex.
 */
#include "registry/plugins/azure/azureadl2/rest_client.hpp"

#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <strings.h>
#include <cstring>
#include <thread>

#include "platform/gofmt/gofmt.hpp"
#include "platform/strconv/strconv.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::plugins::azure::azureadl2 {

namespace {

// Guards the object behind Defaults(); the reference that function returns may be used only while
// this is held.
std::mutex defaultsMu;
ServiceSettings& Defaults() {
  static ServiceSettings s;
  return s;
}

// Counts the first try, so at most three waits happen: 30 s, 60 s and 120 s when no Retry-After
// says otherwise.
constexpr int kAttempts = 4;

bool Retryable(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

struct Exchange {
  Reply* reply;
  bool sawStatus = false;
};

// libcurl hands over one header line per call, line end included. Returning a count other than
// size * n would make it abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue, say) starts the header over.
    ex->reply->Headers = Header{};
    auto sp = line.find(' ');
    ex->reply->Status = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    // atoi stops at the first non-digit, so "404 Not Found" gives 404; an empty status gives 0,
    // which Retryable refuses.
    ex->reply->StatusCode = std::atoi(ex->reply->Status.c_str());
    ex->sawStatus = true;
  } else if (auto c = line.find(':'); c != std::string_view::npos) {
    std::string_view v = line.substr(c + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    ex->reply->Headers.Add(line.substr(0, c), v);
  }
  return size * n;
}

// A body can arrive in many calls, so each one appends; the length is passed explicitly because
// the data has no terminating null.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->reply->Body.append(data, size * n);
  return size * n;
}

std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

void RetryClock::Sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

void SetDefaultServiceSettings(ServiceSettings s) {
  std::lock_guard lk(defaultsMu);
  Defaults() = std::move(s);
}
// The copy is made before the lock is released, so a concurrent SetDefaultServiceSettings cannot
// change it halfway.
ServiceSettings DefaultServiceSettings() {
  std::lock_guard lk(defaultsMu);
  return Defaults();
}

// Bytes are taken as unsigned so that those from 0x80 up stay valid for isalnum and for the hex
// index. "/" is 0x2F: the high half gives '2', the low half 15 gives 'F', hence "%2F".
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// QueryEscape has already turned a literal plus into "%2B", so a '+' left in its output can only
// stand for a space: "a b+c" becomes "a+b%2Bc", then "a%20b%2Bc".
std::string PathEscape(std::string_view s) {
  std::string q = QueryEscape(s);
  std::string out;
  for (char c : q) {
    if (c == '+')
      out += "%20";
    else
      out.push_back(c);
  }
  return out;
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  time_t s = std::chrono::system_clock::to_time_t(t);
  struct tm g {};
  ::gmtime_r(&s, &g);
  // The names are spelled out because strftime would follow the process locale, while an HTTP date
  // is in English.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g.tm_wday], g.tm_mday, months[g.tm_mon],
                g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

platform::Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  std::string text(s);
  struct tm g {};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &g);
  if (!end) return platform::fail(platform::Sprintf("parsing time %q as \"Mon, 02 Jan 2006 15:04:05 MST\": cannot parse", text));
  while (*end == ' ') ++end;
  // strptime stops after the seconds; something must still follow the spaces, so a date without a
  // zone is refused.
  if (std::strlen(end) < 1)
    return platform::fail(platform::Sprintf("parsing time %q as \"Mon, 02 Jan 2006 15:04:05 MST\": cannot parse", text));
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  return std::chrono::system_clock::from_time_t(::timegm(&g));
}

// Idle handles only: one that is lent out is known to its borrower alone, so no two threads use
// the same handle. The list grows to the largest number of requests that ran at once. Requests
// must have finished before the client is destroyed.
struct RestClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* take() {
    std::lock_guard lk(mu);
    // May return null when libcurl cannot make a handle; attempt checks for that.
    if (idle.empty()) return curl_easy_init();
    CURL* h = idle.back();
    idle.pop_back();
    return h;
  }
  void give(CURL* h) {
    std::lock_guard lk(mu);
    idle.push_back(h);
  }
};

RestClient::RestClient(std::string account, Authorizer authorizer, ServiceSettings settings)
    : account_(std::move(account)),
      authorizer_(std::move(authorizer)),
      settings_(std::move(settings)),
      pool_(std::make_unique<Pool>()) {
  // Global initialisation belongs to the process, not to a client, so however many clients are
  // built it runs here once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Send dereferences Clock without a check and relies on this fallback.
  if (!settings_.Clock) settings_.Clock = std::make_shared<RetryClock>();
}

// Defined here because destroying the unique_ptr needs the complete Pool type, which the header
// only declares.
RestClient::~RestClient() = default;

namespace {
// Runs one transfer and returns the reply whatever its status, as libcurl counts a 404 or 503 as a
// completed transfer. nullopt means that the transfer itself failed, with the reason in err.
std::optional<Reply> Perform(CURL* h, const PreparedRequest& p, const ServiceSettings& settings_, std::string& err) {
  // Clears the options of the previous request but keeps the handle's live connections, which is
  // what makes pooling worthwhile.
  curl_easy_reset(h);
  Reply reply;
  Exchange ex{&reply};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, p.URL.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which would be unsafe with transfers on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  if (!settings_.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.CAFile.c_str());
  struct curl_slist* connectTo = nullptr;
  for (const auto& c : settings_.ConnectTo) connectTo = curl_slist_append(connectTo, c.c_str());
  if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);

  if (p.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (p.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // The body is sent whole with its length; for PUT, PATCH and DELETE without a body that
    // is "Content-Length: 0".
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(p.Body.size()));
    // libcurl keeps this pointer without copying, so p must outlive the transfer; the size set
    // before it lets a body contain null bytes. This option also selects POST, and for other
    // methods the next line replaces just the method word.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, p.Body.data());
    if (p.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, p.Method.c_str());
  }
  struct curl_slist* headers = nullptr;
  bool hasType = false;
  for (const auto& [k, v] : p.Headers.Fields()) {
    if (strcasecmp(k.c_str(), "Content-Length") == 0) continue;  // libcurl states the length itself
    if (strcasecmp(k.c_str(), "Content-Type") == 0) hasType = true;
    // In libcurl's header syntax "Name;" sends the header with an empty value, whereas "Name:"
    // would remove it.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No header that the signature did not cover: libcurl would add a form content type and
  // "Expect: 100-continue" to bodies.
  if (!hasType) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Transfer-Encoding:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(h);
  // The lists and errbuf end with this call while the handle may return to the pool, so it must
  // not keep pointers to them.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  if (rc != CURLE_OK) {
    err = Trim(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    return std::nullopt;
  }
  return reply;
}
}  // namespace

std::optional<Reply> RestClient::attempt(const PreparedRequest& p, std::string& err) {
  CURL* h = pool_->take();
  if (!h) {
    err = "curl_easy_init failed";
    return std::nullopt;
  }
  auto r = Perform(h, p, settings_, err);
  // Given back after a failed transfer as well; Perform resets it before the next use.
  pool_->give(h);
  return r;
}

// A failure status is still a returned Reply, so the caller has to check StatusCode; only a
// transfer without a reply is an error here.
platform::Result<Reply> PostForm(const std::string& url, const std::string& body, const ServiceSettings& settings) {
  CURL* h = curl_easy_init();
  if (!h) return platform::fail("curl_easy_init failed");
  PreparedRequest p;
  p.Method = "POST";
  p.URL = url;
  p.Body = body;
  p.HasBody = true;
  p.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
  std::string err;
  auto r = Perform(h, p, settings, err);
  curl_easy_cleanup(h);
  if (!r) return platform::fail(platform::Sprintf("Post %q: %s", url, err));
  return *r;
}

CallResult RestClient::Send(const RestRequest& req) {
  PreparedRequest base;
  base.Method = req.Method;
  base.Host = account_ + "." + settings_.DfsSuffix;
  base.Path = req.Path.empty() ? "/" : req.Path;
  // Parameters keep their given order: {"a","x y"} and {"b","1/2"} give "a=x+y&b=1%2F2".
  for (size_t i = 0; i < req.Query.size(); ++i) {
    if (i) base.RawQuery += "&";
    base.RawQuery += QueryEscape(req.Query[i].first) + "=" + QueryEscape(req.Query[i].second);
  }
  base.URL = "https://" + base.Host + base.Path + (base.RawQuery.empty() ? "" : "?" + base.RawQuery);
  base.Headers = req.Headers;
  base.Headers.Set("x-ms-version", "2019-12-12");
  if (req.Body) {
    base.Body = *req.Body;
    base.HasBody = true;
  }
  auto& clock = *settings_.Clock;
  CallResult out;
  for (int attemptNo = 1;; ++attemptNo) {
    std::string why;
    std::optional<Reply> reply;
    bool retry = false;
    // Each attempt starts from base again, so headers the hook added for an earlier attempt do not
    // pile up. Without a hook the copy is sent as it is.
    PreparedRequest p = base;
    auto authorized = authorizer_ ? authorizer_(std::move(p)) : platform::Result<PreparedRequest>(std::move(p));
    if (!authorized) {
      // Drops the reply of an earlier attempt; otherwise it would be returned beside this error,
      // and its Retry-After would set the next wait.
      out.reply.reset();
      out.error = platform::Error(kRestError, platform::Sprintf("azureadl2.%s: Failure preparing request: %s",
                                                                 req.Operation, authorized.error().text()));
      retry = !authorized.error().is(kTokenError);
    } else {
      // An "x-ms-date" set at the first attempt is kept for the later ones.
      if (!base.Headers.Has("x-ms-date") && authorized->Headers.Has("x-ms-date"))
        base.Headers.Set("x-ms-date", authorized->Headers.Get("x-ms-date"));
      reply = attempt(*authorized, why);
      if (!reply) {
        out.reply.reset();
        out.error = platform::Error(kRestError, platform::Sprintf("azureadl2.%s: Failure sending request: %s %s: %s",
                                                                   req.Operation, req.Method, authorized->URL, why));
        retry = true;
      } else {
        int st = reply->StatusCode;
        bool good = std::find(req.Success.begin(), req.Success.end(), st) != req.Success.end();
        out.reply = std::move(reply);
        if (good) {
          out.error.reset();
          return out;
        }
        std::string code = out.reply->Headers.Get("x-ms-error-code");
        std::string text = platform::Sprintf("azureadl2.%s: Failure responding to request: StatusCode=%d", req.Operation, st);
        if (!code.empty()) text += " Code=" + code;
        if (!out.reply->Body.empty()) text += " -- " + out.reply->Body.substr(0, 512);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        out.error = platform::Error(kRestError, text);
        retry = Retryable(st);
      }
    }
    // The caller gets the reply and error of the last attempt, not of the first.
    if (!retry || attemptNo >= kAttempts) return out;
    std::chrono::milliseconds wait(30000LL << (attemptNo - 1));
    if (out.reply) {
      std::string ra = out.reply->Headers.Get("Retry-After");
      if (!ra.empty()) {
        // "120" waits 120 s. A number of zero or less keeps the doubled wait, as does a date that
        // is already past by the injected clock.
        if (auto secs = platform::strconv::Atoi(ra)) {
          if (*secs > 0) wait = std::chrono::seconds(*secs);
        } else if (auto when = ParseHTTPDate(ra)) {
          auto d = std::chrono::duration_cast<std::chrono::milliseconds>(*when - clock.Now());
          if (d.count() > 0) wait = d;
        }
      }
    }
    if (sevlog::V(4)) sevlog::Infof("%s: retrying in %v ms after attempt %d", req.Operation, wait.count(), attemptNo);
    clock.Sleep(wait);
  }
}

}  // namespace registry::plugins::azure::azureadl2
