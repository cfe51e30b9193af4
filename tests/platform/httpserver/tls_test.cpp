// The server on a TLS listener, with curl as the client: the handshake, the request's TLS
// state, and the client's certificate chain as the handler sees it.
#include <utility>

#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <gtest/gtest.h>

#include "platform/httpserver/server.hpp"
#include "support/proc.hpp"

namespace {

namespace hs = platform::httpserver;
using testsupport::ShellQuote;

std::string CommonName(X509* c) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, buf, sizeof buf);
  return buf;
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kova-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string d = ShellQuote(dir_.string());
    // A CA, a server certificate for 127.0.0.1 and a client certificate, all signed by the CA.
    auto r = testsupport::Run(
        "cd " + d + " && set -e; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca; "
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1; "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > srv.ext; "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile srv.ext; "
        "openssl req -newkey rsa:2048 -nodes -keyout cli.key -out cli.csr -subj '/CN=node-7/O=ops'; "
        "printf 'extendedKeyUsage=clientAuth\\n' > cli.ext; "
        "openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2 -extfile cli.ext");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto ctx = ctx_ = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file((dir_ / "srv.pem").string());
    ctx->use_private_key_file((dir_ / "srv.key").string(), boost::asio::ssl::context::pem);
    ctx->load_verify_file((dir_ / "ca.pem").string());
    // Ask for a client certificate, accept connections without one.
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    ctx->set_verify_callback([](bool, boost::asio::ssl::verify_context&) { return true; });
    server_ = std::make_unique<hs::Server>([](hs::ResponseWriter& w, hs::Request& r) {
      std::string out = r.tls ? "tls " + r.tls->version : "plain";
      if (r.tls) {
        out += " certs=" + std::to_string(r.tls->peer_certificates.size());
        for (auto& c : r.tls->peer_certificates) out += " [" + CommonName(c.get()) + "]";
        if (!r.tls->peer_certificates.empty())
          out += " cn=" + CommonName(r.tls->peer_certificates[0].get()) +
                 (r.tls->peer_verified ? " verified" : " unverified");
      }
      (void)w.Write(out);
    });
    auto p = server_->ListenTLS("127.0.0.1:0", ctx);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    auto plain = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(server_->Start().has_value());
    url_ = "https://127.0.0.1:" + std::to_string(*p) + "/";
    plain_url_ = "http://127.0.0.1:" + std::to_string(*plain) + "/";
  }
  void TearDown() override {
    server_->Stop();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  std::unique_ptr<hs::Server> server_;
  std::string url_, plain_url_;
};

TEST_F(TLSTest, RequestCarriesTheTLSStateAndTheClientChain) {
  std::string d = dir_.string();
  auto anon = testsupport::Run("curl -s --cacert " + d + "/ca.pem " + url_);
  EXPECT_EQ(anon.exit_code, 0) << anon.out;
  EXPECT_EQ(anon.out.rfind("tls TLSv1.3 certs=0", 0), 0u) << anon.out;
  auto cli = testsupport::Run("curl -s --cacert " + d + "/ca.pem --cert " + d + "/cli.pem --key " + d + "/cli.key " + url_);
  // Leaf first, then what the client sent along (OpenSSL clients add the chain up to the CA).
  EXPECT_EQ(cli.out.rfind("tls TLSv1.3 certs=", 0), 0u) << cli.out;
  EXPECT_NE(cli.out.find(" [node-7]"), std::string::npos) << cli.out;
  EXPECT_EQ(cli.out.find(" ["), cli.out.find(" [node-7]")) << cli.out;
  EXPECT_NE(cli.out.find("cn=node-7 verified"), std::string::npos) << cli.out;
  auto tls12 = testsupport::Run("curl -s --tls-max 1.2 --cacert " + d + "/ca.pem " + url_);
  EXPECT_EQ(tls12.out, "tls TLSv1.2 certs=0") << tls12.out;
  // The plain listener of the same server has no TLS state; keep-alive works over TLS.
  EXPECT_EQ(testsupport::Run("curl -s " + plain_url_).out, "plain");
  auto two = testsupport::Run("curl -sv --cacert " + d + "/ca.pem " + url_ + " " + url_);
  EXPECT_NE(two.out.find("Re-using existing connection"), std::string::npos);
  // A client that speaks plain HTTP to the TLS port gets nothing and the server lives on.
  auto wrong = testsupport::Run("curl -s -m 5 http://" + url_.substr(8));
  EXPECT_NE(wrong.exit_code, 0);
  EXPECT_EQ(testsupport::Run("curl -s --cacert " + d + "/ca.pem " + url_).out, "tls TLSv1.3 certs=0");
}

// A handshake that stalls is cut off like a slow request header.
TEST_F(TLSTest, AStalledHandshakeIsClosedAfterTheHeaderLimit) {
  hs::ServerOptions o;
  o.header_timeout = std::chrono::seconds(1);
  hs::Server srv([](hs::ResponseWriter& w, hs::Request&) { (void)w.Write("ok"); }, o);
  auto p = srv.ListenTLS("127.0.0.1:0", ctx_);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(srv.Start().has_value());
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), *p});
  boost::asio::write(s, boost::asio::buffer("\x16\x03\x01\x02", 4));  // the start of a ClientHello
  auto t0 = std::chrono::steady_clock::now();
  char c;
  boost::system::error_code ec;
  s.read_some(boost::asio::buffer(&c, 1), ec);  // ends when the server closes
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(ec);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LE(took, std::chrono::seconds(4));
  // A complete handshake and request on the same server are served.
  std::string d = dir_.string();
  auto ok = testsupport::Run("curl -s --cacert " + d + "/ca.pem https://127.0.0.1:" + std::to_string(*p) + "/");
  EXPECT_EQ(ok.out, "ok");
  srv.Stop();
}

}  // namespace
