// The process-wide levelled log: four severities (INFO, WARNING, ERROR, FATAL), detail lines
// gated by a verbosity number (`V(n)`, raised per source file with `vmodule`), one file family
// per severity in the log directory with a link to the newest file of each severity, a copy of
// the lines on standard error, a flush every 5 seconds, and a fatal path that writes a stack
// trace and ends the process with exit status 255.
//
//   sevlog::Info("starting");                      // print style: operands in their %v form
//   sevlog::Infof("listening on %s:%d", host, port);
//   sevlog::Errorln("failed:", err);               // operands separated by blanks
//   if (sevlog::V(2)) sevlog::Infof("detail %v", x);
//   sevlog::V(3).Infof("more detail %d", n);
//
// Every line records the source file and line of the logging call.
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"
#include "platform/gofmt/gofmt.hpp"

namespace platform::flag {
class FlagSet;
}

namespace sevlog {

using Level = int32_t;
using severity = int32_t;
inline constexpr severity infoLog = 0;
inline constexpr severity warningLog = 1;
inline constexpr severity errorLog = 2;
inline constexpr severity fatalLog = 3;
inline constexpr int numSeverity = 4;
inline constexpr const char* severityName[numSeverity] = {"INFO", "WARNING", "ERROR", "FATAL"};

// The size at which a log file is rotated (bytes). A variable so that tests can lower it.
extern std::atomic<uint64_t> MaxSize;

// A format text together with the location of the logging call.
struct Format {
  std::string_view text;
  std::source_location loc;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Format(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
};

// The first operand of a print-style call, together with the location of the call.
struct Operand {
  platform::fmtdetail::Arg arg;
  std::source_location loc;
  template <class T>
  Operand(const T& v, std::source_location l = std::source_location::current())
      : arg(platform::fmtdetail::MakeArg(v)), loc(l) {}
};

namespace detail {
extern std::atomic<int32_t> verbosity;
extern std::atomic<int32_t> filterLength;
bool VSlow(Level level, const std::source_location& loc);
enum class Style { kPrint, kFormat, kLine };
void Log(severity s, Style style, const std::source_location& loc, std::string_view format,
         std::span<const platform::fmtdetail::Arg> args);

template <class... Rest>
void Print(severity s, Style style, const Operand& first, const Rest&... rest) {
  const platform::fmtdetail::Arg a[] = {first.arg, platform::fmtdetail::MakeArg(rest)...};
  Log(s, style, first.loc, {}, a);
}
template <class... Args>
void Printf(severity s, const Format& f, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    Log(s, Style::kFormat, f.loc, f.text, {});
  } else {
    const platform::fmtdetail::Arg a[] = {platform::fmtdetail::MakeArg(args)...};
    Log(s, Style::kFormat, f.loc, f.text, a);
  }
}
}  // namespace detail

template <class... Rest>
void Info(const Operand& first, const Rest&... rest) { detail::Print(infoLog, detail::Style::kPrint, first, rest...); }
template <class... Rest>
void Infoln(const Operand& first, const Rest&... rest) { detail::Print(infoLog, detail::Style::kLine, first, rest...); }
template <class... Args>
void Infof(const Format& f, const Args&... args) { detail::Printf(infoLog, f, args...); }

template <class... Rest>
void Warning(const Operand& first, const Rest&... rest) { detail::Print(warningLog, detail::Style::kPrint, first, rest...); }
template <class... Rest>
void Warningln(const Operand& first, const Rest&... rest) { detail::Print(warningLog, detail::Style::kLine, first, rest...); }
template <class... Args>
void Warningf(const Format& f, const Args&... args) { detail::Printf(warningLog, f, args...); }

template <class... Rest>
void Error(const Operand& first, const Rest&... rest) { detail::Print(errorLog, detail::Style::kPrint, first, rest...); }
template <class... Rest>
void Errorln(const Operand& first, const Rest&... rest) { detail::Print(errorLog, detail::Style::kLine, first, rest...); }
template <class... Args>
void Errorf(const Format& f, const Args&... args) { detail::Printf(errorLog, f, args...); }

// FATAL lines end the process with exit status 255 after writing stack traces.
template <class... Rest>
[[noreturn]] void Fatal(const Operand& first, const Rest&... rest) {
  detail::Print(fatalLog, detail::Style::kPrint, first, rest...);
  __builtin_unreachable();
}
template <class... Rest>
[[noreturn]] void Fatalln(const Operand& first, const Rest&... rest) {
  detail::Print(fatalLog, detail::Style::kLine, first, rest...);
  __builtin_unreachable();
}
template <class... Args>
[[noreturn]] void Fatalf(const Format& f, const Args&... args) {
  detail::Printf(fatalLog, f, args...);
  __builtin_unreachable();
}

// The result of V: true when detail lines of that level are on; its Info* methods write an
// INFO line only then.
class Verbose {
 public:
  constexpr explicit Verbose(bool on) : on_(on) {}
  constexpr explicit operator bool() const { return on_; }
  template <class... Rest>
  void Info(const Operand& first, const Rest&... rest) const {
    if (on_) detail::Print(infoLog, detail::Style::kPrint, first, rest...);
  }
  template <class... Rest>
  void Infoln(const Operand& first, const Rest&... rest) const {
    if (on_) detail::Print(infoLog, detail::Style::kLine, first, rest...);
  }
  template <class... Args>
  void Infof(const Format& f, const Args&... args) const {
    if (on_) detail::Printf(infoLog, f, args...);
  }

