/*
 * Serves create, update, get and delete of API keys on a single path, with the HTTP method
 * choosing the handler. Each handler sets the headers, takes its input from the body or, for get,
 * the query, checks it, and only then calls the manager. Bad input is answered with 400 and the
 * failing step is logged. Internal errors go to the log, while the caller sees a fixed text with
 * 500. The answers use the envelope of api_envelope.
 */
#include "api_keys/routes.hpp"

#include <limits>

#include "api_envelope/standard_response.hpp"
#include "auth/credentials.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"
#include "tap/api.hpp"

// Pairs each member with its name in the request, for example
// {"id":"ci","ttl":3600,"groups":["dev"]} with ttl in seconds. Renaming a quoted name changes the
// API for its callers.
KOVA_DEFINE_RECORD(api_keys::createAPIKeyRequest, "createAPIKeyRequest",
                   KOVA_FIELD(Id, "id"),
                   KOVA_FIELD(TTL, "ttl"),
                   KOVA_FIELD(Groups, "groups"),
                   KOVA_FIELD(PublicKey, "publicKey"));
KOVA_DEFINE_RECORD(api_keys::updateAPIKeyRequest, "updateAPIKeyRequest",
                   KOVA_FIELD(Id, "id"),
                   KOVA_FIELD(TTL, "ttl"),
                   KOVA_FIELD(Groups, "groups"));
KOVA_DEFINE_RECORD(api_keys::deleteAPIKeyRequest, "deleteAPIKeyRequest", KOVA_FIELD(Id, "id"));

