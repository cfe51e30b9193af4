// Central logging throughput, each figure against a reference measured in the same run:
//  - lines per second through POST /log into the disk store, with 1 and 8 senders each on its
//    own kept-alive connection, against the same POSTs to a route that only reads the body and
//    answers the same envelope (goal: at least 0.7x);
//  - the log agent's shipping rate (lines appended to a followed file until the server has
//    received them all) against a plain loop posting the same lines over one kept-alive
//    connection (goal: at least 0.8x).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "centralLogging/agent.hpp"
#include "http_clients/http_clients.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"
#include "registry/backend/disklogserver/backend.hpp"
#include "registry/log_server/log_server.hpp"
#include "sevlog/sevlog.hpp"

namespace {

namespace hs = platform::httpserver;
using Clock = std::chrono::steady_clock;

const char kOK[] = "{\"status\":\"OK\",\"body\":null,\"message\":\"\"}\n";

std::string Line(int sender, long i) {
  return "{\"machine_name\":\"bench-host\",\"service\":\"bench" + std::to_string(sender) +
         "\",\"host\":\"\",\"content\":\"I1217 07:41:08.659426 27848 bench.cpp:42] benchmark line " +
         std::to_string(i) + " with some ordinary text in it\"}\n";
}

// Lines per second that `senders` threads post to path within the duration.
double Rate(const std::string& url, const std::string& path, int senders, std::chrono::milliseconds d) {
  std::atomic<long> total{0};
  std::vector<std::thread> ts;
  auto end = Clock::now() + d;
  auto start = Clock::now();
  for (int s = 0; s < senders; ++s) {
    ts.emplace_back([&, s] {
      platform::httpclient::Client c({}, platform::Duration(std::chrono::seconds(10)));
      long n = 0;
      while (Clock::now() < end) {
        auto r = c.Post(url + path, "application/json", Line(s, n));
        if (!r || r->StatusCode != 200) {
          std::fprintf(stderr, "post failed\n");
          break;
        }
        ++n;
      }
      total += n;
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return total / secs;
}

}  // namespace

int main() {
  sevlog::SetAlsoToStderr(false);
  (void)sevlog::SetSeverityThreshold("FATAL");
  char tmpl[] = "/tmp/kova-log-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  sevlog::SetLogDir(dir);
  {
    auto store = std::make_shared<registry::backend::disklogserver::Backend>(dir, "logs", "files",
                                                                               centralLogging::LogWriterOptions{});
    registry::log_server::LogServer ls(store);
    platform::router::Router router;
    ls.RegisterRoutes(router);
    std::atomic<long> received{0};
    router.Path("/noop").Methods({"POST"}).HandlerFunc([&](hs::ResponseWriter& w, hs::Request& r) {
      (void)r.ReadAll();
      ++received;
      (void)w.Write(kOK);
    });
    // The agent's reference target: counts the lines and answers like the log server.
    router.Path("/count/log").Methods({"POST"}).HandlerFunc([&](hs::ResponseWriter& w, hs::Request& r) {
      (void)r.ReadAll();
      ++received;
      (void)w.Write(kOK);
    });
    hs::Server server(router.AsHandler());
    auto port = server.Listen("127.0.0.1:0");
    if (!port || !server.Start()) return 1;
    std::string url = "http://127.0.0.1:" + std::to_string(*port);

    // Alternating rounds; the median of the rounds' ratios is reported, as the machine is shared.
    auto d = std::chrono::milliseconds(1500);
    for (int senders : {1, 8}) {
      std::vector<double> ratios;
      double logSum = 0, noopSum = 0;
      for (int round = 0; round < 5; ++round) {
        double noop = Rate(url, "/noop", senders, d);
        double log = Rate(url, "/log", senders, d);
        ratios.push_back(log / noop);
        logSum += log;
        noopSum += noop;
      }
      std::sort(ratios.begin(), ratios.end());
      std::printf("POST /log, %d sender(s): %.0f lines/s into the disk store, %.0f lines/s to a no-op route: median ratio %.2fx over 5 rounds (min %.2fx, max %.2fx; goal >= 0.7x)\n",
                  senders, logSum / 5, noopSum / 5, ratios[2], ratios.front(), ratios.back());
    }

    // The agent: the lines are in the followed file before it starts, so the figure is its
    // shipping rate alone.
    const long lines = 20000;
    std::string agentDir = dir + "/agent";
    std::filesystem::create_directories(agentDir);
    {
      std::ofstream f(agentDir + "/prog.log.1");
      for (long i = 0; i < lines; ++i)
        f << "I1217 07:41:08.659426 27848 bench.cpp:42] benchmark line " << i << " with some ordinary text in it\n";
    }
    std::filesystem::create_symlink("prog.log.1", agentDir + "/prog.INFO");
    http_clients::SetClientConfiguration({});
    double plainTotal = 0, agentTotal = 0;
    std::vector<double> agentRatios;
    for (int round = 0; round < 5; ++round) {
      double plainSecs = 0, agentSecs = 0;
      // Plain loop over one kept-alive connection.
      received = 0;
      auto t0 = Clock::now();
      {
        platform::httpclient::Client c({}, platform::Duration(std::chrono::seconds(10)));
        for (long i = 0; i < lines; ++i) (void)c.Post(url + "/count/log", "application/json", Line(0, i));
      }
      plainSecs += std::chrono::duration<double>(Clock::now() - t0).count();
      // The agent.
      received = 0;
      centralLogging::AgentTimings t;
      t.pollInterval = std::chrono::milliseconds(10);
      auto agent = centralLogging::NewLogAgent(
          centralLogging::NewRestSenderWithDynamicUrl([&] { return url + "/count"; }, "bench"), agentDir, t);
      agent->followName = "prog.INFO";
      t0 = Clock::now();
      (void)agent->Run();
      while (received.load() < lines) std::this_thread::sleep_for(std::chrono::microseconds(200));
      agentSecs += std::chrono::duration<double>(Clock::now() - t0).count();
      agent->Stop();
      agentRatios.push_back(plainSecs / agentSecs);
      plainTotal += plainSecs;
      agentTotal += agentSecs;
    }
    std::sort(agentRatios.begin(), agentRatios.end());
    std::printf("log agent: %.0f lines/s shipped, plain posting loop on one connection: %.0f lines/s: median ratio %.2fx over 5 rounds (min %.2fx, max %.2fx; goal >= 0.8x)\n",
                5 * lines / agentTotal, 5 * lines / plainTotal, agentRatios[2], agentRatios.front(), agentRatios.back());
    server.Stop();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
