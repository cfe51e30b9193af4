// The levelled log's front: line headers, V/vmodule gating, the logging call that composes a
// line and appends it to standard error and the files, the fatal path, and the options.
#include "sevlog/sevlog.hpp"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/strconv/strconv.hpp"
#include "sevlog/logging.hpp"
#include "platform/flag/flag.hpp"

namespace sevlog {

// Turns one logging call into one line of text and carries it to its destinations. Log composes
// header and message in a per-thread buffer, hands the text to standard error, then, under the
// mutex of the shared Logging object, appends it to the file of its severity and of each lower
// one. Disk writes wait until that mutex is released; a fatal line ends the process instead of
// returning. VSlow decides per call site whether a verbose line is wanted, and the option setters
// change cells, atomics and tables that these paths read while threads are logging.
std::atomic<uint64_t> MaxSize{1887436800ULL};
StatsT Stats;

namespace detail {
// Both gates are set to 0 by SetVerbosity and SetVModule before new values go in, filterLength
// ahead of verbosity.
std::atomic<int32_t> verbosity{0};
std::atomic<int32_t> filterLength{0};
}  // namespace detail

namespace internal {
platform::flag::Cell<bool> toStderrCell{false};
platform::flag::Cell<bool> alsoToStderrCell{true};
platform::flag::Cell<bool> skipHeadersCell{false};
platform::flag::Cell<std::string> logDirCell;
platform::flag::Cell<std::string> logFileCell;
}  // namespace internal

using namespace internal;

namespace {

constexpr char kSeverityChar[] = "IWEF";

// Writes exactly two digits, so 7 becomes 07; no terminator is added.
void Two(char* p, int v) {
  p[0] = char('0' + v / 10 % 10);
  p[1] = char('0' + v % 10);
}

// Go's filepath.Match on a name without separators: * ? [class] and \ escapes.
bool MatchChunk(std::string_view pat, std::string_view name, bool& bad);
// A malformed pattern counts as no match instead of being reported, so a bad vmodule entry simply
// selects nothing.
bool GlobMatch(std::string_view pat, std::string_view name) {
  bool bad = false;
  bool ok = MatchChunk(pat, name, bad);
  return ok && !bad;
}

// Consumes one pattern element from the front of pat and tests c against it. The caller handles
// '*' first, so it is not treated here. When bad is set, pat has not been advanced and must not be
// used further.
bool MatchOne(std::string_view& pat, char c, bool& bad) {
  if (pat.empty()) return false;
  if (pat[0] == '?') {
    pat.remove_prefix(1);
    return c != '/';
  }
  if (pat[0] == '\\') {
    if (pat.size() < 2) {
      bad = true;
      return false;
    }
    bool m = pat[1] == c;
    pat.remove_prefix(2);
    return m;
  }
  if (pat[0] == '[') {
    size_t i = 1;
    bool negated = false;
    if (i < pat.size() && pat[i] == '^') {
      negated = true;
      i++;
    }
    bool matched = false;
    int nrange = 0;
    while (true) {
      // A closing bracket counts only after at least one range, so "[]" is malformed: getEsc
      // refuses the bracket and bad is set.
      if (i < pat.size() && pat[i] == ']' && nrange > 0) {
        i++;
        break;
      }
      // Reads one range end. A bare '-' or ']' is refused, while an escaped one is taken
      // literally. Running off the pattern also fails, which is how an unclosed class such as
      // "[ab" ends the loop.
      auto getEsc = [&](char& out) -> bool {
        if (i >= pat.size() || pat[i] == '-' || pat[i] == ']') return false;
        if (pat[i] == '\\') {
          i++;
          if (i >= pat.size()) return false;
        }
        out = pat[i++];
        return true;
      };
      char lo, hi;
      if (!getEsc(lo)) {
        bad = true;
        return false;
      }
      hi = lo;
      if (i < pat.size() && pat[i] == '-') {
        i++;
        if (!getEsc(hi)) {
          bad = true;
          return false;
        }
      }
      // The loop goes on after a hit because i must still reach the closing bracket; otherwise the
      // rest of the class would be matched as pattern text.
      if (lo <= c && c <= hi) matched = true;
      nrange++;
    }
    pat.remove_prefix(i);
    return matched != negated;
  }
  bool m = pat[0] == c;
  pat.remove_prefix(1);
  return m;
}

// Matches recursively, one element and one character at a time. For "a*c" and "abc", 'a' is
// consumed, '*' tries "c" against "bc" and fails, then against "c" and succeeds, and both sides
// end empty together.
bool MatchChunk(std::string_view pat, std::string_view name, bool& bad) {
  if (pat.empty()) return name.empty();
  if (pat[0] == '*') {
    std::string_view rest = pat.substr(1);
    // The bound is inclusive so that '*' can also swallow the whole name: "foo*" matches "foo"
    // through the empty suffix.
    for (size_t i = 0; i <= name.size(); ++i) {
      if (MatchChunk(rest, name.substr(i), bad)) return true;
      if (bad) return false;
    }
    return false;
  }
  if (name.empty()) return false;
  std::string_view p = pat;
  if (!MatchOne(p, name[0], bad)) return false;
  return MatchChunk(p, name.substr(1), bad);
}

// The result points into path, so it lives only as long as path does; a null path gives an empty
// view.
std::string_view BaseName(const char* path) {
  std::string_view p = path ? path : "";
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Fills 30 fixed columns, then appends file and line. A warning from process 4321 reads "W0305
// 07:08:09.001234    4321 f.cpp:17] ". The offsets below depend on each other, so widening one
// field means moving those after it.
void AppendHeader(std::string& b, severity s, std::string_view file, int line) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  LocalTime t = ToLocal(ts.tv_sec);
  char h[32];
  h[0] = kSeverityChar[s];
  Two(h + 1, t.month);
  Two(h + 3, t.day);
  h[5] = ' ';
  Two(h + 6, t.hour);
  h[8] = ':';
  Two(h + 9, t.minute);
  h[11] = ':';
  Two(h + 12, t.second);
  h[14] = '.';
  int us = int(ts.tv_nsec / 1000);
  // Digits are placed from the right, which keeps leading zeros: 1234 microseconds become 001234.
  for (int i = 20; i >= 15; --i) {
    h[i] = char('0' + us % 10);
    us /= 10;
  }
  h[21] = ' ';
  // The remainder keeps the process id within its seven columns; shorter ids are padded with
  // spaces on the left.
  int pid = Id().pid % 10000000;
  for (int i = 28; i >= 22; --i) {
    if (pid > 0 || i == 28) {
      h[i] = char('0' + pid % 10);
      pid /= 10;
    } else {
      h[i] = ' ';
    }
  }
  h[29] = ' ';
  b.append(h, 30);
  b.append(file);
  b.push_back(':');
  char num[16];
  auto r = std::to_chars(num, num + sizeof num, line < 0 ? 0 : line);
  b.append(num, r.ptr);
  b.append("] ");
}

}  // namespace

namespace detail {

// Finds the level for a call site in vmap, or works it out from vmodule and caches it. The key
// holds the file name's address, not its text, so a lookup compares no strings.
bool VSlow(Level level, const std::source_location& loc) {
  Logging& l = L();
  std::lock_guard<ShortMutex> lk(l.mu);
  auto key = std::make_pair(loc.file_name(), loc.line());
  auto it = l.vmap.find(key);
  Level v;
  if (it != l.vmap.end()) {
    v = it->second;
  } else {
    std::string_view file = BaseName(loc.file_name());
    size_t dot = file.rfind('.');
    if (dot != std::string_view::npos) file = file.substr(0, dot);
    v = 0;
    for (const auto& p : l.vmodule) {
      // The first matching entry wins, in the order given: with "a*=1,ab=3" the file ab gets 1.
      if (p.literal ? p.pattern == file : GlobMatch(p.pattern, file)) {
        v = p.level;
        break;
      }
    }
    // A site that matches nothing is cached with 0 too, so the patterns are not tried again until
    // SetVModule clears the map.
    l.vmap.emplace(key, v);
  }
  return v >= level;
}

void Log(severity s, Style style, const std::source_location& loc, std::string_view format,
         std::span<const platform::fmtdetail::Arg> args) {
  Logging& l = L();
  // One reusable line buffer per thread; a line composed while another is being composed on
  // the same thread (a String() method that logs) gets a buffer of its own.
  thread_local std::string reused;
  thread_local int composing = 0;
  std::string own;
  std::string& b = composing++ == 0 ? reused : own;
  // The destructor lowers the count on an exception as well; a count left raised would keep this
  // thread from using its reusable buffer again.
  struct Done {
    int& c;
    ~Done() { --c; }
  } done{composing};
  b.clear();
  std::string_view file = loc.file_name() && *loc.file_name() ? BaseName(loc.file_name()) : "???";
  int line = loc.file_name() && *loc.file_name() ? int(loc.line()) : 1;
  if (!skipHeadersCell.Get()) AppendHeader(b, s, file, line);
  switch (style) {
    case Style::kPrint: platform::fmtdetail::AppendSprintArgs(b, args); break;
    case Style::kFormat: platform::fmtdetail::AppendSprintfArgs(b, format, args); break;
    case Style::kLine: platform::fmtdetail::AppendSprintlnArgs(b, args); break;
  }
  if (b.empty() || b.back() != '\n') b.push_back('\n');

  // Standard error is written before the files' lock is taken, and the files' lock covers
  // only the appends to their buffers: no disk write or sync runs under it (see logging.hpp).
  std::unique_lock<ShortMutex> lk(l.mu, std::defer_lock);
  // The unlocked read spares ordinary lines the mutex. The line is compared again under it,
  // together with traceFile, which only the mutex guards. The trace joins b here, before output,
  // so standard error and the files both get it.
  if (l.traceLine.load(std::memory_order_relaxed) > 0) {
    lk.lock();
    if (line == l.traceLine.load() && file == l.traceFile) b += StackTrace();
    lk.unlock();
  }
  const bool toStderr = toStderrCell.Get();
  if (toStderr) {
    if (s >= l.stderrThreshold.load()) WriteStderr(b);
  } else {
    if (alsoToStderrCell.Get() || s >= l.stderrThreshold.load()) WriteStderr(b);
    lk.lock();
    // Files are opened on first use: the first warning creates the warning file and, if absent,
    // the info file.
    if (!l.file[s]) {
      std::string err = l.CreateFiles(s);
      if (!err.empty()) l.ExitOnError(b, err);
    }
    SyncBuffer* last = nullptr;
    for (int k = s; k >= infoLog; --k) {
      SyncBuffer* f = l.file[k];
      if (!f || f == last) continue;  // the shared log_file gets each line once
      last = f;
      std::string err = l.WriteTo(f, b, b);
      // Once a fatal line has set exiting, a failed write must not end the process early with
      // ExitOnError's status.
      if (!err.empty() && !l.exiting) l.ExitOnError(b, err);
    }
  }
  if (s == fatalLog) {
    // With toStderr set the mutex has not been taken yet, but the file table is read below in
    // either case.
    if (!lk.owns_lock()) lk.lock();
    // Set before the traces are appended, so that a failed write of a handed-over buffer is
    // ignored and the flush can carry on.
    l.exiting = true;
    if (!toStderr) WriteStderr(StackTrace());
    bool anyFile = false;
    for (auto* f : l.file) anyFile = anyFile || f != nullptr;
    std::string trace = anyFile ? AllStackTraces() : std::string();
    SyncBuffer* last = nullptr;
    for (int k = fatalLog; k >= infoLog; --k) {
      SyncBuffer* f = l.file[k];
      if (!f || f == last) continue;
      last = f;
      (void)l.WriteTo(f, trace, b);
    }
    // FlushAll takes this mutex on the other thread; holding it here would make the wait below run
    // its full 10 seconds.
    lk.unlock();
    // Flush on a separate task and wait at most 10 seconds for it.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The lambda uses m, cv and done on this stack. They stay valid because this path leaves
    // through _Exit and never returns.
    std::thread([&] {
      L().FlushAll();
      std::lock_guard<std::mutex> g(m);
      done = true;
      cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, std::chrono::seconds(10), [&] { return done; })) {
      WriteStderr("sevlog: Flush took longer than 10s\n");
    }
    std::_Exit(255);
  }
  // Drain may wait for ioMu, which a thread holding mu may do only on the exit paths, so mu goes
  // first.
  if (lk.owns_lock()) lk.unlock();
  // A buffer this line filled was handed to the writer: write it now unless another thread
  // is writing (it takes it along); past the bound of pending bytes, wait for the disk.
  if (l.HasPending()) l.Drain(l.PendingOverLimit());
  // Each line counts once, however many files took it; the bytes include header, newline and an
  // appended trace.
  if (s <= errorLog) {
    OutputStats& st = s == infoLog ? Stats.Info : s == warningLog ? Stats.Warning : Stats.Error;
    st.lines.fetch_add(1, std::memory_order_relaxed);
    st.bytes.fetch_add(int64_t(b.size()), std::memory_order_relaxed);
  }
}

}  // namespace detail

void Flush() { L().FlushAll(); }

namespace {

// Go's strconv.ParseInt(text, 10, 32).
platform::Result<int32_t> ParseInt32(std::string_view text) {
  auto v = platform::strconv::ParseInt(text, 10, 32);
  if (!v) return std::unexpected(v.error());
  return int32_t(*v);
}

}  // namespace

// Tries the severity names in either case, then a plain number. Numbers are not checked against
// the known severities, so 100 is accepted and no line reaches that threshold.
platform::Status SetSeverityThreshold(std::string_view text) {
  std::string up(text);
  for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (int s = 0; s < numSeverity; ++s) {
    if (up == severityName[s]) {
      L().stderrThreshold.store(s);
      return platform::ok();
    }
  }
  auto v = ParseInt32(text);
  if (!v) return std::unexpected(v.error());
  L().stderrThreshold.store(*v);
  return platform::ok();
}

std::string SeverityThresholdString() { return std::to_string(L().stderrThreshold.load()); }

// Text that does not parse leaves the old level in place. The new verbosity is stored last, when
// filterLength already has its value.
platform::Status SetVerbosity(std::string_view text) {
  auto v = ParseInt32(text);
  if (!v) return std::unexpected(v.error());
  Logging& l = L();
  std::lock_guard<ShortMutex> lk(l.mu);
  detail::verbosity.store(0);
  detail::filterLength.store(0);
  detail::filterLength.store(int32_t(l.vmodule.size()));
  detail::verbosity.store(*v);
  return platform::ok();
}

std::string VerbosityString() { return std::to_string(detail::verbosity.load()); }

// Parses the whole list into a local filter first, so an error in a later entry leaves the active
// patterns untouched.
platform::Status SetVModule(std::string_view text) {
  static const char* kSyntax = "syntax error: expect comma-separated list of filename=N";
  std::vector<ModulePat> filter;
  size_t start = 0;
  // Empty pieces are skipped, so "a=1," is accepted, and an empty text installs an empty filter,
  // which turns file filtering off.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view pat = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (pat.empty()) continue;
    size_t eq = pat.find('=');
    if (eq == std::string_view::npos || pat.find('=', eq + 1) != std::string_view::npos || eq == 0 ||
        eq + 1 == pat.size())
      return platform::fail(kSyntax);
    std::string_view pattern = pat.substr(0, eq), num = pat.substr(eq + 1);
    int64_t v = 0;
    bool ok = !num.empty();
    size_t i = 0;
    bool neg = false;
    if (ok && (num[0] == '-' || num[0] == '+')) {
      neg = num[0] == '-';
      i = 1;
      ok = num.size() > 1;
    }
    for (; ok && i < num.size(); ++i) {
      // The size test comes before the multiplication, so v cannot overflow its 64 bits however
      // many digits follow.
      if (num[i] < '0' || num[i] > '9' || v > 0x7fffffff) {
        ok = false;
        break;
      }
      v = v * 10 + (num[i] - '0');
    }
    if (!ok || v > 0x80000000LL) return platform::fail(kSyntax);
    if (neg) v = -v;
    if (v < 0) return platform::fail("negative value for vmodule level");
    // VSlow already answers 0 for a file without a match, so such entries are dropped and do not
    // appear in VModuleString. In "a=0,a*=2" the file a therefore gets 2.
    if (v == 0) continue;
    ModulePat p;
    p.pattern = std::string(pattern);
    // Patterns without special characters are compared directly, without the glob matcher.
    p.literal = pattern.find_first_of("\\*?[]") == std::string_view::npos;
    p.level = Level(v);
    filter.push_back(std::move(p));
  }
  Logging& l = L();
  std::lock_guard<ShortMutex> lk(l.mu);
  int32_t keep = detail::verbosity.load();
  // Verbosity is parked at 0 while the table is exchanged and restored last, after the new filter
  // length.
  detail::verbosity.store(0);
  detail::filterLength.store(0);
  l.vmodule = std::move(filter);
  // Cached levels came from the old patterns and would otherwise outlive them.
  l.vmap.clear();
  detail::filterLength.store(int32_t(l.vmodule.size()));
  detail::verbosity.store(keep);
  return platform::ok();
}

