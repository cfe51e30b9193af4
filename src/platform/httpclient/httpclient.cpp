/*
 * Runs HTTP requests on libcurl easy handles and holds the header list and URL helpers they depend
 * on. Do derives an origin from the URL, borrows an idle handle for it or creates one, sets all
 * options afresh, performs the transfer and hands the handle back. During the transfer on_header
 * and on_body fill an Exchange on Do's stack, which becomes the Response. The handles of one
 * client share DNS results and TLS sessions through a share object with its own locks, while a
 * separate mutex covers the idle lists. A client must outlive its running requests.
 */
#include "platform/httpclient/httpclient.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace platform::httpclient {

namespace {

// The size check comes first because std::equal reads as many characters from b as a has. The
// casts matter too: tolower is undefined for negative char values, which bytes above 127 can be.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Called from both ParseURL and the Client constructor, since either may be a program's first use
// of libcurl; call_once lets threads race to it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---- Header -------------------------------------------------------------------------------

std::string Header::Get(std::string_view name) const {
  // The first match wins. An absent field and one with an empty value both give an empty string;
  // Has tells them apart.
  for (const auto& [k, v] : fields_)
    if (iequal(k, name)) return v;
  return {};
}
std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (iequal(k, name)) out.push_back(v);
  return out;
}
bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return iequal(f.first, name); });
}
void Header::Set(std::string_view name, std::string_view value) {
  // Deleting first also moves the field: a replaced header ends up last in the order, not at its
  // old place.
  Del(name);
  Add(name, value);
}
void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }
void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequal(f.first, name); });
}

// ---- URLs ---------------------------------------------------------------------------------

