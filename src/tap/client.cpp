/*
 * Obtains session data from a server by showing possession of an RSA private key. The exchange
 * posts the key id, decodes and decrypts the returned token, then posts the id with the recovered
 * secret and unpacks the answer. Each step needs the result of the one before, so a failure ends
 * the exchange at once, with no retry here. A separate helper turns a PEM file into key text.
 */
#include "tap/client.hpp"

#include "auth/credentials.hpp"
#include "platform/json/json.hpp"
#include "platform/tls/tls.hpp"
#include "sevlog/sevlog.hpp"
#include "tap/api.hpp"

KOVA_DEFINE_RECORD(tap::ShakeResp, "ShakeResp", KOVA_FIELD(Id, "id"), KOVA_FIELD(Data, "data"));

namespace tap {

platform::Result<AuthPayload> TapClient::GetUserData(const std::string& baseUrl) {
  // 1. The hand.
  HandReqPayload hand{keyId_};
  auto handBody = platform::json::Marshal(hand);
  if (!handBody) return platform::fail(handBody.error());
  auto handResp = httpClient_->Post(baseUrl + "/tap/v1/hand", "application/json", *handBody + "\n");
  if (!handResp) return platform::fail(handResp.error());
  // With another status the body is not a token, so it is logged and never reaches the base64
  // decoder.
  if (handResp->StatusCode != 200) {
    sevlog::Errorf("TAP Hand request failed. Status Code: %d, Body: %s", handResp->StatusCode, handResp->Body);
    return platform::fail("");
  }
  // 2. The secret.
  auto sealed = auth::Base64Decode(handResp->Body);
  if (!sealed) {
    sevlog::Errorf("failed base 64 decoding token recieved from hand response. error: %s", sealed.error().text());
    return platform::fail(sealed.error());
  }
  // The decrypted text goes back as the shake's Secret, which is how the server can tell that this
  // side holds the private key.
  auto secret = privateKey_->Decrypt(*sealed);
  if (!secret) {
    sevlog::Errorf("failed decrypting token. error: %s", secret.error().text());
    return platform::fail(secret.error());
  }
  // 3. The shake.
  ShakeReqPayload shake{keyId_, *secret};
  auto shakeBody = platform::json::Marshal(shake);
  if (!shakeBody) return platform::fail(shakeBody.error());
  auto shakeResp = httpClient_->Post(baseUrl + "/tap/v1/shake", "application/json", *shakeBody + "\n");
  if (!shakeResp) return platform::fail(shakeResp.error());
  ShakeResp answer;
  if (auto st = platform::json::DecodeFirst(shakeResp->Body, answer); !st) {
    sevlog::Errorf("failed decoding shake response. error: %s", st.error().text());
    return platform::fail(st.error());
  }
  // 4. The session data; none gives an empty payload.
  return answer.Data.value_or(AuthPayload{});
}

// Encodes the parsed key again instead of the raw block, so a block that does not parse as a PKCS
// #1 key fails here rather than at first use.
platform::Result<std::string> ExtractKeyStringFromPem(const std::string& path) {
  auto content = platform::tls::ReadFile(path);
  if (!content) return platform::fail(content.error());
  std::string_view data = *content;
  auto block = platform::tls::DecodePEM(data);
  if (!block) return platform::fail("failed to decode PEM block containing the private key");
  auto key = keys::ParsePKCS1PrivateKey(block->Bytes);
  if (!key) return platform::fail(key.error());
  auto der = keys::MarshalPKCS1PrivateKey(*key);
  if (!der) return platform::fail(der.error());
  return auth::Base64Encode(*der);
}

}  // namespace tap
