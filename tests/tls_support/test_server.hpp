// A small HTTP/1.1 test server (Boost.Beast, one thread per connection) on a free loopback
// port, plain or TLS, that records what it received and answers through a handler.
#pragma once

#include <utility>  // before asio's awaitable.hpp (g++ 12)

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tls_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// One request, copied out of the parser so that it outlives the connection. Header() gives the
// first match, ignoring case, and an empty string for an absent header as well as an empty one;
// HasHeader() tells the two apart.
struct Seen {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  int connection = 0;         // which accepted connection carried it (1-based)
  std::string peerCommonName;  // TLS client certificate subject CN, if one was presented
  std::string Header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (boost::beast::iequals(k, boost::beast::string_view(name.data(), name.size()))) return v;
    return {};
  }
  bool HasHeader(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (boost::beast::iequals(k, boost::beast::string_view(name.data(), name.size()))) return true;
    return false;
  }
};

using Reply = http::response<http::string_body>;
using Handler = std::function<Reply(const Seen&)>;

// 11 is Beast's number for HTTP/1.1. prepare_payload() derives Content-Length from the body, so it
// has to come after the body is set.
inline Reply MakeReply(int status, std::string body, std::string contentType = "text/plain") {
  Reply r{http::status(status), 11};
  r.set(http::field::content_type, contentType);
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

// The handler runs on the connection threads without mu_ held, so it may call Requests(), but with
// several connections open it can run concurrently and must guard its own state.
class TestServer {
 public:
  // ssl: null for plain HTTP.
  TestServer(Handler h, std::shared_ptr<asio::ssl::context> ssl = nullptr)
      : handler_(std::move(h)), ssl_(std::move(ssl)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The acceptor was bound to port 0, so the number the system chose is read back here.
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~TestServer() { Stop(); }

  void Stop() {
    if (stopped_.exchange(true)) return;
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    // Once the accept thread is gone conns_ no longer grows, so the last loop can join its threads
    // without the lock.
    if (thread_.joinable()) thread_.join();
    acceptor_.close(ec);
    {
      // The lock ends before the joins: serve() takes mu_ on its way out, so joining with it held
      // would deadlock.
      std::lock_guard lock(mu_);
      for (auto* s : open_) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    if (thread_.joinable()) thread_.join();
    for (auto& t : conns_) t.join();
  }

  int Port() const { return port_; }
  std::string Base() const { return std::string(ssl_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Counts accepted TCP connections, including those whose TLS handshake then fails.
  int Connections() const { return accepted_.load(); }

 private:
  void accept_loop() {
    while (!stopped_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      int id = ++accepted_;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, id, sock = std::move(s)]() mutable { serve(std::move(sock), id); });
    }
  }

  template <class Stream>
  void exchange(Stream& stream, int id, const std::string& cn) {
    // Kept across requests because a read can take in bytes of the next one; the parser holds a
    // single message and is made anew each time.
    boost::beast::flat_buffer buf;
    while (true) {
      http::request_parser<http::string_body> parser;
      // 64 MiB, well above Beast's default for requests. A larger body ends the connection with no
      // reply and no record.
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      http::read(stream, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      Seen s{std::string(req.method_string()), std::string(req.target()), req.body(), {}, id, cn};
      for (auto& f : req) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so a client that has its reply finds the request in
        // Requests().
        seen_.push_back(s);
      }
      Reply rep = handler_(s);
      rep.keep_alive(req.keep_alive());
      http::write(stream, rep, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  void serve(tcp::socket sock, int id) {
    {
      std::lock_guard lock(mu_);
      // This points to serve()'s own parameter, so it must leave open_ before the function
      // returns. The TLS stream below only borrows the socket, which keeps the address valid.
      open_.push_back(&sock);
    }
    if (ssl_) {
      asio::ssl::stream<tcp::socket&> tls(sock, *ssl_);
      boost::system::error_code ec;
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        std::string cn;
        if (X509* peer = SSL_get1_peer_certificate(tls.native_handle())) {
          char buf[256] = {0};
          // A subject without a CN leaves the zeroed buffer empty; a CN over 255 bytes is cut.
          X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
          cn = buf;
          X509_free(peer);
        }
        exchange(tls, id, cn);
      }
    } else {
      exchange(sock, id, "");
    }
    std::lock_guard lock(mu_);
    std::erase(open_, &sock);
  }

  Handler handler_;
  std::shared_ptr<asio::ssl::context> ssl_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::list<std::thread> conns_;
  std::vector<tcp::socket*> open_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopped_{false};
};

// A TLS server context with the given certificate, asking for (not requiring) client
// certificates issued by `clientCA` when that is not empty.
inline std::shared_ptr<asio::ssl::context> ServerContext(const std::string& certFile, const std::string& keyFile,
                                                        const std::string& clientCA = "") {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(certFile);
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem);
  if (!clientCA.empty()) {
    ctx->load_verify_file(clientCA);
    SSL_CTX_set_client_CA_list(ctx->native_handle(), SSL_load_client_CA_file(clientCA.c_str()));
    // verify_peer alone still admits a client that presents no certificate; one whose certificate
    // does not chain to clientCA fails the handshake.
    ctx->set_verify_mode(asio::ssl::verify_peer);
  }
  return ctx;
}

}  // namespace tls_support