Result<URLParts> ParseURL(const std::string& url) {
  global_init();
  CURLU* u = curl_url();
  // The flag lets schemes libcurl cannot transfer parse as well, so Do can name the scheme in its
  // error instead of reporting an invalid URL.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    curl_url_cleanup(u);
    return fail("parse \"" + url + "\": invalid URL");
  }
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string out;
    // A part the URL lacks makes curl_url_get fail, which leaves the text empty. With flags 0 no
    // default port is filled in, so Port stays empty unless the URL names one.
    if (curl_url_get(u, p, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  URLParts r{lower(part(CURLUPART_SCHEME)), part(CURLUPART_HOST), part(CURLUPART_PORT), part(CURLUPART_PATH),
             part(CURLUPART_QUERY)};
  curl_url_cleanup(u);
  // "[::1]" becomes "::1"; Origin puts the brackets back so that the port stays separable from the
  // address.
  if (r.Host.size() >= 2 && r.Host.front() == '[' && r.Host.back() == ']') r.Host = r.Host.substr(1, r.Host.size() - 2);
  return r;
}

std::optional<std::string> Origin(const std::string& url) {
  auto p = ParseURL(url);
  if (!p || p->Host.empty()) return std::nullopt;
  std::string port = p->Port;
  if (port.empty()) port = p->Scheme == "https" ? "443" : p->Scheme == "http" ? "80" : "";
  std::string host = lower(p->Host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return p->Scheme + "://" + host + ":" + port;
}

// ---- Client -------------------------------------------------------------------------------

struct Client::Impl {
  TransportOptions transport;
  Duration requestTimeout;
  size_t maxIdle;
  // Guards idle only. A handle taken out of the map belongs to one request until release, so
  // transfers run without this lock.
  mutable std::mutex mu;
  std::map<std::string, std::vector<CURL*>> idle;  // by origin; each handle keeps one connection
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data, so DNS cache use does not block
  // TLS session use.
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];

  // The access argument is ignored: shared and exclusive requests both take the plain mutex.
  static void lock_cb(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->shareLocks[d].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data d, void* p) { static_cast<Impl*>(p)->shareLocks[d].unlock(); }

  // libcurl calls this when it sets up TLS for a new connection, so a reused one skips it. A
  // failed ApplyTo ends the transfer with CURLE_SSL_CERTPROBLEM.
  static CURLcode ssl_ctx_cb(CURL*, void* sslctx, void* p) {
    auto* self = static_cast<Impl*>(p);
    auto st = self->transport.TLS.ApplyTo(static_cast<SSL_CTX*>(sslctx));
    return st ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
  }

  CURL* acquire(const std::string& origin) {
    {
      std::lock_guard lock(mu);
      auto it = idle.find(origin);
      if (it != idle.end() && !it->second.empty()) {
        // Takes the handle released last, whose connection has been idle for the shortest time and
        // is the likeliest to be still open.
        CURL* h = it->second.back();
        it->second.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // Takes ownership of h: it is either stored or destroyed, and destroying it closes its
  // connection. The lock is already dropped when the cleanup runs.
  void release(const std::string& origin, CURL* h, bool reusable) {
    if (reusable) {
      std::lock_guard lock(mu);
      auto& list = idle[origin];
      if (list.size() < maxIdle) {
        list.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

namespace {

struct Exchange {
  Response resp;
  bool inHeaders = true;
};

// libcurl passes one header line at a time, without a terminating NUL. Returning anything but size
// * n would abort the transfer. The blank line that ends the headers has no colon and falls
// through.
size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a redirect or an interim 1xx): start over.
    ex->resp.Headers = Header();
    size_t sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives Status "404 Not Found"; atoi stops at the space and gives
    // 404.
    ex->resp.Status = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    ex->resp.StatusCode = std::atoi(ex->resp.Status.c_str());
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    ex->resp.Headers.Add(std::string(line.substr(0, colon)), std::string(v));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
  static_cast<Exchange*>(p)->resp.Body.append(data, size * n);
  return size * n;
}

std::string op_name(std::string_view method) {
  std::string out = lower(std::string(method));
  if (!out.empty()) out[0] = char(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

Client::Client(TransportOptions transport, Duration requestTimeout) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->transport = std::move(transport);
  impl_->requestTimeout = requestTimeout;
  impl_->maxIdle = impl_->transport.MaxIdleConnsPerHost > 0 ? size_t(impl_->transport.MaxIdleConnsPerHost) : 2;
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
  // The lock callbacks get this pointer back. It stays valid because the Impl lives on the heap
  // behind impl_.
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Handles go before the share, because curl_share_cleanup refuses while a handle is still
// attached. The locks in Impl must exist until both are done.
Client::~Client() {
  for (auto& [origin, list] : impl_->idle)
    for (CURL* h : list) curl_easy_cleanup(h);
  curl_share_cleanup(impl_->share);
}

size_t Client::IdleHandles(const std::string& origin) const {
  std::lock_guard lock(impl_->mu);
  // The key has to match Origin's form, lower case and with the port; other spellings count as 0.
  // Handles in use are not counted.
  auto it = impl_->idle.find(origin);
  return it == impl_->idle.end() ? 0 : it->second.size();
}

Result<Response> Client::Do(const Request& req) {
  auto origin = Origin(req.URL);
  auto parts = ParseURL(req.URL);
  if (!origin || !parts || (parts->Scheme != "http" && parts->Scheme != "https"))
    return fail(op_name(req.Method) + " \"" + req.URL + "\": unsupported protocol scheme \"" +
                (parts ? parts->Scheme : std::string()) + "\"");
  CURL* h = impl_->acquire(*origin);
  if (!h) return fail("curl: cannot create a handle");
  // Clears the previous request's options but keeps the live connection, which is what makes
  // pooling handles worthwhile.
  curl_easy_reset(h);
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which would not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  // One connection per handle makes the limit on idle handles a limit on idle connections too.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy, whatever the environment holds
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);

  const auto& t = impl_->transport;
  // Limits below a millisecond round up: libcurl reads 0 as "no limit".
  auto ms = [](Duration d) { return long((d.ns + 999999) / 1000000); };
  // The rounding turns 1 ns into (1 + 999999) / 1000000 = 1 ms, and 1.5 ms into 2 ms.
  if (impl_->requestTimeout.ns > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(impl_->requestTimeout));
  // libcurl's connect limit covers the TLS handshake too: the dial limit is widened by the
  // handshake limit for https, and only set when every part of it has a limit.
  long connectMs = 0;
  if (t.DialTimeout.ns > 0) {
    connectMs = ms(t.DialTimeout);
    // A 5 s dial and a 10 s handshake limit give 15000 ms; without a handshake limit the result is
    // 0 and the option stays unset.
    if (parts->Scheme == "https") connectMs = t.TLSHandshakeTimeout.ns > 0 ? connectMs + ms(t.TLSHandshakeTimeout) : 0;
  }
  if (connectMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);

  if (parts->Scheme == "https") {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, t.TLS.InsecureSkipVerify ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, t.TLS.InsecureSkipVerify ? 0L : 2L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::ssl_ctx_cb);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_.get());
  }

  const std::string method = req.Method.empty() ? "GET" : req.Method;
  // POST, PUT and PATCH count as sending a body even when it is empty, so they go out with a
  // length of 0.
  bool sendsBody = !req.Body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !sendsBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (sendsBody) {
      // The explicit size lets bodies contain NUL bytes. libcurl does not copy POSTFIELDS, so
      // req.Body must stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.Body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    }
    // POSTFIELDS alone would send POST; this replaces the method word, for PUT or DELETE for
    // instance.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A redirect after a POST becomes a GET (301, 302, 303), as Go's client does.
  curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L);

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.Headers.Fields()) {
    // libcurl reads "Name:" as an order to drop the header, and "Name;" as a header with an empty
    // value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // libcurl's own defaults that Go's client does not send.
  for (const char* name : {"Accept", "Expect", "Content-Type"})
    if (!req.Headers.Has(name)) headers = curl_slist_append(headers, (std::string(name) + ":").c_str());
  // A caller that sets Accept-Encoding itself gets the body undecoded, with its headers untouched.
  bool ownGzip = !req.Headers.Has("Accept-Encoding") && method != "HEAD";
  if (ownGzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  // The list is freed and errbuf is local, so both are detached before the handle can go back to
  // the pool and outlive this call.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // An HTTP error status still counts as CURLE_OK and keeps the handle; a failed or timed-out
  // transfer closes it.
  impl_->release(*origin, h, rc == CURLE_OK);

  std::string prefix = op_name(method) + " \"" + req.URL + "\": ";
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return fail(kTimeoutError, prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  if (rc == CURLE_TOO_MANY_REDIRECTS) return fail(prefix + "stopped after 10 redirects");
  if (rc != CURLE_OK) return fail(prefix + (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
  // The body is already decoded here, so the headers describing its compressed form would mislead
  // the caller.
  if (ownGzip && iequal(ex.resp.Headers.Get("Content-Encoding"), "gzip")) {
    ex.resp.Headers.Del("Content-Encoding");
    ex.resp.Headers.Del("Content-Length");
  }
  return std::move(ex.resp);
}

Result<Response> Client::Get(const std::string& url) {
  Request r;
  r.URL = url;
  return Do(r);
}

Result<Response> Client::Post(const std::string& url, const std::string& contentType, std::string body) {
  Request r;
  r.Method = "POST";
  r.URL = url;
  r.Headers.Set("Content-Type", contentType);
  r.Body = std::move(body);
  return Do(r);
}

}  // namespace platform::httpclient
