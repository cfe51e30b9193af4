// The hand/shake exchange, client side: one hand and one shake against a server that offers
// the /tap/v1 routes, with the API key's RSA private key.
#pragma once

#include <memory>
#include <string>

#include "auth/authentication/authenticators/sessions/types/types.hpp"
#include "http_clients/http_clients.hpp"
#include "platform/errors/error.hpp"
#include "tap/keys/rsa.hpp"

namespace tap {

using auth::authentication::authenticators::sessions::types::AuthPayload;

// The shake's answer {"id", "data"}.
struct ShakeResp {
  std::string Id;
  std::optional<AuthPayload> Data;
};

class TapClient {
 public:
  // httpClient: a plain client (no authorization of its own) with the outgoing transport
  // settings.
  TapClient(std::string keyId, keys::Key privateKey, std::shared_ptr<http_clients::BaseHttpClient> httpClient)
      : keyId_(std::move(keyId)),
        privateKey_(std::make_unique<keys::OAEPKey>(std::move(privateKey))),
        httpClient_(std::move(httpClient)) {}
  // One complete hand and shake against baseUrl (scheme, host and port).
  platform::Result<AuthPayload> GetUserData(const std::string& baseUrl);

 private:
  std::string keyId_;
  std::unique_ptr<keys::OAEPKey> privateKey_;
  std::shared_ptr<http_clients::BaseHttpClient> httpClient_;
};

// The key text (standard base64 of the PKCS #1 DER) of the RSA private key in the first PEM
// block of a file, whatever the block's label.
platform::Result<std::string> ExtractKeyStringFromPem(const std::string& path);

}  // namespace tap

KOVA_DECLARE_TYPE(tap::ShakeResp);