namespace api_keys {

namespace {

using platform::httpserver::Request;
using platform::httpserver::ResponseWriter;

// Called first in every handler, because headers must be set before the answer is written. The
// no-store matters most for create, whose answer can carry a private key.
void setHeaders(ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
}

// Seconds as a duration, saturated instead of overflowing.
platform::Duration seconds(int64_t s) {
  // The division rounds down, so limit times Second still fits in int64_t. A ttl of the largest
  // int64_t is cut to limit seconds instead of wrapping to a negative duration, and the same bound
  // holds below zero.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / platform::Duration::Second;
  if (s > limit) s = limit;
  if (s < -limit) s = -limit;
  return platform::Duration(s * platform::Duration::Second);
}

// Checks only that the list is not empty; the group names themselves are passed on as given.
platform::Status validateGroupInput(const std::vector<std::string>& groups) {
  if (groups.empty()) return platform::fail("expecting at least one group to be set");
  return {};
}

// Reads the body into the request record. Only the decoder's error is ever logged: the request
// carries the caller's credentials.
template <class T>
platform::Status decodeBody(Request& r, T& out) {
  // A body that cannot be read and one that cannot be decoded give the same kind of failure, and
  // the handlers answer both with 400.
  auto body = r.ReadAll();
  if (!body) return platform::fail(body.error());
  return platform::json::DecodeFirst(*body, out);
}

// A UserError is the caller's to correct, so its text is passed on with 400, as in "API Key ci
// exists". Other errors may describe the stores, so they are only logged and the caller gets a
// fixed text with 500.
void failCreate(ResponseWriter& w, const platform::Error& e) {
  sevlog::Error("handleCreateAPIKey: failed creating API key: ", e.text());
  if (e.is(types::kUserError)) return api_envelope::WriteFail(w, 400, e.text());
  api_envelope::WriteFail(w, 500, "failed creating API key");
}

}  // namespace

// With version_ "v1" the path is "/v1/apikey". The lambdas keep a plain this, so the object must
// live as long as the router may call them.
void apiKeyV1::RegisterRoutes(platform::router::Router& router) {
  const std::string path = "/" + version_ + "/apikey";
  router.HandleFunc(path, [this](ResponseWriter& w, Request& r) { handleCreateAPIKey(w, r); })
      .Methods({"POST"})
      .Name("create_api_key");
  router.HandleFunc(path, [this](ResponseWriter& w, Request& r) { handleUpdateAPIKey(w, r); })
      .Methods({"PUT"})
      .Name("update_api_key");
  router.HandleFunc(path, [this](ResponseWriter& w, Request& r) { handleGetAPIKey(w, r); })
      .Methods({"GET"})
      .Name("get_api_key");
  router.HandleFunc(path, [this](ResponseWriter& w, Request& r) { handleDeleteAPIKey(w, r); })
      .Methods({"DELETE"})
      .Name("delete_api_key");
}

// Has two ways to succeed. With a public key in the request the holder already has the private
// half and the body stays absent; without one a pair is made here and the private key is returned.
void apiKeyV1::handleCreateAPIKey(ResponseWriter& w, Request& r) {
  setHeaders(w);
  createAPIKeyRequest req;
  if (auto st = decodeBody(r, req); !st) {
    sevlog::Error("handleCreateAPIKey: failed parsing request body: ", st.error().text());
    return api_envelope::WriteFail(w, 400, "invalid request body");
  }
  sevlog::V(4).Info("handleCreateAPIKey: Input: ", sevlog::Untrusted(platform::Sprintf("%+v", req)));
  if (!tap::ValidID(req.Id)) {
    sevlog::Errorf("handleCreateAPIKey: Invalid ID: %s", sevlog::Untrusted(req.Id));
    return api_envelope::WriteFail(w, 400, "Invalid ID");
  }
  // A ttl of 0 would set the expiry equal to the creation time.
  if (req.TTL == 0) {
    sevlog::Error("handleCreateAPIKey: Missing TTL");
    return api_envelope::WriteFail(w, 400, "missing TTL");
  }
  if (auto st = validateGroupInput(req.Groups); !st) {
    sevlog::Errorf("handleCreateAPIKey: %s", st.error().text());
    return api_envelope::WriteFail(w, 400, st.error().text());
  }
  // Decoding goes from base64 to DER to key to RSA key, with a message of its own at each step, so
  // the caller can tell which layer is wrong. All of it happens before the manager is called, so a
  // bad key stores nothing.
  if (!req.PublicKey.empty()) {
    auto der = auth::Base64Decode(req.PublicKey);
    if (!der) {
      sevlog::Error("handleCreateAPIKey: failed decoding base64 public key input: ", der.error().text());
      return api_envelope::WriteFail(w, 400, "Public key not in valid base64 format");
    }
    auto key = tap::keys::ParsePKIXPublicKey(*der);
    if (!key) {
      sevlog::Error("handleCreateAPIKey: failed decoding public key input: ", key.error().text());
      return api_envelope::WriteFail(w, 400, "Public key not in valid PKIX, ASN.1 DER format");
    }
    // The type is tested before PublicOf is asked. Both branches give a Result, so the one check
    // below covers a key of another kind and a failed extraction alike.
    auto pub = tap::keys::IsRSA(*key) ? tap::keys::PublicOf(*key) : platform::Result<tap::keys::RSAPublicKey>(
                                                                        platform::fail("not RSA"));
    if (!pub) {
      sevlog::Error("handleCreateAPIKey: public key not RSA: ");
      return api_envelope::WriteFail(w, 400, "Public key not in RSA");
    }
    if (auto st = manager_->CreateAPIKeyWithPublicKey(req.Id, req.Groups, seconds(req.TTL), *pub); !st)
      return failCreate(w, st.error());
    return api_envelope::WriteOK(w);
  }
  auto key = manager_->CreateAPIKey(req.Id, req.Groups, seconds(req.TTL));
  if (!key) return failCreate(w, key.error());
  // The private key travels as PKCS #1 DER in base64, the form NewAPIKeyClient decodes. Quote is
  // needed because the envelope takes the body as JSON text, not as a plain string.
  auto der = tap::keys::MarshalPKCS1PrivateKey(*key);
  if (!der) return failCreate(w, der.error());
  // The holder's copy of the private key; the server keeps none.
  api_envelope::WriteOK(w, "", platform::json::Quote(auth::Base64Encode(*der)));
}

// The groups sent replace the old ones completely, so a caller adding one group must send the full
// list. A successful update also ends the key's existing sessions, through the manager.
void apiKeyV1::handleUpdateAPIKey(ResponseWriter& w, Request& r) {
  setHeaders(w);
  updateAPIKeyRequest req;
  if (auto st = decodeBody(r, req); !st) {
    sevlog::Error("handleUpdateAPIKey: failed parsing request body: ", st.error().text());
    return api_envelope::WriteFail(w, 400, "invalid request body");
  }
  sevlog::V(4).Info("handleUpdateAPIKey: Input: ", sevlog::Untrusted(platform::Sprintf("%+v", req)));
  if (!tap::ValidID(req.Id)) {
    sevlog::Error("handleUpdateAPIKey: Invalid ID: ", sevlog::Untrusted(req.Id));
    return api_envelope::WriteFail(w, 400, "");
  }
  if (auto st = validateGroupInput(req.Groups); !st) {
    sevlog::Errorf("handleUpdateAPIKey: %s", st.error().text());
    return api_envelope::WriteFail(w, 400, st.error().text());
  }
  if (auto st = manager_->UpdateAPIKey(req.Id, req.Groups, seconds(req.TTL)); !st) {
    sevlog::Error("handleUpdateAPIKey: failed updating API key: ", st.error().text());
    return api_envelope::WriteFail(w, 500, "failed updating API key");
  }
  api_envelope::WriteOK(w);
}

void apiKeyV1::handleGetAPIKey(ResponseWriter& w, Request& r) {
  setHeaders(w);
  std::string id = r.url.Query().Get("id");
  sevlog::V(4).Info("handleGetAPIKey: Id: ", sevlog::Untrusted(id));
  // An empty id skips the check because it asks for all keys. An id that is valid but unknown is
  // answered with OK and an empty list, not with an error.
  if (!id.empty() && !tap::ValidID(id)) {
    sevlog::Error("handleGetAPIKey: Invalid ID: ", sevlog::Untrusted(id));
    return api_envelope::WriteFail(w, 400, "Invalid ID");
  }
  auto keys = manager_->GetAPIKeys(id);
  if (!keys) {
    // A store failure is not an empty list.
    sevlog::Error("handleGetAPIKey: failed retrieving api keys: ", keys.error().text());
    return api_envelope::WriteFail(w, 500, "failed retrieving api keys");
  }
  api_envelope::WriteOK(w, "", api_envelope::BodyJSON(*keys, true));
}

// Takes the id from the body, unlike get, which reads it from the query.
void apiKeyV1::handleDeleteAPIKey(ResponseWriter& w, Request& r) {
  setHeaders(w);
  deleteAPIKeyRequest req;
  if (auto st = decodeBody(r, req); !st) {
    sevlog::Error("handleDeleteAPIKey: failed parsing request body: ", st.error().text());
    return api_envelope::WriteFail(w, 400, "invalid request body");
  }
  sevlog::V(4).Info("handleDeleteAPIKey: Input: ", sevlog::Untrusted(req.Id));
  if (!tap::ValidID(req.Id)) {
    sevlog::Error("handleDeleteAPIKey: Invalid ID: ", sevlog::Untrusted(req.Id));
    return api_envelope::WriteFail(w, 400, "Bad Request");
  }
  // OK means that the record is gone. Failures to revoke sessions or remove the key from the
  // exchange's store are logged by the manager and do not show in this answer.
  if (auto st = manager_->DeleteAPIKey(req.Id); !st) {
    // A store failure is not a deletion.
    sevlog::Error("handleDeleteAPIKey: failed deleting api key: ", st.error().text());
    return api_envelope::WriteFail(w, 500, "failed deleting API key");
  }
  api_envelope::WriteOK(w);
}

}  // namespace api_keys
