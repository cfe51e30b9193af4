// The controller's options: one table, registered on the process option set by DoInit.
#pragma once

#include <string>
#include <vector>

#include "utils/flag/flag.hpp"

namespace controllermain {

namespace flag = utils::flag;

// Option variables (read from any thread; the ini re-reader may replace their values).
extern flag::Cell<bool> print_version;
extern flag::Cell<std::vector<std::string>> etcdEndpointsInput;
extern flag::Cell<int64_t> numWorkers;
extern flag::Cell<platform::Duration> schedulerInterval;
extern flag::Cell<bool> enableAuth;
extern flag::Cell<std::string> rootToken;
extern flag::Cell<std::string> etcdPassword;

// Registers the controller's options on the set, in table order.
void RegisterOptions(flag::FlagSet& set);

// Registers the log's options and the controller's, reads the ini file (which parses the
// command line again), then applies the environment fallback with the KOVA prefix.
void DoInit(int argc, char** argv);

}  // namespace controllermain
