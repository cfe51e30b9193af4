// The controller's orderly stop. The termination and interrupt signals are caught from the
// program's first instruction on and handed to one watcher thread: the first runs the stop
// actions that start-up registered, newest first (the listeners stop accepting
// and tell waiting handlers that their clients have gone, then the queue manager stops, ...),
// flushes the log and ends the process with status 0; a second signal ends it at once. The
// hang-up signal stays with the ini file reader.
#pragma once

#include <functional>
#include <string>

namespace controllermain {

// Catches SIGTERM and SIGINT. Called first thing in the program entry; a signal that comes
// before the watcher runs waits for it.
void InstallStopSignals();

// Starts the watcher thread (once).
void StartStopWatcher();

// Registers a stop action; actions run newest first, each once.
void OnStop(std::string name, std::function<void()> action);

// True once a stop has begun: a listener that ends then is not a failure.
bool Stopping();

// Flushes the levelled log and ends the process at once with the status, without running the
// destructors of objects that running threads still use.
[[noreturn]] void Exit(int status);

}  // namespace controllermain
