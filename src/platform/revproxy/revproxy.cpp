#include "platform/revproxy/revproxy.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/httpclient/httpclient.hpp"
#include "platform/httpserver/url.hpp"

namespace platform::revproxy {

namespace hs = platform::httpserver;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How often the client is checked for having gone while the transfer waits.
constexpr auto kClientCheck = 20ms;
// Bytes read or written per step in either direction.
constexpr size_t kPiece = 128 << 10;

// Fields that describe one connection, not the message (RFC 7230 6.1): never forwarded.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Drops the hop-by-hop fields and every field the Connection field names.
void RemoveHopByHop(hs::Header& h) {
  for (const std::string& v : h.Values("Connection")) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string::npos) comma = v.size();
      std::string_view tok = std::string_view(v).substr(start, comma - start);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) h.Del(tok);
      start = comma + 1;
    }
  }
  for (std::string_view k : kHopByHop) h.Del(k);
}

// The host part of "ip:port" or "[ip6]:port" (the whole text when it has no port).
std::string ClientIP(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end != std::string_view::npos) return std::string(addr.substr(1, end - 1));
  }
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) return std::string(addr.substr(0, colon));
  return std::string(addr);
}

}  // namespace

Status CheckPath(std::string_view path) {
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return fail("proxied path holds a control character");
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view el = path.substr(start, slash - start);
    if (el == "." || el == "..") return fail("proxied path holds a \"" + std::string(el) + "\" element");
    start = slash + 1;
  }
  return ok();
}

std::string EscapePathElements(std::string_view path) {
  std::string out;
  out.reserve(path.size() + path.size() / 4);
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out += hs::EscapePath(path.substr(start, slash - start));
    if (slash < path.size()) out += '/';
    start = slash + 1;
  }
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

struct ReverseProxy::Impl {
  Options opts;
  std::string origin;     // "scheme://host:port"
  std::string base_path;  // escaped, as in the base address
  std::string base_query;
  bool https = false;

  static CURLcode ssl_ctx_cb(CURL*, void* sslctx, void* p) {
    auto st = static_cast<Impl*>(p)->opts.tls.ApplyTo(static_cast<SSL_CTX*>(sslctx));
    return st ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
  }
};

Result<std::shared_ptr<ReverseProxy>> ReverseProxy::New(Options opts) {
  global_init();
  auto impl = std::make_unique<Impl>();
  auto u = httpclient::ParseURL(opts.base);
  if (!u) return fail(u.error());
  if ((u->Scheme != "http" && u->Scheme != "https") || u->Host.empty())
    return fail("parse \"" + opts.base + "\": not an http or https address");
  impl->base_path = u->Path;
  impl->base_query = u->RawQuery;
  std::string host = u->Host.find(':') != std::string::npos ? "[" + u->Host + "]" : u->Host;
  impl->https = u->Scheme == "https";
  impl->origin = u->Scheme + "://" + host + (u->Port.empty() ? "" : ":" + u->Port);
  impl->opts = std::move(opts);
  return std::shared_ptr<ReverseProxy>(new ReverseProxy(std::move(impl)));
}

ReverseProxy::ReverseProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReverseProxy::~ReverseProxy() = default;
const Options& ReverseProxy::options() const { return impl_->opts; }

namespace {

// One proxied exchange: the state libcurl's callbacks share with the loop that drives it.
struct Exchange {
  hs::ResponseWriter* w = nullptr;
  hs::Request* r = nullptr;
  const Options* opts = nullptr;
  int status = 0;
  hs::Header header;         // the upstream's, as it arrives
  bool header_sent = false;  // the answer's status went to the client
  bool unknown_length = false;
  bool client_gone = false;
  bool upload_failed = false;
  bool flush_due = false;
  Clock::time_point flush_at;

