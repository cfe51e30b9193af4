// One HTTP request from a test: method, address, an optional Authorization header and an
// optional JSON body; a failed exchange gives an empty answer (status 0).
#pragma once

#include <string>

#include "platform/httpclient/httpclient.hpp"

namespace testsupport {

inline platform::httpclient::Response HttpDo(platform::httpclient::Client& client, const std::string& method,
                                             const std::string& url, const std::string& auth = "",
                                             const std::string& body = "") {
  platform::httpclient::Request r;
  r.Method = method;
  r.URL = url;
  if (!auth.empty()) r.Headers.Set("Authorization", auth);
  if (!body.empty()) {
    r.Headers.Set("Content-Type", "application/json");
    r.Body = body;
  }
  auto a = client.Do(r);
  return a ? *a : platform::httpclient::Response{};
}

}  // namespace testsupport
