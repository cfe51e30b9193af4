// A small program that writes log lines as its arguments say, for the log tests:
//   probe [setting=value ...] [info|warning|error|fatal|v<N>|infof|ln|empty|burst:<N>] ...
// Settings: log_dir, log_file, logtostderr, alsologtostderr, stderrthreshold, v, vmodule,
// skip_headers, log_backtrace_at, maxsize.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sevlog/sevlog.hpp"

// A value whose text form itself writes a log line.
struct Chatty {
  std::string String() const {
    sevlog::Info("inner line");
    return "chatty";
  }
};

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    if (eq != std::string::npos) {
      std::string k = a.substr(0, eq), v = a.substr(eq + 1);
      platform::Status st;
      if (k == "log_dir") sevlog::SetLogDir(v);
      else if (k == "log_file") sevlog::SetLogFile(v);
      else if (k == "logtostderr") sevlog::SetToStderr(v == "true");
      else if (k == "alsologtostderr") sevlog::SetAlsoToStderr(v == "true");
      else if (k == "skip_headers") sevlog::SetSkipHeaders(v == "true");
      else if (k == "stderrthreshold") st = sevlog::SetSeverityThreshold(v);
      else if (k == "v") st = sevlog::SetVerbosity(v);
      else if (k == "vmodule") st = sevlog::SetVModule(v);
      else if (k == "log_backtrace_at") st = sevlog::SetTraceLocation(v);
      else if (k == "maxsize") sevlog::MaxSize = std::stoull(v);
      if (!st) {
        std::printf("set %s: %s\n", k.c_str(), st.error().text().c_str());
        return 3;
      }
      continue;
    }
    if (a == "info") sevlog::Info("info line ", 1);
    else if (a == "warning") sevlog::Warning("warning line");
    else if (a == "error") sevlog::Error("error line");
    else if (a == "infof") sevlog::Infof("formatted %d %q", 7, "x");
    else if (a == "ln") sevlog::Infoln("a", 1, "b");
    else if (a == "nl") sevlog::Info("ends with newline\n");
    else if (a == "empty") sevlog::Info("");
    else if (a == "nested") sevlog::Infof("outer %v line", Chatty{});
    else if (a == "fatal") sevlog::Fatalf("fatal line %d", 42);
    else if (a[0] == 'v') {
      int n = std::atoi(a.c_str() + 1);
      if (sevlog::V(n)) sevlog::Infof("detail level %d", n);
      sevlog::V(n).Info("verbose info ", n);
    } else if (a.rfind("burst:", 0) == 0) {
      int n = std::atoi(a.c_str() + 6);
      for (int k = 0; k < n; ++k) sevlog::Infof("burst line %d", k);
    }
  }
  sevlog::Flush();
  return 0;
}