  // The upstream's header is complete: pass it on and send the status.
  void SendHeader() {
    RemoveHopByHop(header);
    if (opts->response_header) opts->response_header(status, header);
    unknown_length = !header.Has("Content-Length");
    for (auto& [k, v] : header.Fields()) w->header().Add(k, v);
    w->WriteHeader(status);
    header_sent = true;
    // A stream of unknown length may stay silent for long: its client learns the status now.
    if (unknown_length) w->Flush();
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A status line: the first, or the one after an interim 1xx answer.
    ex->header = hs::Header();
    size_t sp = line.find(' ');
    ex->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (line.empty()) {
    if (ex->status >= 200 && !ex->header_sent) ex->SendHeader();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    ex->header.Add(hs::CanonicalHeaderKey(line.substr(0, colon)), v);
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  if (!ex->header_sent) ex->SendHeader();
  if (!ex->w->Write(std::string_view(data, size * n))) {
    ex->client_gone = true;
    return 0;  // ends the transfer
  }
  if (ex->opts->flush_interval.count() <= 0) {
    ex->w->Flush();
  } else if (!ex->flush_due) {
    ex->flush_due = true;
    ex->flush_at = Clock::now() + ex->opts->flush_interval;
  }
  return size * n;
}

size_t OnUpload(char* dst, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  auto got = ex->r->ReadBody(dst, size * n);
  if (!got) {
    ex->upload_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

}  // namespace

void ReverseProxy::Serve(hs::ResponseWriter& w, hs::Request& r, std::string_view path) const {
  const Options& o = impl_->opts;
  auto report = [&](std::string_view text) {
    if (o.error_log) o.error_log("http: proxy error: " + std::string(text));
  };
  if (auto st = CheckPath(path); !st) {
    report(st.error().text());
    w.WriteHeader(400);
    return;
  }

  std::string target = impl_->origin + JoinPath(impl_->base_path, EscapePathElements(path));
  std::string query = impl_->base_query;
  if (!query.empty() && !r.url.RawQuery.empty()) query += '&';
  query += r.url.RawQuery;
  if (!query.empty()) target += "?" + query;

  hs::Header out = r.header;
  out.Del("Host");
  RemoveHopByHop(out);
  // The client's own framing and expectations were dealt with by our server; libcurl frames
  // the forwarded body itself.
  out.Del("Content-Length");
  out.Del("Expect");
  if (std::string ip = ClientIP(r.remote_addr); !ip.empty()) {
    std::vector<std::string> prior = out.Values("X-Forwarded-For");
    std::string xff;
    for (const auto& v : prior) xff += v + ", ";
    out.Set("X-Forwarded-For", xff + ip);
  }
  if (o.request_header) o.request_header(out);

  curl_slist* headers = nullptr;
  auto add = [&](const std::string& line) { headers = curl_slist_append(headers, line.c_str()); };
  if (!r.host.empty()) add("Host: " + r.host);
  for (const auto& [k, v] : out.Fields()) add(v.empty() ? k + ";" : k + ": " + v);
  // libcurl's own defaults that the client did not send.
  for (const char* name : {"Accept", "Expect", "Content-Type"})
    if (!out.Has(name)) add(std::string(name) + ":");

  Exchange ex;
  ex.w = &w;
  ex.r = &r;
  ex.opts = &o;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy, whatever the environment holds
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_TRANSFER_DECODING, 0L);  // bodies pass as the upstream sent them
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  // Larger pieces than libcurl's default: fewer writes to the client per megabyte, and what
  // an exchange holds stays small.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, long(kPiece));
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, long(kPiece));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<int64_t>(1, o.connect_timeout.count())));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (impl_->https) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, o.tls.InsecureSkipVerify ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.tls.InsecureSkipVerify ? 0L : 2L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::ssl_ctx_cb);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_.get());
  }
  const std::string& method = r.method;
  bool has_body = r.content_length != 0;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(r.content_length));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // An empty body still says so, as Go's client does.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  // The transfer runs on this task; between its steps the loop flushes what is due and looks
  // for the client having gone.
  CURLM* m = curl_multi_init();
  curl_multi_add_handle(m, h);
  CURLcode rc = CURLE_OK;
  auto next_check = Clock::now() + kClientCheck;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (ex.client_gone) break;
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    auto now = Clock::now();
    if (ex.flush_due && now >= ex.flush_at) {
      w.Flush();
      ex.flush_due = false;
    }
    if (now >= next_check) {
      if (r.Done()) {
        ex.client_gone = true;
        break;
      }
      next_check = now + kClientCheck;
    }
    auto wake = next_check;
    if (ex.flush_due) wake = std::min(wake, ex.flush_at);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    curl_multi_poll(m, nullptr, 0, int(std::clamp<int64_t>(wait, 0, 1000)), nullptr);
  }
  // Ending the transfer here closes its connection: nothing of it outlives the request.
  curl_multi_remove_handle(m, h);
  curl_easy_cleanup(h);
  curl_multi_cleanup(m);
  curl_slist_free_all(headers);

  if (ex.client_gone) return;
  if (rc == CURLE_OK) {
    if (!ex.header_sent && ex.status >= 200) ex.SendHeader();
    return;
  }
  report(ex.upload_failed ? "reading the request body failed"
                          : (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
  if (!ex.header_sent) {
    w.WriteHeader(502);
    return;
  }
  // Part of the answer went out: closing the connection tells the client it is incomplete.
  throw hs::AbortHandler();
}

}  // namespace platform::revproxy