std::string VModuleString() {
  Logging& l = L();
  std::lock_guard<ShortMutex> lk(l.mu);
  std::string out;
  for (size_t i = 0; i < l.vmodule.size(); ++i) {
    if (i) out += ",";
    out += l.vmodule[i].pattern + "=" + std::to_string(l.vmodule[i].level);
  }
  return out;
}

platform::Status SetTraceLocation(std::string_view text) {
  static const char* kSyntax = "syntax error: expect file.cpp:234";
  Logging& l = L();
  if (text.empty()) {
    std::lock_guard<ShortMutex> lk(l.mu);
    l.traceFile.clear();
    l.traceLine.store(0);
    return platform::fail(kSyntax);
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return platform::fail(kSyntax);
  std::string_view file = text.substr(0, colon), num = text.substr(colon + 1);
  // Log compares the base name with its extension, unlike vmodule patterns, so "f.cpp:10" is
  // accepted and "f:10" is refused.
  if (file.find('.') == std::string_view::npos) return platform::fail(kSyntax);
  auto v = ParseInt32(num);
  if (!v) return platform::fail(kSyntax);
  if (*v <= 0) return platform::fail("negative or zero value for level");
  // File and line change under one lock, so Log never compares a new file with an old line.
  std::lock_guard<ShortMutex> lk(l.mu);
  l.traceFile = std::string(file);
  l.traceLine = *v;
  return platform::ok();
}

// Gives ":0" while no location is set, the same text InitFlags passes as the default.
std::string TraceLocationString() {
  Logging& l = L();
  std::lock_guard<ShortMutex> lk(l.mu);
  return l.traceFile + ":" + std::to_string(l.traceLine);
}

// The directory list for new files is built once, so a change after that does not move them. The
// log file path is read when a severity still lacks a file; the three switches below are read for
// each line.
void SetLogDir(std::string dir) { logDirCell.Store(std::move(dir)); }
void SetLogFile(std::string path) { logFileCell.Store(std::move(path)); }
void SetToStderr(bool on) { toStderrCell.Store(on); }
void SetAlsoToStderr(bool on) { alsoToStderrCell.Store(on); }
void SetSkipHeaders(bool on) { skipHeadersCell.Store(on); }

// A null set registers the options on the process's command line. Options that need their own
// parsing go through FuncValue; the others write their cells directly.
void InitFlags(platform::flag::FlagSet* set) {
  using platform::flag::FuncValue;
  platform::flag::FlagSet& fs = set ? *set : platform::flag::CommandLine();
  fs.StringVar(&logDirCell, "log_dir", "", "If non-empty, write log files in this directory");
  fs.StringVar(&logFileCell, "log_file", "", "If non-empty, use this log file");
  fs.BoolVar(&toStderrCell, "logtostderr", false, "log to standard error instead of files");
  fs.BoolVar(&alsoToStderrCell, "alsologtostderr", true, "log to standard error as well as files");
  fs.Var(std::make_unique<FuncValue>(SetVerbosity, VerbosityString, "0"), "v", "number for the log level verbosity");
  fs.BoolVar(&skipHeadersCell, "skip_headers", false, "If true, avoid header prefixes in the log messages");
  fs.Var(std::make_unique<FuncValue>(SetSeverityThreshold, SeverityThresholdString, "0"), "stderrthreshold",
         "logs at or above this threshold go to stderr");
  fs.Var(std::make_unique<FuncValue>(SetVModule, VModuleString, ""), "vmodule",
         "comma-separated list of pattern=N settings for file-filtered logging");
  fs.Var(std::make_unique<FuncValue>(SetTraceLocation, TraceLocationString, ":0"), "log_backtrace_at",
         "when logging hits line file:N, emit a stack trace");
}

// Reports the directory in use once a file has been opened. Before that it gives the first choice
// by the order CreateFiles follows: the directory of log_file, log_dir, TMPDIR, then /tmp. For
// "/x.log" that is "/", for "x.log" it is ".".
std::string LogDir() {
  Logging& l = L();
  std::lock_guard<ShortMutex> lk(l.mu);
  if (!l.usedDir.empty()) return l.usedDir;
  std::string logFile = logFileCell.Get(), logDir = logDirCell.Get();
  if (!logFile.empty()) {
    size_t slash = logFile.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : logFile.substr(0, slash));
  }
  if (!logDir.empty()) return logDir;
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string Program() { return Id().program; }

// Escapes control bytes so that a value cannot break or forge a log line: byte 0x1b becomes \x1b.
// Backslashes are doubled to keep a literal \n distinct from an escaped newline. Bytes from 0x80
// up pass unchanged, which leaves UTF-8 text readable.
std::string Untrusted(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The cut applies to input bytes, before escaping, so the result can be longer than
  // kUntrustedCut.
  std::string_view v = value.substr(0, kUntrustedCut);
  std::string out;
  out.reserve(v.size() + 16);
  // The unsigned type matters: as negative chars, bytes from 0x80 up would fall below 0x20 and be
  // escaped.
  for (unsigned char c : v) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  if (value.size() > kUntrustedCut) out += "...(" + std::to_string(value.size()) + " bytes)";
  return out;
}

}  // namespace sevlog
