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

// The metrics page of the etcd member at `clientURL` ("http://127.0.0.1:port"); empty when it
// does not answer.
inline std::string StoreMetrics(const std::string& clientURL) {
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
  return ok ? "\n" + m : std::string();
}

// The samples of metric `name` (the text before "{" or " "), summed by their grpc_method label
// ("" for a sample without one).
inline CallCounts MetricByMethod(const std::string& m, const std::string& name) {
  CallCounts out;
  for (const char* after : {"{", " "}) {
    const std::string head = "\n" + name + after;
    size_t pos = 0;
    while ((pos = m.find(head, pos)) != std::string::npos) {
      size_t end = m.find('\n', pos + 1);
      std::string line = m.substr(pos + 1, end - pos - 1);
      size_t sp = line.rfind(' ');
      std::string method;
      size_t mp = line.find("grpc_method=\"");
      if (mp != std::string::npos) {
        mp += 13;
        method = line.substr(mp, line.find('"', mp) - mp);
      }
      out[method] += std::atof(line.substr(sp + 1).c_str());
      pos = end;
    }
  }
  return out;
}

// etcd's own count of the gRPC calls it has started, by method, at the member at `clientURL`;
// empty when it does not answer.
inline CallCounts StoreCalls(const std::string& clientURL) {
  return MetricByMethod(StoreMetrics(clientURL), "grpc_server_started_total");
}

// Where the store's time goes, from its histograms: the mean time per call kind between two
// reads of the metrics page, as etcd measured it from a request's arrival to its answer (only
// with etcd's "--metrics extensive"), and its write-ahead log's fsync and backend commit times.
struct StoreTimes {
  CallCounts handlingSum, handlingCount;  // by method
  double fsyncSum = 0, fsyncCount = 0, commitSum = 0, commitCount = 0;
};
inline StoreTimes ReadStoreTimes(const std::string& clientURL) {
  std::string m = StoreMetrics(clientURL);
  StoreTimes t;
  t.handlingSum = MetricByMethod(m, "grpc_server_handling_seconds_sum");
  t.handlingCount = MetricByMethod(m, "grpc_server_handling_seconds_count");
  t.fsyncSum = MetricByMethod(m, "etcd_disk_wal_fsync_duration_seconds_sum")[""];
  t.fsyncCount = MetricByMethod(m, "etcd_disk_wal_fsync_duration_seconds_count")[""];
  t.commitSum = MetricByMethod(m, "etcd_disk_backend_commit_duration_seconds_sum")[""];
  t.commitCount = MetricByMethod(m, "etcd_disk_backend_commit_duration_seconds_count")[""];
  return t;
}

// "Range 0.31 ms, Txn 2.10 ms, ...; WAL fsync 1.20 ms (410/s), backend commit ..." between two
// reads `seconds` apart.
inline std::string StoreTimesText(const StoreTimes& a, const StoreTimes& b, double seconds) {
  std::string out;
  char buf[160];
  for (auto& [method, sum] : b.handlingSum) {
    double n = b.handlingCount.count(method) ? b.handlingCount.at(method) : 0;
    double n0 = a.handlingCount.count(method) ? a.handlingCount.at(method) : 0;
    double s0 = a.handlingSum.count(method) ? a.handlingSum.at(method) : 0;
    if (n - n0 < 1 || method == "Watch" || method == "LeaseKeepAlive") continue;  // streams
    std::snprintf(buf, sizeof buf, "%s%s %.2f ms", out.empty() ? "" : ", ", method.c_str(), 1e3 * (sum - s0) / (n - n0));
    out += buf;
  }
  auto mean = [](double s, double n) { return n > 0 ? 1e3 * s / n : 0.0; };
  std::snprintf(buf, sizeof buf, "%sWAL fsync %.2f ms (%.0f/s), backend commit %.2f ms (%.0f/s)", out.empty() ? "" : "; ",
                mean(b.fsyncSum - a.fsyncSum, b.fsyncCount - a.fsyncCount), (b.fsyncCount - a.fsyncCount) / seconds,
                mean(b.commitSum - a.commitSum, b.commitCount - a.commitCount), (b.commitCount - a.commitCount) / seconds);
  return out + buf;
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
