/*
 * Writes the registry's JSON reply envelope and wraps handlers with recovery, access checks,
 * logging and headers. The reply writers share one encoder and run it before sending the status,
 * so a payload that fails to encode can still become a 500. Each wrapper owns the handler it is
 * given and returns a new one, so wrappers nest, and the nesting order decides what each one
 * covers: recovery catches faults only from what it encloses.
 */
#include "registry/http_common/http_common.hpp"

#include "middleware/handlers.hpp"
#include "platform/json/json.hpp"
#include "platform/stdlog/stdlog.hpp"
#include "sevlog/sevlog.hpp"

KOVA_DEFINE_RECORD(registry::http_common::StandardResponse, "StandardResponse",
                   KOVA_FIELD(Status, "status"), KOVA_FIELD(Body, "body"), KOVA_FIELD(Message, "message"));

namespace registry::http_common {

platform::Result<std::string> EncodeResponse(std::string_view status, std::optional<platform::reflect::CRef> body,
                                             std::string_view message) {
  std::string out = "{\"status\":";
  platform::json::AppendQuoted(out, status);
  out += ",\"body\":";
  if (body) {
    // On failure the partly built text is dropped with the function, so no half-written JSON
    // reaches a client.
    if (auto st = platform::json::AppendJSON(out, *body); !st) return std::unexpected(st.error());
  } else {
    out += "null";
  }
  out += ",\"message\":";
  platform::json::AppendQuoted(out, message);
  out += "}\n";
  return out;
}

void OutputJsonOK(ResponseWriter& w, std::optional<platform::reflect::CRef> body) {
  auto text = EncodeResponse(kStatusOK, body, "");
  if (!text) {
    // This cannot loop back here: the error reply is encoded with a null body, not with the
    // payload that failed.
    OutputJsonError(w, text.error(), 500);
    return;
  }
  w.WriteHeader(200);
  (void)w.Write(*text);
}

void OutputJsonFail(ResponseWriter& w, int code, std::string_view message) {
  auto text = EncodeResponse(kStatusFail, std::nullopt, message);
  w.WriteHeader(code);
  // The status goes out even if encoding failed; the reply then has no body.
  if (text) (void)w.Write(*text);
}

void OutputJsonError(ResponseWriter& w, const std::optional<platform::Error>& err, int code) {
  std::string message;
  // Without an error nothing is logged and the message is empty, which lets a caller log the
  // details itself and keep them from the client.
  if (err) {
    sevlog::Error(err->text());
    message = err->text();
  }
  auto text = EncodeResponse(kStatusError, std::nullopt, message);
  if (!text) {
    sevlog::Error(text.error().text());
    platform::httpserver::Error(w, "", 500);
    return;
  }
  // The plain-text error reply, with the JSON text as its body (it already ends in a line end,
  // which the plain reply would add).
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  // The Content-Type above replaces one set earlier, such as that of JsonHeader, so both headers
  // must be set before WriteHeader.
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(*text);
}

Handler RecoverHandler(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    std::string fault;
    try {
      h(w, r);
      return;
    } catch (const platform::httpserver::AbortHandler&) {
      // The server's own abort: it closes the connection, so that a reply cut short is never
      // taken for a whole one.
      throw;
    } catch (const std::exception& e) {
      // Faults may be thrown as exceptions, platform errors or plain strings; each form is reduced
      // to one text for the log. The client gets a fixed message without it.
      fault = e.what();
    } catch (const platform::Error& e) {
      fault = e.text();
    } catch (const std::string& s) {
      fault = s;
    } catch (const char* s) {
      fault = s;
    } catch (...) {
      fault = "unknown fault";
    }
    sevlog::Error("Recovered in f: ", fault);
    w.WriteHeader(500);
    (void)w.Write(middleware::Envelope("FAIL", "Internal Server Error. Check registry log from " + middleware::NowText()));
  };
}

Handler AuthHandler(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    if (r.method == "OPTIONS") {
      h(w, r);
      return;
    }
    // Looked up on each request, not when the handler is wrapped. With no authenticator installed
    // the request falls through to the 401.
    auto services = middleware::GetAuthServices();
    if (services.authenticate) {
      auto out = services.authenticate(r);
      if (out.accepted && !out.error) {
        // The user is attached before the inner handler runs, so code further in can read it from
        // the request.
        r.SetValue(middleware::kUserKey, std::move(out.user));
        h(w, r);
        return;
      }
    }
    w.WriteHeader(401);
    (void)w.Write(middleware::Envelope("FAIL", "Authentication Required"));
  };
}

Handler AuthorizationHandler(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    if (r.method == "OPTIONS") {
      h(w, r);
      return;
    }
    auto services = middleware::GetAuthServices();
    // An unset check refuses the request, just as a check that returns false does.
    if (services.check && services.check(r)) {
      h(w, r);
      return;
    }
    w.WriteHeader(403);
    (void)w.Write(middleware::Envelope("FAIL", "Unauthorized"));
  };
}

Handler Log(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    h(w, r);
    // Runs after the handler, so a fault thrown through this wrapper leaves no access line. The
    // raw request URI is preferred, and the parsed URL is used when it is empty.
    std::string url = r.request_uri.empty() ? r.url.RequestURI() : r.request_uri;
    platform::stdlog::Print(r.remote_addr + " " + r.method + " " + url);
  };
}

Handler CorsHandler(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    // Set before the handler runs, because headers have to be in place when it writes its status.
    w.header().Add("Access-Control-Allow-Origin", "*");
    h(w, r);
  };
}

Handler JsonHeader(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "application/json");
    h(w, r);
  };
}

}  // namespace registry::http_common
