// Entry point of the controller.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "cent_common/clean_logs.hpp"
#include "controllermain/options.hpp"
#include "controllermain/version.hpp"
#include "platform/rlimit/rlimit.hpp"
#include "registry/backend/disk/disk.hpp"
#include "sevlog/sevlog.hpp"

namespace {

// The start-up sequence is being built up: today it logs the start and stays up, so that the
// ini file's hang-up re-reads and the log files can be used.
int Main(const std::string& version) {
  if (controllermain::print_version.Get()) {
    std::printf("Controller version:  %s\n", version.c_str());
    return 0;
  }
  auto unknown = utils::flag::GetUnknownArgs();
  if (!unknown.empty()) {
    std::string joined;
    for (size_t i = 0; i < unknown.size(); ++i) joined += (i ? ", " : "") + unknown[i];
    sevlog::Warningf("Unknown arguments used: %s\n", joined);
  }
  sevlog::Infof("kova-controller %s starting with %d workers", version, controllermain::numWorkers.Get());
  if (sevlog::V(1)) {
    // The options given explicitly (command line, environment), credentials masked.
    std::map<std::string, std::string> given;
    auto& set = utils::flag::CommandLine();
    set.Visit([&](const utils::flag::Flag& f) {
      given[f.Name] = set.IsSecret(f.Name) ? "********" : f.value().String();
    });
    sevlog::Infof("options set: %v", given);
  }
  // The cleaner works on the directory the log really writes to (the temporary directory when
  // log_dir is empty or cannot be written), once now and then daily.
  cent_common::LogCleaner cleaner;
  cleaner.Start(sevlog::LogDir(), "kova-controller", platform::Duration(24 * platform::Duration::Hour));
  sevlog::Flush();
  while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  (void)platform::RaiseOpenFileLimit();  // before anything opens descriptors, as Go programs do
  // The registry's storage options exist whether or not the registry runs here.
  registry::disk::RegisterFlags();
  utils::flag::Parse(argc, argv);
  controllermain::DoInit(argc, argv);
  return Main(controllermain::kVersion);
}
