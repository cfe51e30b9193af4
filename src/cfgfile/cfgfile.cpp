/*
 * Merges ini file settings into a flag set. Parse handles the command line, then ApplyOnce
 * resolves the file's path, reads it through ReadEntries, ReadLocked, Load and ParseContent into a
 * flat list of entries, and applies them in order, undoing its changes if an entry is refused.
 * Imports recurse from ParseContent back into ReadLocked, which tracks the open files in
 * importStack. Later passes run on up to two threads owned by Watchers and go through Reread,
 * which holds passMu. Those threads start only after the first pass has succeeded and no dump was
 * asked for.
 */
#include "cfgfile/cfgfile.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/gofmt/gofmt.hpp"
#include "platform/paths/paths.hpp"
#include "platform/sys/sys.hpp"

namespace cfgfile {

namespace flag = platform::flag;
using platform::Sprintf;

namespace {

// These cells are bound to flag names by RegisterFlags. ApplyOnce looks the options up by name in
// the set it is given instead of reading the cells; only the dump switch and the update interval
// are read from here directly.
flag::Cell<bool> allowUnknownFlags{false};
flag::Cell<bool> allowMissingConfig{false};
flag::Cell<std::string> configPath;
flag::Cell<platform::Duration> configUpdateInterval;
flag::Cell<bool> dumpflags{false};

std::atomic<bool> parsed{false};
std::mutex passMu;  // re-reads never overlap; also guards the import chain
// Paths of the files being read now, outermost first. ReadLocked pushes and pops them, so an entry
// lasts just as long as its file and the imports below it.
std::vector<std::string> importStack;

// The reader's options on the process set, registered when the process starts.
const bool registered = [] {
  RegisterFlags(flag::CommandLine());
  return true;
}();

// Lower-cases the first letter so the text fits in the middle of a message: "Permission denied"
// becomes "permission denied".
std::string SysErr(int e) {
  std::string t = std::strerror(e);
  if (!t.empty()) t[0] = char(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, so the result must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsHTTP(std::string_view p) {
  auto ci = [&](std::string_view pre) {
    if (p.size() < pre.size()) return false;
    for (size_t i = 0; i < pre.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(p[i])) != pre[i]) return false;
    return true;
  };
  return ci("http://") || ci("https://");
}

// RFC 3986 remove_dot_segments.
std::string RemoveDots(std::string_view path) {
  // Segments kept so far; ".." pops the last one and does nothing when none is left. For
  // "/a/b/../c" the list ends as a, c and the result is "/a/c".
  std::vector<std::string> out;
  bool abs = !path.empty() && path[0] == '/';
  size_t i = abs ? 1 : 0;
  bool trailing = false;
  // The bound is inclusive so that a path ending in "/" yields one last empty segment, which puts
  // the final slash back when the parts are joined.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string r = abs ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += "/";
    r += out[k];
  }
  // A path ending in "." or ".." names a directory, so it gets a closing slash: "/a/b/.." becomes
  // "/a/". The check on the last character keeps "/" from becoming "//".
  if (trailing && (r.empty() || r.back() != '/')) r += "/";
  return r;
}

struct Url {
  std::string scheme, authority, path, query;
  bool hasAuthority = false, hasQuery = false;
};

// A URL parse in the spirit of Go's url.Parse: control characters and bad escapes fail.
platform::Result<Url> ParseUrl(std::string_view s) {
  // Checks the whole text before splitting it, so the fragment is validated too although it is
  // dropped afterwards.
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f)
      return platform::fail(Sprintf("parse %q: net/url: invalid control character in URL", s));
    if (c == '%') {
      auto hex = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
      if (i + 2 >= s.size() + 0 || !hex(s[i + 1]) || !hex(s[i + 2])) {
        std::string_view esc = s.substr(i, 3);
        return platform::fail(Sprintf("parse %q: invalid URL escape %q", s, esc));
      }
    }
  }
  Url u;
  std::string_view rest = s;
  size_t hash = rest.find('#');
  // The fragment is cut first so that a ":", "?" or "/" inside it cannot be taken for a delimiter
  // of the other parts.
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t colon = rest.find(':');
  size_t firstSlash = rest.find('/');
  // A colon counts as the end of a scheme only before the first slash. In "dir/a:b" it is part of
  // the path.
  if (colon != std::string_view::npos && (firstSlash == std::string_view::npos || colon < firstSlash) && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(rest[0]))) {
    u.scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  } else if (colon == 0) {
    return platform::fail(Sprintf("parse %q: missing protocol scheme", s));
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    u.authority = std::string(rest.substr(0, slash));
    u.hasAuthority = true;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  u.path = std::string(rest);
  return u;
}

