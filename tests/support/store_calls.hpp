// etcd's own count of the gRPC calls it has started, by method ("Range", "Txn", "LeaseGrant",
// ...), read from its metrics page: what a piece of work costs the store, counted by the store
// itself. Benchmarks take a count before and after a run and print the difference per item.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using CallCounts = std::map<std::string, double>;

// The counts of the etcd member at `clientURL` ("http://127.0.0.1:port"); empty when it does
// not answer.
inline CallCounts StoreCalls(const std::string& clientURL) {
  CURL* h = curl_easy_init();
  if (!h) return {};
  std::string m;
  const std::string url = clientURL + "/metrics";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &m);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  bool ok = curl_easy_perform(h) == CURLE_OK;
  curl_easy_cleanup(h);
  CallCounts out;
  if (!ok) return out;
  size_t pos = 0;
  while ((pos = m.find("\ngrpc_server_started_total{", pos)) != std::string::npos) {
    size_t end = m.find('\n', pos + 1);
    std::string line = m.substr(pos + 1, end - pos - 1);
    size_t sp = line.rfind(' ');
    std::string method = "?";
    size_t mp = line.find("grpc_method=\"");
    if (mp != std::string::npos) {
      mp += 13;
      method = line.substr(mp, line.find('"', mp) - mp);
    }
    out[method] += std::atof(line.substr(sp + 1).c_str());
    pos = end;
  }
  return out;
}

inline double Total(const CallCounts& c) {
  double t = 0;
  for (auto& [m, n] : c) t += n;
  return t;
}

// The calls made between two counts, per item: "Txn 4.10, Range 2.00, ..." (largest first).
inline std::string PerItem(const CallCounts& before, const CallCounts& after, int items) {
  std::vector<std::pair<double, std::string>> d;
  for (auto& [m, n] : after) {
    double diff = n - (before.count(m) ? before.at(m) : 0);
    if (diff > 0) d.push_back({diff / items, m});
  }
  std::sort(d.rbegin(), d.rend());
  std::string out;
  char buf[64];
  for (auto& [n, m] : d) {
    std::snprintf(buf, sizeof buf, "%s%s %.2f", out.empty() ? "" : ", ", m.c_str(), n);
    out += buf;
  }
  return out;
}

// All calls between two counts, per item.
inline double PerItemTotal(const CallCounts& before, const CallCounts& after, int items) {
  return items > 0 ? (Total(after) - Total(before)) / items : 0.0;
}

}  // namespace testsupport