 private:
  bool on_;
};

// True when the verbosity `v` is at least level, or a `vmodule` pattern matching the calling
// source file gives at least level.
inline Verbose V(Level level, std::source_location loc = std::source_location::current()) {
  if (detail::verbosity.load(std::memory_order_relaxed) >= level) return Verbose(true);
  if (detail::filterLength.load(std::memory_order_relaxed) == 0) return Verbose(false);
  return Verbose(detail::VSlow(level, loc));
}

// Outside input (ids, names, keys, error texts that quote a request) made safe for one log
// line: control characters are escaped ("\n", "\r", "\t", "\x1b", and "\\" for the backslash
// so an escape cannot be forged) and a value longer than kUntrustedCut bytes is cut there,
// followed by "...(N bytes)" with its full length. Log request data only through it.
inline constexpr size_t kUntrustedCut = 256;
std::string Untrusted(std::string_view value);

// Writes the buffered lines of every open file to the file and syncs it.
void Flush();

// Line and byte counters of one severity.
struct OutputStats {
  std::atomic<int64_t> lines{0};
  std::atomic<int64_t> bytes{0};
  int64_t Lines() const { return lines.load(); }
  int64_t Bytes() const { return bytes.load(); }
};
struct StatsT {
  OutputStats Info, Warning, Error;
};
extern StatsT Stats;

// Setters with the texts and errors of the option values (the option set calls them).
platform::Status SetSeverityThreshold(std::string_view text);  // stderrthreshold
platform::Status SetVerbosity(std::string_view text);          // v
platform::Status SetVModule(std::string_view text);            // vmodule
platform::Status SetTraceLocation(std::string_view text);      // log_backtrace_at
std::string VModuleString();
std::string TraceLocationString();
std::string SeverityThresholdString();
std::string VerbosityString();
void SetLogDir(std::string dir);
void SetLogFile(std::string path);
void SetToStderr(bool on);
void SetAlsoToStderr(bool on);
void SetSkipHeaders(bool on);

// Registers the nine options of the log on the given set (the process set when null).
void InitFlags(platform::flag::FlagSet* set = nullptr);

// The directory the log files are written to: the directory of the first created log file,
// else log_dir when set, else the temporary directory.
std::string LogDir();
// The program name used in file names (the base name of the executable as started).
std::string Program();

}  // namespace sevlog