std::string UrlString(const Url& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.hasAuthority) out += "//" + u.authority;
  out += u.path;
  if (u.hasQuery) out += "?" + u.query;
  return out;
}

// RFC 3986 reference resolution.
Url ResolveReference(const Url& base, const Url& ref) {
  Url t;
  // A reference with its own scheme is complete and takes nothing from the base.
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = RemoveDots(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.hasAuthority) {
    t.authority = ref.authority;
    t.hasAuthority = true;
    t.path = RemoveDots(ref.path);
    t.query = ref.query;
    t.hasQuery = ref.hasQuery;
    return t;
  }
  t.authority = base.authority;
  t.hasAuthority = base.hasAuthority;
  // An empty reference path means the same document, so the base path stays, and the base query
  // too unless the reference brings one. In the cases below the base query is dropped.
  if (ref.path.empty()) {
    t.path = base.path;
    t.query = ref.hasQuery ? ref.query : base.query;
    t.hasQuery = ref.hasQuery || base.hasQuery;
    return t;
  }
  if (ref.path[0] == '/') {
    t.path = RemoveDots(ref.path);
  } else {
    std::string merged;
    if (base.hasAuthority && base.path.empty()) {
      merged = "/" + ref.path;
    } else {
      size_t slash = base.path.rfind('/');
      // Replaces everything after the base's last slash. With base path "/etc/main.ini" and
      // reference "sub/x.ini" this gives "/etc/sub/x.ini"; "../x.ini" gives "/etc/../x.ini", which
      // RemoveDots turns into "/x.ini".
      merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref.path;
    }
    t.path = RemoveDots(merged);
  }
  t.query = ref.query;
  t.hasQuery = ref.hasQuery;
  return t;
}

