// What the REST handlers share: reading a body, reading a query parameter, the envelope with a
// record as body, and the 413 of an oversized body. Internal to the api package.
#pragma once

#include <string>

#include "api/standard_response.hpp"
#include "platform/errors/error.hpp"
#include "platform/httpserver/request.hpp"
#include "platform/httpserver/response_writer.hpp"
#include "platform/json/json.hpp"
#include "platform/reflect/reflect.hpp"

namespace api::detail {

using platform::httpserver::Request;
using platform::httpserver::ResponseWriter;

// Reads the body (up to the route's limit) and decodes its first JSON value into target.
inline platform::Status ReadBody(Request& r, platform::reflect::Ref target) {
  auto body = r.ReadAll();
  if (!body) return std::unexpected(body.error());
  return platform::json::DecodeBody(*body, target);
}

// True (after answering 413) when the failure is a body over the route's limit.
inline bool AnsweredTooLarge(ResponseWriter& w, const platform::Status& st) {
  if (st || !st.error().is(platform::httpserver::kBodyTooLarge)) return false;
  WriteFail(w, 413, st.error().text());
  return true;
}

// True when the failure is a value of the wrong type (the rest of the body was decoded).
inline bool IsTypeError(const platform::Status& st) {
  return !st && st.error().is(platform::json::kUnmarshalTypeError);
}

// The first value of a query parameter; "" when absent or empty (not given).
inline std::string Query(const Request& r, std::string_view name) { return r.url.Query().Get(name); }

inline void NoStore(ResponseWriter& w) { w.header().Set("Cache-Control", "no-store"); }

// "OK" with the record as body; nonNil writes an empty top-level list or map as [] or {}.
inline void WriteOKBody(ResponseWriter& w, platform::reflect::CRef body, bool nonNil = false) {
  WriteOK(w, {}, BodyJSON(body, nonNil));
}

}  // namespace api::detail
