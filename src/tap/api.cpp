/*
 * Serves the two steps by which a client exchanges a key id for user data: the hand returns a
 * token for an id, and the shake takes the id with a secret and returns the data. Both handlers
 * decode the JSON body, check the id, ask the manager, and map its error kind to a status and a
 * fixed text, so error details stay out of the answer. Nothing is kept here between the two calls.
 */
#include "tap/api.hpp"

#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"

KOVA_DEFINE_RECORD(tap::HandReqPayload, "HandReqPayload", KOVA_FIELD(Id, "id"));
KOVA_DEFINE_RECORD(tap::ShakeReqPayload, "ShakeReqPayload", KOVA_FIELD(Id, "id"), KOVA_FIELD(Secret, "secret"));

namespace tap {

namespace {

using platform::httpserver::Request;
using platform::httpserver::ResponseWriter;

void respondWithMessage(ResponseWriter& w, int code, const std::string& text) {
  w.WriteHeader(code);
  (void)w.Write(text);
}
void badRequestResponseWithMessage(ResponseWriter& w, const std::string& text) { respondWithMessage(w, 400, text); }
void internalErrorResponseWithMessage(ResponseWriter& w, const std::string& text) { respondWithMessage(w, 500, text); }

// Reads the whole body before decoding; a failed read and malformed JSON both come back as a
// failed status, so callers need one 400 branch.
template <class T>
platform::Status decodeBody(Request& r, T& out) {
  auto body = r.ReadAll();
  if (!body) return platform::fail(body.error());
  return platform::json::DecodeFirst(*body, out);
}

}  // namespace

// Compares ASCII ranges, so the locale has no influence: "ab-12" passes, "a_b" stops at the
// underscore.
bool ValidID(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

void tapAPIV1::RegisterRoutes(platform::router::Router& router) {
  // The lambda holds a bare this, so the object must outlive the router's use of its routes and
  // stay in place.
  router.HandleFunc("/" + version_ + "/hand", [this](ResponseWriter& w, Request& r) { handleHand(w, r); })
      .Methods({"POST"})
      .Name("tap_hand");
  router.HandleFunc("/" + version_ + "/shake", [this](ResponseWriter& w, Request& r) { handleShake(w, r); })
      .Methods({"POST"})
      .Name("tap_shake");
}

void tapAPIV1::handleHand(ResponseWriter& w, Request& r) {
  HandReqPayload req;
  if (auto st = decodeBody(r, req); !st) {
    sevlog::Error("TAP hand: invalid request payload", st.error().text());
    return badRequestResponseWithMessage(w, "Bad Request");
  }
  sevlog::V(4).Info("TAP hand: Incoming request body: ", sevlog::Untrusted(req.Id));
  if (!ValidID(req.Id)) {
    sevlog::Error("TAP hand: Invalid ID: ", sevlog::Untrusted(req.Id));
    return badRequestResponseWithMessage(w, "Bad Request");
  }
  auto token = manager_->GetToken(req.Id);
  if (!token) {
    // An expired key and a user error both give 400, with different texts. A server error gives
    // 500 without a log line here; an unrecognised kind is logged, then gives 500 too.
    const auto& e = token.error();
    if (e.is(kTapKeyExpiredError)) return badRequestResponseWithMessage(w, "Key Expired");
    if (e.is(kTapUserError)) return badRequestResponseWithMessage(w, "Bad Request");
    if (!e.is(kTapServerError)) sevlog::Errorf("unknown tap error caught. responding with 500. error: %s", e.text());
    return internalErrorResponseWithMessage(w, "Internal Server Error");
  }
  w.WriteHeader(200);
  (void)w.Write(*token);
}

void tapAPIV1::handleShake(ResponseWriter& w, Request& r) {
  ShakeReqPayload req;
  if (auto st = decodeBody(r, req); !st) {
    sevlog::Error("TAP shake: invalid request payload", st.error().text());
    return badRequestResponseWithMessage(w, "Bad Request");
  }
  if (!ValidID(req.Id)) {
    sevlog::Error("TAP shake: Invalid ID: ", sevlog::Untrusted(req.Id));
    return badRequestResponseWithMessage(w, "Bad Request");
  }
  // The data must already be JSON text: it goes unquoted into the answer below, while the id
  // passes through Quote.
  auto data = manager_->GetUserData(req.Id, req.Secret);
  if (!data) {
    const auto& e = data.error();
    if (e.is(kTapUserError)) return badRequestResponseWithMessage(w, "Bad Request");
    if (!e.is(kTapServerError)) sevlog::Errorf("unknown tap error caught. responding with 500. error: %s", e.text());
    return internalErrorResponseWithMessage(w, "Internal Server Error");
  }
  // ShakeResp {"id", "data"} as Go's encoder writes it, with its line feed.
  std::string out = "{\"id\":" + platform::json::Quote(req.Id) + ",\"data\":" + *data + "}\n";
  w.WriteHeader(200);
  (void)w.Write(out);
}

}  // namespace tap