// libcurl may call this several times per transfer, so it appends. Returning anything but the full
// byte count would make libcurl abort the transfer.
size_t CurlWrite(char* ptr, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

// Reads a value: quoted (with \" \n \\ replacements) or cut at the first "#" and ";".
platform::Result<std::string> ParseValue(std::string_view text, int lineNum, const std::string& file) {
  std::string_view t = Trim(text);
  // A key with nothing after "=" is valid and has an empty value.
  if (t.empty()) return std::string();
  if (t[0] != '"') {
    // Cutting at "#" and then at ";" leaves the text before whichever comes first: "10 ; x # y"
    // becomes "10". A value that contains either character has to be quoted.
    size_t h = t.find('#');
    if (h != std::string_view::npos) t = t.substr(0, h);
    size_t sc = t.find(';');
    if (sc != std::string_view::npos) t = t.substr(0, sc);
    return std::string(Trim(t));
  }
  // The value ends at the last quote on the line, and what follows that quote is dropped. Since
  // the text starts with a quote, a result of 0 means there is no closing one.
  size_t last = t.rfind('"');
  if (last == 0)
    return platform::fail(Sprintf("cfgfile: unclosed string found [%s] at line %d in config file [%s]", t, lineNum, file));
  std::string v(t.substr(1, last - 1));
  auto replaceAll = [](std::string s, std::string_view from, std::string_view to) {
    std::string out;
    size_t i = 0;
    while (true) {
      // The search runs over the input, not the output, so text just inserted is never matched
      // again within the same pass.
      size_t j = s.find(from, i);
      if (j == std::string::npos) break;
      out.append(s, i, j - i);
      out += to;
      i = j + from.size();
    }
    out.append(s, i);
    return out;
  };
  v = replaceAll(v, "\\\"", "\"");
  v = replaceAll(v, "\\n", "\n");
  v = replaceAll(v, "\\\\", "\\");
  return v;
}

// Opens a path or address; nullopt when unreadable (already logged). An error is a failed read.
platform::Result<std::optional<std::string>> Load(const std::string& path, bool allowMissing) {
  if (IsHTTP(path)) {
    CURL* c = curl_easy_init();
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, path.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CurlWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // Keeps libcurl from using signals for its timeouts, which matters because re-reads run on
    // threads other than the main one.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // Bounds the whole transfer. The caller holds passMu during a pass, so a stalled server would
    // otherwise block the other re-reads as well.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) {
      Logf(Sprintf("cfgfile: cannot load config file at [%s]: [%s]\n", path,
                   Sprintf("Get %q: %s", path, curl_easy_strerror(rc))));
      return std::optional<std::string>();
    }
    // Redirects are not followed by default, so a 301 also ends here and counts as unreadable.
    if (status != 200) {
      Logf(Sprintf("cfgfile: unexpected http status code when obtaining config file [%s]: %d. Expected %d", path,
                   status, 200));
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(body));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // With allowMissing a local file that cannot be opened is skipped without a message, whereas
    // the failures of an http fetch above are logged in either case.
    if (!allowMissing)
      Logf(Sprintf("cfgfile: cannot open config file at [%s]: [%s]", path, Sprintf("open %s: %s", path, SysErr(errno))));
    return std::optional<std::string>();
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; the read is simply repeated.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      // The line in the message is found by counting newlines in the data that arrived before the
      // failure.
      int line = 1;
      for (char ch : data)
        if (ch == '\n') line++;
      return platform::fail(Sprintf("cfgfile: error when reading file [%s] at line %d: [%s]", path, line,
                                    Sprintf("read %s: %s", path, SysErr(e))));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

platform::Result<std::vector<flagArg>> ReadLocked(const std::string& path, bool allowMissing);

platform::Result<std::vector<flagArg>> ParseContent(const std::string& path, const std::string& data, bool allowMissing) {
  std::vector<flagArg> out;
  // Collects successive lines of one multiline key into a single entry. It stays pending until a
  // plain key, another multiline name or the end of the file flushes it; blank lines, comments and
  // section headers do not end it.
  std::optional<flagArg> run;
  std::string runName;
  auto flushRun = [&] {
    if (run) out.push_back(std::move(*run));
    run.reset();
  };
  size_t pos = 0;
  int lineNum = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view line(data.data() + pos, (nl == std::string::npos ? data.size() : nl) - pos);
    // A last line without a newline is still processed, and pos then lands on the end of the data.
    pos = nl == std::string::npos ? data.size() : nl + 1;
    lineNum++;
    // Drops a leading byte order mark, which would otherwise become part of the first key or hide
    // a "#" or "[" at the start of the line.
    if (lineNum == 1 && line.size() >= 3 &&
        (line.substr(0, 3) == "\xEF\xBB\xBF" || line.substr(0, 3) == "\xEF\xBF\xBE"))
      line.remove_prefix(3);
    line = Trim(line);
    // Must come before the comment test below, which would skip the line because it starts with
    // "#". The line is already trimmed, so a bare "#import" without a path does not match and is
    // treated as a comment.
    if (line.rfind("#import ", 0) == 0) {
      auto v = ParseValue(line.substr(7), lineNum, path);
      if (!v) return std::unexpected(v.error());
      // The import is resolved against this file, not the program, and its entries are placed at
      // this point in the list.
      auto sub = ReadLocked(ResolvePath(path, *v), allowMissing);
      if (!sub) return sub;
      for (auto& e : *sub) out.push_back(std::move(e));
      continue;
    }
    // Section headers have no effect: a key means the same flag under whichever section it stands.
    if (line.empty() || line[0] == '[') continue;
    if (line[0] == '#' || line[0] == ';') continue;
    // Splits at the first "=", so "a = b=c" gives the key "a" and the value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return platform::fail(Sprintf("cfgfile: cannot split [%s] at line %d into key and value in config file [%s]", line,
                                    lineNum, path));
    std::string key(Trim(line.substr(0, eq)));
    auto value = ParseValue(line.substr(eq + 1), lineNum, path);
    if (!value) return std::unexpected(value.error());
    if (!key.empty() && key.back() == '}') {
      size_t open = key.rfind('{');
      if (open == std::string::npos)
        return platform::fail(
            Sprintf("cfgfile: cannot find '{' in the multiline key [%s] at line %d, file [%s]", key, lineNum, path));
      std::string name = key.substr(0, open);
      // The text between the braces is the separator. For "hosts{,}" the length is 8 and open is
      // 5, so 8 - 5 - 2 = 1 character is taken, the comma.
      std::string sep = key.substr(open + 1, key.size() - open - 2);
      if (run && runName == name) {
        // Each further line brings its own separator, and the one on the first line is not used.
        // "hosts{,} = a" followed by "hosts{,} = b" gives "a,b", reported under the first line's
        // number.
        run->Value += sep + *value;
      } else {
        flushRun();
        run = flagArg{name, *value, path, lineNum, ""};
        runName = name;
      }
      continue;
    }
    flushRun();
    out.push_back(flagArg{key, *value, path, lineNum, ""});
  }
  flushRun();
  return out;
}

