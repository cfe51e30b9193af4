// The REST envelope {"status","message","body"} and the cross-origin preflight answer shared
// by the REST API, the configuration routes, the API-key routes and the permission
// administration API. It sits in a package of its own below both the REST API (package api,
// which names it api::StandardResponse) and the authorization package, which use each other's
// neighbours: the REST API reads the authentication configuration and permissions, and the
// permission administration answers in this envelope.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"
#include "platform/httpserver/request.hpp"
#include "platform/httpserver/response_writer.hpp"
#include "platform/reflect/reflect.hpp"

namespace api_envelope {

struct StandardResponse {
  std::string Status;   // "OK" or "FAIL"
  std::string Message;  // always written
  // The body's JSON text; absent: no "body" member ("null" writes a body of null).
  std::optional<std::string> Body;

  const std::string& GetStatus() const { return Status; }
  const std::string& GetMessage() const { return Message; }
};

// One JSON object, members in the order status, message, body, "<" ">" "&" escaped as Go
// escapes them, followed by a line feed.
std::string EncodeStandardResponse(const StandardResponse& r);

// The JSON text of a record for a body (Go's encoding/json form); an encoding failure gives
// null.
std::string BodyJSON(platform::reflect::CRef value, bool nonNil = false);

// Writes the envelope; code 0 leaves the status to the first write (200).
void WriteStandardResponse(platform::httpserver::ResponseWriter& w, int code, const StandardResponse& r);
inline void WriteOK(platform::httpserver::ResponseWriter& w, std::string message = {},
                    std::optional<std::string> body = std::nullopt) {
  WriteStandardResponse(w, 0, StandardResponse{"OK", std::move(message), std::move(body)});
}
inline void WriteFail(platform::httpserver::ResponseWriter& w, int code, std::string message) {
  WriteStandardResponse(w, code, StandardResponse{"FAIL", std::move(message), std::nullopt});
}

// The preflight answer: the three Access-Control headers, 200, empty body.
void HandleOptions(platform::httpserver::ResponseWriter& w, platform::httpserver::Request& r);

}  // namespace api_envelope
