// The ini configuration file: every option of the process option set can also be given in an
// ini file named by -config (a path or an http(s) address, with #import of further files). The
// file is applied once at start-up, after the command line, and again on every hang-up signal
// and, when configured, at a fixed interval. A value from the command line or the environment
// always wins; a failed re-read is rolled back and the process goes on.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/flag/flag.hpp"

namespace cfgfile {

// One entry read from a file.
struct flagArg {
  std::string Key;
  std::string Value;
  std::string FilePath;
  int LineNum = 0;
  std::string Comment;
};

// Reads the start-up sequence's part: parses the command line (platform::flag::ParseOrExit), applies
// the file once (exit 1 on failure), handles -dumpflags (prints the dump, exit 0), subscribes
// to the hang-up signal and starts the periodic re-reader.
void Parse(int argc, char** argv);

// ---- the pieces, usable on any option set ----

// Resolves a path against the path of the file (or program) that names it.
std::string ResolvePath(std::string_view base, std::string_view path);

// Reads a file (and its imports) into entries. On failure the error text says why (it may be
// empty when the reason was already logged).
platform::Result<std::vector<flagArg>> ReadEntries(const std::string& path, bool allowMissing);

// The outcome of one pass over the file.
struct PassResult {
  bool ok = false;
  std::map<std::string, std::string> previous;  // changed options: name -> previous text form
};

// Applies the file named by the set's `config` option (resolved against programPath) to the set.
PassResult ApplyOnce(platform::flag::FlagSet& set, const std::string& programPath);

// One re-read: a pass, and on success with changes the "Modified flags are" line (secret
// options masked). Re-reads never overlap.
PassResult Reread(platform::flag::FlagSet& set, const std::string& programPath);

// Writes the dump of every option but config and dumpflags in ini syntax.
void Dump(const platform::flag::FlagSet& set, std::ostream& out);

// Registers the reader's own options on a set (the process set has them from the start).
void RegisterFlags(platform::flag::FlagSet& set);

// The line logger of the reader: standard error, prefixed with the local date and time.
void Logf(const std::string& line);

// Stops the hang-up and periodic re-reading tasks (they are otherwise stopped at exit).
void StopWatchers();

}  // namespace cfgfile