platform::Result<std::vector<flagArg>> ReadLocked(const std::string& path, bool allowMissing) {
  // Only files still open are compared, so importing a file twice in a row is allowed, while a
  // importing b importing a fails. Paths are compared as text.
  for (const auto& p : importStack) {
    if (p == path) {
      std::vector<std::string> chain;
      for (const auto& c : importStack) chain.push_back("[" + c + "]");
      return platform::fail(Sprintf("cfgfile: import recursion found for [%s]: %v", path, chain));
    }
  }
  importStack.push_back(path);
  auto loaded = Load(path, allowMissing);
  platform::Result<std::vector<flagArg>> res;
  if (!loaded) {
    res = std::unexpected(loaded.error());
  } else if (!*loaded) {
    // Load has already logged what it had to say, so the error carries an empty text and ApplyOnce
    // will not log it a second time.
    if (allowMissing)
      res = std::vector<flagArg>{};
    else
      res = std::unexpected(platform::Error(""));
  } else {
    res = ParseContent(path, **loaded, allowMissing);
  }
  // Reached on success and failure alike; a path left behind would make the next pass fail with a
  // false recursion error.
  importStack.pop_back();
  return res;
}

// Covers text that ParseValue would cut or trim if it were written bare. Other values are dumped
// unchanged, so a backslash alone does not lead to quoting.
bool NeedsQuote(std::string_view v) {
  if (v.find_first_of("\n#;") != std::string_view::npos) return true;
  if (!v.empty() && (IsSpace(v.front()) || IsSpace(v.back()))) return true;
  return false;
}

std::string QuoteValue(std::string_view v) {
  if (!NeedsQuote(v)) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"')
      out += "\\\"";
    else
      out.push_back(c);
  }
  out += "\"";
  return out;
}

// The hang-up and periodic re-reading tasks, stopped and joined by their owner.
class Watchers {
 public:
  void Start(flag::FlagSet* set, std::string programPath) {
    // Only the pointer is kept, so the set must outlive both threads.
    set_ = set;
    programPath_ = std::move(programPath);
    if (platform::sys::Pipe(pipe_, true) != 0) return;
    // Published before the handler is installed, so a signal that arrives right away already finds
    // the pipe.
    writeFd.store(pipe_[1]);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = &OnHangup;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    hup_ = std::thread([this] { HangupLoop(); });
    platform::Duration first = configUpdateInterval.Get();
    // The periodic thread is created only if the interval is positive at this point. A later
    // change of the option affects a running thread but does not start one.
    if (first.ns > 0) periodic_ = std::thread([this] { PeriodicLoop(); });
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // A second call returns at once, which lets the destructor follow an explicit StopWatchers.
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    // HangupLoop waits in poll without a time limit and does not watch cv_, so it needs a byte in
    // the pipe to wake up. The "q" is not taken for a hang-up.
    if (pipe_[1] >= 0) {
      char b = 'q';
      (void)!::write(pipe_[1], &b, 1);
    }
    if (hup_.joinable()) hup_.join();
    if (periodic_.joinable()) periodic_.join();
  }

  ~Watchers() { Stop(); }

  static std::atomic<int> writeFd;

 private:
  static void OnHangup(int) {
    // The handler may interrupt code that is about to look at errno, and write can change it.
    // Beyond this it does only what a signal handler may do: load the descriptor and write one
    // byte.
    int saved = errno;
    int fd = writeFd.load();
    if (fd >= 0) {
      char b = 'h';
      (void)!::write(fd, &b, 1);
    }
    errno = saved;
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lk(mu_);
    return stop_;
  }

