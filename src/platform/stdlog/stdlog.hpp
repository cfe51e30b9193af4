// The process's plain logger (Go's standard "log" package): one line per call, prefixed with
// the local date and time ("2006/01/02 15:04:05 "), written to one process-wide output. It is
// apart from the levelled log: HTTP access lines and library diagnostics go here, and the
// start-up may point it at a writer that discards everything.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform::stdlog {

// Receives each finished line, line end included. Called under the logger's lock.
using Output = std::function<void(std::string_view)>;

// Replaces the output; an empty function discards every line. The default writes to stderr.
void SetOutput(Output out);

// Writes one line: the date and time, the text, and a line end unless the text has one.
void Print(std::string_view text);

// The prefix for the current local time, as Print writes it.
std::string Prefix();

}  // namespace platform::stdlog
