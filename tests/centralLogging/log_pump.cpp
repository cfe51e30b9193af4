// A program that writes numbered lines through the levelled log as fast as it can while its
// log agent ships them to a log server, for the end-to-end shipping test:
//   log_pump URL LOG_DIR MAX_LOG_SIZE FIRST_COUNT GATE_FILE SECOND_COUNT [LAST_GATE_FILE]
// It writes FIRST_COUNT lines, waits for GATE_FILE to exist, writes SECOND_COUNT more (with
// LAST_GATE_FILE: half of them, then waits for LAST_GATE_FILE to exist before the other half),
// and then keeps running (shipping) until it is killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "centralLogging/agent.hpp"
#include "http_clients/http_clients.hpp"
#include "sevlog/sevlog.hpp"

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: log_pump URL LOG_DIR MAX_LOG_SIZE FIRST_COUNT GATE_FILE SECOND_COUNT [LAST_GATE_FILE]\n");
    return 2;
  }
  std::string url = argv[1];
  sevlog::SetLogDir(argv[2]);
  sevlog::SetAlsoToStderr(false);
  sevlog::MaxSize = std::stoull(argv[3]);
  long first = std::stol(argv[4]), second = std::stol(argv[6]);
  std::string gate = argv[5];
  std::string lastGate = argc == 8 ? argv[7] : "";

  http_clients::SetClientConfiguration({});
  sevlog::Info("pump starting");
  sevlog::Flush();
  centralLogging::AgentTimings t;
  t.resendInterval = std::chrono::milliseconds(200);
  t.pausedRetryInterval = std::chrono::milliseconds(100);
  t.pausedRetries = 600;  // a refused line is held 60 seconds
  t.pollInterval = std::chrono::milliseconds(50);
  auto agent = centralLogging::NewLogAgent(
      centralLogging::NewRestSenderWithDynamicUrl([url] { return url; }, "pump"), sevlog::LogDir(), t);
  if (auto st = agent->Run(); !st) {
    std::fprintf(stderr, "agent: %s\n", st.error().text().c_str());
    return 1;
  }
  long n = 0;
  for (; n < first; ++n) sevlog::Infof("pump line %07d", n);
  sevlog::Flush();
  auto waitFor = [](const std::string& file) {
    while (access(file.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  waitFor(gate);
  if (!lastGate.empty()) {
    for (; n < first + second / 2; ++n) sevlog::Infof("pump line %07d", n);
    sevlog::Flush();
    waitFor(lastGate);
  }
  for (; n < first + second; ++n) sevlog::Infof("pump line %07d", n);
  sevlog::Flush();
  std::printf("written %ld\n", n);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