  void HangupLoop() {
    while (!Stopping()) {
      struct pollfd p{pipe_[0], POLLIN, 0};
      int r = ::poll(&p, 1, -1);
      // Poll is not restarted by SA_RESTART, so a signal handled on this thread ends it with an
      // error; the loop then checks for stopping and waits again.
      if (r < 0) continue;
      char buf[64];
      bool hup = false;
      ssize_t n;
      // Drains the pipe, so several signals in quick succession cause a single re-read. This needs
      // a non-blocking read end, or the last read would wait forever.
      while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; ++i)
          if (buf[i] == 'h') hup = true;
      if (Stopping()) break;
      if (hup) {
        Reread(*set_, programPath_);
        // Signals that arrived during the re-read are not queued.
        while (::read(pipe_[0], buf, sizeof buf) > 0) {
        }
      }
    }
  }

  void PeriodicLoop() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      // Read anew each round, so an interval changed by a re-read applies to the next wait. Zero
      // or less ends the thread for good.
      platform::Duration d = configUpdateInterval.Get();
      if (d.ns <= 0) return;
      if (cv_.wait_for(lk, d.chrono(), [this] { return stop_; })) return;
      // mu_ is released during the pass because Stop and HangupLoop need it, and a pass may take
      // long.
      lk.unlock();
      Reread(*set_, programPath_);
      lk.lock();
    }
  }

  flag::FlagSet* set_ = nullptr;
  std::string programPath_;
  int pipe_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread hup_, periodic_;
};

std::atomic<int> Watchers::writeFd{-1};

// Built on first use and destroyed at exit, where the destructor joins the threads.
Watchers& TheWatchers() {
  static Watchers w;
  return w;
}

}  // namespace

void RegisterFlags(flag::FlagSet& set) {
  set.BoolVar(&allowUnknownFlags, "allowUnknownFlags", false,
              "Don't terminate the app if ini file contains unknown flags.");
  set.BoolVar(&allowMissingConfig, "allowMissingConfig", false,
              "Don't terminate the app if the ini file cannot be read.");
  set.StringVar(&configPath, "config", "",
                "Path to the ini config file. May be relative to the directory of the current executable.");
  set.DurationVar(&configUpdateInterval, "configUpdateInterval", platform::Duration(0),
                  "Update interval for re-reading config file set via -config flag. Zero disables config file "
                  "re-reading.");
  set.BoolVar(&dumpflags, "dumpflags", false,
              "Dumps values for all flags defined in the app into stdout in ini-compatible syntax and terminates "
              "the app.");
}

void Logf(const std::string& line) {
  // The line is assembled first and handed over in one write, so the prefix and text of different
  // threads do not mix.
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  std::string out = Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                            tm.tm_min, tm.tm_sec);
  out += line;
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  (void)!::write(2, out.data(), out.size());
}

std::string ResolvePath(std::string_view base, std::string_view path) {
  if (path.empty()) return "";
  // Must come first: below an http base even "./x" and "/x" are URL references and not local
  // paths.
  if (IsHTTP(base)) {
    auto b = ParseUrl(base);
    // The return type has no room for an error, so a leading \x01 marks the text as one.
    // ReadEntries turns it back into a failure.
    if (!b) return "\x01" + Sprintf("cfgfile: error when parsing http base path [%s]: %s", base, b.error());
    auto r = ParseUrl(path);
    if (!r) return "\x01" + Sprintf("cfgfile: error when parsing http rel path [%s] for base [%s]: %s", path, base, r.error());
    return UrlString(ResolveReference(*b, *r));
  }
  // An explicit "./" stays relative to the working directory. A plain "x.ini" goes next to the
  // base instead: base "/opt/app/prog" gives "/opt/app/x.ini".
  if (path.rfind("./", 0) == 0) return std::string(path);
  if (path[0] == '/' || IsHTTP(path)) return std::string(path);
  size_t slash = base.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : std::string(base.substr(0, slash == 0 ? 1 : slash));
  return platform::paths::Clean(dir + "/" + std::string(path));
}

platform::Result<std::vector<flagArg>> ReadEntries(const std::string& path, bool allowMissing) {
  if (!path.empty() && path[0] == '\x01') return platform::fail(path.substr(1));
  return ReadLocked(path, allowMissing);
}

