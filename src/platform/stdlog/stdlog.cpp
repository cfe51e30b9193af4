/*
 * Builds each log line first and then passes it to the current output under g_mu, so lines reach
 * the output one at a time and SetOutput cannot replace the function during a call.
 */
#include "platform/stdlog/stdlog.hpp"

#include <time.h>

#include <cstdio>
#include <mutex>

namespace platform::stdlog {

namespace {
std::mutex g_mu;
Output g_out = [](std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
};
}  // namespace

void SetOutput(Output out) {
  std::lock_guard lk(g_mu);
  g_out = std::move(out);
}

std::string Prefix() {
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Print(std::string_view text) {
  std::string line = Prefix();
  line.append(text);
  // The prefix ends in a space, so back() is valid even for an empty text.
  if (line.back() != '\n') line.push_back('\n');
  // The output must not call Print or SetOutput itself: this mutex is not recursive.
  std::lock_guard lk(g_mu);
  if (g_out) g_out(line);
}

}  // namespace platform::stdlog
