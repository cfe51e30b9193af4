/*
 * Builds the JSON envelope of the REST answers and writes it out. BodyJSON turns a value into JSON
 * text, which EncodeStandardResponse places unquoted in the envelope, while status and message are
 * escaped.
 */
#include "api_envelope/standard_response.hpp"

#include "platform/json/json.hpp"

namespace api_envelope {

std::string EncodeStandardResponse(const StandardResponse& r) {
  std::string out = "{\"status\":";
  platform::json::AppendQuoted(out, r.Status);
  out += ",\"message\":";
  platform::json::AppendQuoted(out, r.Message);
  // Without a Body the member is left out altogether, which differs from a Body holding the text
  // null.
  if (r.Body) {
    out += ",\"body\":";
    out += *r.Body;
  }
  out += "}\n";
  return out;
}

std::string BodyJSON(platform::reflect::CRef value, bool nonNil) {
  platform::json::Options o;
  o.non_nil = nonNil;
  auto t = platform::json::Marshal(value, o);
  // A value that can't be encoded becomes null and the error is dropped.
  return t ? *t : std::string("null");
}

void WriteStandardResponse(platform::httpserver::ResponseWriter& w, int code, const StandardResponse& r) {
  // Code 0 sets no status here and leaves it to the writer.
  if (code) w.WriteHeader(code);
  (void)w.Write(EncodeStandardResponse(r));
}

void HandleOptions(platform::httpserver::ResponseWriter& w, platform::httpserver::Request&) {
  w.header().Add("Access-Control-Allow-Methods", "GET, POST, DELETE, PUT");
  w.header().Add("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept, Authorization");
  w.header().Add("Access-Control-Request-Headers", "origin, content-type");
  w.WriteHeader(200);
}

}  // namespace api_envelope
