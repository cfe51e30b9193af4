// The registry's reply envelope and the wrappers of its routers.
//
// Every registry route answers {"status","body","message"} (all three keys always written,
// compact, HTML characters escaped, one line end): "OK" with the payload, "FAIL" for a
// failure the handler reports itself, "ERROR" for one written by OutputJsonError. The
// authentication, authorization and recovery wrappers answer in the controller's envelope
// {"status","message"} instead, as the controller's own wrappers do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"
#include "platform/httpserver/request.hpp"
#include "platform/httpserver/response_writer.hpp"
#include "platform/reflect/reflect.hpp"

namespace registry::http_common {

using platform::httpserver::Handler;
using platform::httpserver::Request;
using platform::httpserver::ResponseWriter;

// The envelope as a record, for readers of registry replies. Writers use the functions below,
// which take the payload as any described value.
struct StandardResponse {
  std::string Status;
  platform::Any Body;
  std::string Message;
};

inline constexpr std::string_view kStatusOK = "OK";
inline constexpr std::string_view kStatusFail = "FAIL";
inline constexpr std::string_view kStatusError = "ERROR";

// The envelope's text with its line end; an absent body is null.
platform::Result<std::string> EncodeResponse(std::string_view status,
                                             std::optional<platform::reflect::CRef> body,
                                             std::string_view message);

// Success: status 200 (unless the handler set one already) and {"status":"OK","body":...}.
// A payload that cannot be encoded is logged and answered by OutputJsonError with 500.
void OutputJsonOK(ResponseWriter& w, std::optional<platform::reflect::CRef> body = std::nullopt);
// A failure the handler reports itself: the status code, then {"status":"FAIL","body":null,...}.
void OutputJsonFail(ResponseWriter& w, int code, std::string_view message);
// The shared error reply: the error (when given) logged at error level, then a plain-text
// reply (Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff") with
// the code and {"status":"ERROR","body":null,"message":text} and a line end as its body.
void OutputJsonError(ResponseWriter& w, const std::optional<platform::Error>& err, int code);

// Catches a fault of the handler: logs "Recovered in f: " and the fault, answers 500 with
// the controller's envelope. The server's own abort passes through to the server, which
// ends the connection without a log line or a further byte.
Handler RecoverHandler(Handler h);
// OPTIONS passes unauthenticated; otherwise the process-wide authenticators decide, and a
// refusal is 401 {"status":"FAIL","message":"Authentication Required"} (nothing logged).
Handler AuthHandler(Handler h);
// OPTIONS passes; otherwise the permission check decides, and a refusal is 403
// {"status":"FAIL","message":"Unauthorized"}.
Handler AuthorizationHandler(Handler h);
// After the handler: one access line "remote method url" through the plain logger.
Handler Log(Handler h);
// Adds Access-Control-Allow-Origin: * and calls the handler.
Handler CorsHandler(Handler h);
// Sets Content-Type: application/json and calls the handler.
Handler JsonHeader(Handler h);

}  // namespace registry::http_common

KOVA_DECLARE_TYPE(registry::http_common::StandardResponse);
