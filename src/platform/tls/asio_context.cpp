#include <utility>  // before asio (g++ 12)

#include <boost/asio/ssl/context.hpp>

#include "platform/tls/tls.hpp"

namespace platform::tls {

Result<std::shared_ptr<boost::asio::ssl::context>> NewServerContext(const ServerConfig& config) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  // Compression and renegotiation off; versions are left to ApplyTo and the library.
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (auto st = config.ApplyTo(ctx->native_handle()); !st) return fail(st.error());
  return ctx;
}

}  // namespace platform::tls
