#include <utility>
// (asio's awaitable header needs <utility> first under g++ 12)
#include "platform/httpserver/deferred.hpp"

namespace platform::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct DateCache {
  std::mutex mu;
  int64_t sec = -1;
  std::string text;
  std::string Get() {
    int64_t now = int64_t(::time(nullptr));
    std::lock_guard lk(mu);
    if (now != sec) {
      sec = now;
      text = HTTPDate(now);
    }
    return text;
  }
};
DateCache g_date;

}  // namespace

std::string CachedHTTPDate() { return g_date.Get(); }

template <class Stream>
bool Conn<Stream>::ServeOne() {
  auto& msg = *parser_;
  Request req;
  req.method = std::move(msg.method);
  req.request_uri = std::move(msg.target);
  unsigned version = unsigned(msg.version);
  req.proto_major = int(version / 10);
  req.proto_minor = int(version % 10);
  req.proto = "HTTP/" + std::to_string(req.proto_major) + "." + std::to_string(req.proto_minor);
  req.header = std::move(msg.header);
  req.host = req.header.Get("Host");
  body_limit_ = srv_->opts.default_body_limit;
  body_read_ = 0;
  body_error_.reset();
  sent_continue_ = false;
  close_after_ = false;
  expect_continue_ = EqualFold(req.header.Get("Expect"), "100-continue") && version >= 11;

  auto parsed = ParseRequestURI(req.request_uri);
  if (!parsed || (version >= 11 && !req.header.Has("Host")) || req.header.Values("Host").size() > 1) {
    WriteErrorAndClose(400, !parsed ? "400 Bad Request" : "400 Bad Request: missing required Host header");
    return false;
  }
  if (std::string ex = req.header.Get("Expect"); !ex.empty() && !expect_continue_) {
    // Only "100-continue" is an expectation this server can meet.
    WriteErrorAndClose(417, "");
    return false;
  }
  req.url = std::move(*parsed);
  if (!req.url.Host.empty()) req.host = req.url.Host;
  if (parser_->chunked()) req.content_length = -1;
  else if (auto cl = parser_->content_length()) req.content_length = int64_t(*cl);
  else req.content_length = 0;
  if (remote_addr_.empty()) {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(stream_).remote_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      remote_addr_ = a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                               : a.to_string() + ":" + std::to_string(ep.port());
    }
  }
  req.remote_addr = remote_addr_;
  req.tls = tls_;
  req.SetBodySource(std::make_shared<ConnBody<Stream>>(this));
  req.SetDoneSource(std::make_shared<ConnDone>(shared_from_this(), srv_));

  ServerResponse<Stream> w(this, req);
  bool aborted = false;
  try {
    srv_->handler(w, req);
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (const std::exception& e) {
    srv_->Log(std::string("http: panic serving ") + req.remote_addr + ": " + e.what());
    if (!w.HeadersSent()) {
      w.Reset();
      close_after_ = true;
      Error(w, "Internal Server Error", 500);
    } else {
      aborted = true;
    }
  } catch (...) {
    srv_->Log("http: panic serving " + req.remote_addr + ": unknown fault");
    if (!w.HeadersSent()) {
      w.Reset();
      close_after_ = true;
      Error(w, "Internal Server Error", 500);
    } else {
      aborted = true;
    }
  }
  if (aborted) {
    if (w.deferral()) w.deferral()->Abandon();
    Close();
    return false;
  }
  if (w.deferral()) return w.deferral()->HandlerReturned();
  bool ok = w.Finish();
  return FinishRequest(!ok || w.WillClose());
}

template <class Stream>
bool Conn<Stream>::FinishRequest(bool close) {
  if (!close && BodyPending()) {
    // Drain what the handler left unread so the next request can be parsed.
    body_limit_ = UINT64_MAX;
    expect_continue_ = false;
    char scratch[16384];
    uint64_t drained = 0;
    while (BodyPending()) {
      auto n = ReadBody(scratch, sizeof scratch);
      if (!n || *n == 0) break;
      drained += *n;
      if (drained > kMaxPostHandlerReadBytes) break;
    }
    if (BodyPending() || body_error_) close = true;
  }
  if (close || broken || srv_->stopping) {
    Close();
    return false;
  }
  return TryHeaderNow();
}


std::shared_ptr<ConnBase> NewConn(std::shared_ptr<Server::Impl> srv, tcp::socket s,
                                  const std::shared_ptr<asio::ssl::context>& tls) {
  if (tls)
    return std::make_shared<Conn<asio::ssl::stream<tcp::socket>>>(std::move(srv),
                                                                   asio::ssl::stream<tcp::socket>(std::move(s), *tls));
  return std::make_shared<Conn<tcp::socket>>(std::move(srv), std::move(s));
}

}  // namespace platform::httpserver