PassResult ApplyOnce(flag::FlagSet& set, const std::string& programPath) {
  PassResult res;
  const flag::Flag* cf = set.Lookup("config");
  std::string cfg = cf ? cf->value().String() : "";
  std::string path = ResolvePath(programPath, cfg);
  // No file is configured, which counts as success with nothing changed.
  if (path.empty()) {
    res.ok = true;
    return res;
  }
  const flag::Flag* am = set.Lookup("allowMissingConfig");
  const flag::Flag* au = set.Lookup("allowUnknownFlags");
  // Both switches are read before the entries are applied, so a value for them in the file has no
  // effect on the current pass.
  bool allowMissing = am && am->value().String() == "true";
  bool allowUnknown = au && au->value().String() == "true";
  auto entries = ReadEntries(path, allowMissing);
  if (!entries) {
    if (!entries.error().text().empty()) Logf(entries.error().text());
    return res;
  }
  bool failed = false;
  for (const auto& e : *entries) {
    const flag::Flag* f = set.Lookup(e.Key);
    if (!f) {
      Logf(Sprintf("cfgfile: unknown flag name=[%s] found at line [%d] of file [%s]", e.Key, e.LineNum, e.FilePath));
      if (!allowUnknown) failed = true;
      // Goes on after an error so that one pass reports the other bad entries too.
      continue;
    }
    // An option already marked as set in the flag set wins over the file.
    if (set.IsSet(e.Key)) continue;
    std::string before = f->value().String();
    if (e.Value == before) continue;
    auto st = f->value().Set(e.Value);
    if (!st) {
      Logf(Sprintf("cfgfile: error when parsing flag [%s] value [%s] at line [%d] of file [%s]: [%s]", e.Key,
                   set.IsSecret(e.Key) ? std::string("********") : e.Value, e.LineNum, e.FilePath, st.error()));
      failed = true;
    }
    // emplace keeps the first stored text. If x is 1 and the file sets it to 2 and then 3,
    // previous still holds 1, which is what a rollback needs.
    if (f->value().String() != before) res.previous.emplace(e.Key, before);
  }
  if (failed) {
    for (const auto& [name, prev] : res.previous) (void)set.Set(name, prev);
    // Emptied so that the caller does not take undone changes for real ones.
    res.previous.clear();
    return res;
  }
  res.ok = true;
  return res;
}

PassResult Reread(flag::FlagSet& set, const std::string& programPath) {
  std::lock_guard<std::mutex> lk(passMu);
  PassResult r = ApplyOnce(set, programPath);
  if (!r.ok || r.previous.empty()) return r;
  std::map<std::string, std::string> now;
  for (const auto& [name, prev] : r.previous) {
    const flag::Flag* f = set.Lookup(name);
    now[name] = set.IsSecret(name) ? std::string("********") : (f ? f->value().String() : "");
  }
  Logf(Sprintf("cfgfile: read updated config. Modified flags are: %v", now));
  return r;
}

void Dump(const flag::FlagSet& set, std::ostream& out) {
  set.VisitAll([&](const flag::Flag& f) {
    if (f.Name == "config" || f.Name == "dumpflags") return;
    std::string usage;
    for (char c : f.Usage) {
      // A line break in the usage text starts a new "#" line, so the rest of the text remains a
      // comment in the ini output.
      if (c == '\n')
        usage += "\n    # ";
      else
        usage.push_back(c);
    }
    out << Sprintf("%s = %s  # %s\n", f.Name, QuoteValue(f.value().String()), usage);
  });
  out.flush();
}

void StopWatchers() { TheWatchers().Stop(); }

void Parse(int argc, char** argv) {
  // The exchange is atomic, so of two simultaneous callers only one gets past this check.
  if (parsed.exchange(true)) {
    std::fprintf(stderr, "panic: cfgfile: duplicate call to cfgfile.Parse() detected\n");
    std::abort();
  }
  (void)registered;
  flag::ParseOrExit(argc, argv);
  std::string programPath = argc > 0 ? argv[0] : "";
  PassResult r;
  {
    std::lock_guard<std::mutex> lk(passMu);
    r = ApplyOnce(flag::CommandLine(), programPath);
  }
  if (!r.ok) std::exit(1);
  // Comes after the file was applied, so the dump shows its values, and before any watcher thread
  // exists.
  if (dumpflags.Get()) {
    Dump(flag::CommandLine(), std::cout);
    std::exit(0);
  }
  TheWatchers().Start(&flag::CommandLine(), programPath);
}

}  // namespace cfgfile
