/*
 * Builds the handlers that stand around a request: each function takes the next handler and
 * returns one that either calls it or answers in its place with a JSON envelope. Authentication
 * and authorization read their callbacks from g_services on each request, so SetAuthServices takes
 * effect without rebuilding the handlers. An authenticated user travels inward as a request value
 * under kUserKey, and a fault travels outward as an exception until recoverHandler turns it into a
 * 500.
 */
#include "middleware/handlers.hpp"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "cent_common/errors.hpp"
#include "platform/readmostly/read_mostly.hpp"
#include "sevlog/sevlog.hpp"

namespace middleware {

namespace {
// Read at every guarded request, replaced at start-up (and by tests).
platform::readmostly::ReadMostly<AuthServices> g_services;

// Go's encoding/json string form with HTML escaping; invalid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence.
    int len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The lead byte gives its low bits and each later byte six more: C3 A9 has length 2 and yields
    // 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // The length test comes first so that a sequence cut off at the end of the text is never read
    // past it.
    bool valid = len > 0 && i + size_t(len) <= s.size();
    for (int k = 1; valid && k < len; ++k) {
      unsigned char cc = s[i + size_t(k)];
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      // Refuses values written in more bytes than needed (C0 80 decodes to 0), surrogates, and
      // values above the Unicode range.
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        valid = false;
    }
    if (!valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, size_t(len)));
    }
    i += size_t(len);
  }
  out += '"';
}

const auto g_process_start = std::chrono::steady_clock::now();

void WriteEnvelope(ResponseWriter& w, int code, std::string_view status, std::string_view message) {
  w.WriteHeader(code);
  (void)w.Write(Envelope(status, message));
}
}  // namespace

void SetAuthServices(AuthServices s) { g_services.Set(std::move(s)); }

AuthServices GetAuthServices() { return g_services.Get(); }

std::string Envelope(std::string_view status, std::string_view message) {
  std::string out = "{\"status\":";
  AppendJSONString(out, status);
  out += ",\"message\":";
  AppendJSONString(out, message);
  out += "}\n";
  return out;
}

std::string NowText() {
  auto sys = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  time_t secs = time_t(ns / 1000000000);
  long frac = long(ns % 1000000000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[128];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  // The fraction is padded to nine digits before its trailing zeros go: 250000000 ns gives ".25"
  // and 120 ns gives ".00000012". A whole second gets no dot.
  if (frac) {
    char f[16];
    snprintf(f, sizeof f, "%09ld", frac);
    std::string fs = f;
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    out += "." + fs;
  }
  // The sign is printed apart from the absolute value, so that hours and minutes both come out
  // positive: -12600 seconds gives -0330.
  long off = tm.tm_gmtoff;
  char z[64];
  snprintf(z, sizeof z, " %c%02ld%02ld ", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  out += z;
  out += tm.tm_zone ? tm.tm_zone : "UTC";
  // Seconds since this module's start-up by the steady clock, which setting the system clock does
  // not move.
  double mono = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_process_start).count();
  char m[64];
  snprintf(m, sizeof m, " m=%+.9f", mono);
  out += m;
  return out;
}

Handler jsonHandler(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // Set before next runs, so the type is in place when the answer is written and next can still
    // replace it.
    w.header().Set("Content-Type", "application/json");
    next(w, r);
  };
}

// A handler that deferred its answer before faulting has handed the answer over: the envelope
// written here then goes nowhere (the deferred writer ignores it), and the answer's owner
// answers, or, when the fault dropped the answer, the server sends its 500.
Handler recoverHandler(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string fault;
    // Clauses are tried in order, so the server's abort is let through before the catch-all could
    // turn it into an answer.
    try {
      next(w, r);
      return;
    } catch (const platform::httpserver::AbortHandler&) {
      throw;  // the server's own abort: no log line, no answer
    } catch (const std::exception& e) {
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
    sevlog::Error("Recovered in f: ", sevlog::Untrusted(fault));
    // The answer carries the time but not the fault text, which goes only to the log; the time
    // helps find the entry there.
    WriteEnvelope(w, 500, "FAIL", "Internal Server Error. Check controller log from " + NowText());
  };
}

Handler corsHandler(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    sevlog::V(3).Info("Cors middleware");
    w.header().Add("Access-Control-Allow-Origin", "*");
    next(w, r);
  };
}

Handler authHandler(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // A browser sends its CORS preflight as OPTIONS without credentials, so requiring them would
    // stop the real request from ever being sent.
    if (r.method == "OPTIONS") {
      next(w, r);
      return;
    }
    sevlog::V(3).Info("Doing auth handler");
    AuthOutcome out;
    {
      // A copy: the services may be replaced while it runs.
      std::function<AuthOutcome(Request&)> auth = g_services.Read().authenticate;
      // Without a configured service the outcome carries an error, so the request gets a 401
      // instead of passing through.
      if (auth) {
        out = auth(r);
      } else {
        out.error = platform::Error(cent_common::kConfigurationError, "No authentication methods configured");
      }
    }
    if (!out.error && out.accepted) {
      sevlog::V(3).Info("user: ", sevlog::Untrusted(out.user_text));
      // Stored before next runs, so that inner handlers can read the user from the request.
      r.SetValue(kUserKey, std::move(out.user));
      next(w, r);
      return;
    }
    sevlog::Info("Unauthenticated request: ", sevlog::Untrusted(out.error ? out.error->text() : std::string()));
    WriteEnvelope(w, 401, "FAIL", "Authentication Required");
  };
}

Handler authorizationHandler(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (r.method == "OPTIONS") {
      next(w, r);
      return;
    }
    std::function<bool(Request&)> check = g_services.Read().check;
    // An unset check refuses the request. The check sees the request as it stands, so if it reads
    // the user under kUserKey, authHandler must be further out in the chain.
    if (check && check(r)) {
      next(w, r);
      return;
    }
    WriteEnvelope(w, 403, "FAIL", "Unauthorized");
  };
}

}  // namespace middleware
