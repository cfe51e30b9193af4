/*
 * Globs one directory for a name prefix, sets the targets of symbolic links aside as protected,
 * and unlinks the other matches whose names carry a known severity and a day past that severity's
 * age limit. The age comes from the name, not from the file's modification time. LogCleaner
 * repeats this pass on its own thread, where mu_ guards stop_ and cv_ lets Stop cut the wait
 * between passes short.
 */
#include "cent_common/clean_logs.hpp"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "platform/gofmt/gofmt.hpp"
#include "platform/paths/paths.hpp"
#include "sevlog/sevlog.hpp"

namespace cent_common {

namespace {

constexpr int64_t kDay = 24 * platform::Duration::Hour;

// A pattern whose character classes are not closed is malformed.
bool PatternOK(std::string_view pat) {
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == '\\') {
      i++;
      continue;
    }
    if (pat[i] == '[') {
      size_t j = i + 1;
      if (j < pat.size() && pat[j] == '^') j++;
      // A ']' straight after "[" or "[^" is a member of the class, so "[]" is unclosed while
      // "[]a]" is closed.
      if (j < pat.size() && pat[j] == ']') j++;
      while (j < pat.size() && pat[j] != ']') j++;
      if (j >= pat.size()) return false;
      i = j;
    }
  }
  return true;
}

// Reads yyyymmdd as midnight UTC of that day, with Go's time.Parse("20060102") error texts.
platform::Result<platform::Time> ParseDay(std::string_view v) {
  const std::string_view layout = "20060102";
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return platform::fail(platform::Sprintf("parsing time %q as %q: cannot parse %q as %q", v, layout, rest, elem));
  };
  auto digits = [&](std::string_view s, size_t n) {
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  std::string_view r = v;
  // Each field is checked for digits before std::stoi, which would throw on other text.
  if (!digits(r, 4)) return cannot(r, "2006");
  int y = std::stoi(std::string(r.substr(0, 4)));
  r.remove_prefix(4);
  if (!digits(r, 2)) return cannot(r, "01");
  int m = std::stoi(std::string(r.substr(0, 2)));
  if (m < 1 || m > 12) return platform::fail(platform::Sprintf("parsing time %q: month out of range", v));
  r.remove_prefix(2);
  if (!digits(r, 2)) return cannot(r, "02");
  int d = std::stoi(std::string(r.substr(0, 2)));
  r.remove_prefix(2);
  if (!r.empty()) return platform::fail(platform::Sprintf("parsing time %q: extra text: %q", v, r));
  auto t = platform::ParseTime(platform::Sprintf("%04d-%02d-%02dT00:00:00Z", y, m, d));
  if (!t) return platform::fail(platform::Sprintf("parsing time %q: day out of range", v));
  return *t;
}

}  // namespace

void CleanLogs(const std::string& dir, const std::string& name, platform::Time now) {
  sevlog::Infof("clean %s/%s*...", dir, name);
  std::string pattern = dir + "/" + name + "*";
  if (!PatternOK(pattern)) {
    sevlog::Errorf("file error: %s", "syntax error in pattern");
    return;
  }
  std::vector<std::string> matches;
  glob_t g{};
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) matches.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(matches.begin(), matches.end());

  // Links are gathered from all matches before the first unlink, since a link may sort after the
  // file it points to.
  std::set<std::string> protectedPaths;
  std::vector<std::string> candidates;
  for (const auto& m : matches) {
    struct stat st;
    // lstat reports the link itself; stat would follow it and the link would become a candidate.
    if (::lstat(m.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlink(m.c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string target(buf, size_t(n));
      // A relative target is resolved against the link's own directory, so it can equal a globbed
      // path.
      if (target[0] != '/') {
        size_t slash = m.rfind('/');
        target = (slash == std::string::npos ? std::string(".") : m.substr(0, slash)) + "/" + target;
      }
      protectedPaths.insert(platform::paths::Clean(target));
      continue;
    }
    candidates.push_back(m);
  }

  for (const auto& path : candidates) {
    if (protectedPaths.count(platform::paths::Clean(path))) {
      sevlog::Infof("don't touch: %s", path);
      continue;
    }
    std::vector<std::string_view> parts;
    std::string_view p = path;
    size_t start = 0;
    while (true) {
      size_t dot = p.find('.', start);
      parts.push_back(p.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // Only the last three parts count, so dots earlier in the path do no harm:
    // "app.INFO.20240315-101010.77.gz" loses "gz", then gives INFO and 20240315.
    if (parts.size() >= 3 && parts.back() == "gz") parts.pop_back();
    if (parts.size() < 3) {
      // Not a log file name: logged and skipped, so that one stray file does not stop the
      // cleaning of every log file after it.
      sevlog::Errorf("unexpected filename: %q", path);
      continue;
    }
    std::string_view sev = parts[parts.size() - 3];
    int64_t age;
    if (sev == "INFO")
      age = 7 * kDay;
    else if (sev == "WARNING")
      age = 14 * kDay;
    else if (sev == "ERROR" || sev == "FATAL")
      age = 21 * kDay;
    else {
      sevlog::Errorf("weird log level: %q", sev);
      continue;
    }
    std::string_view stamp = parts[parts.size() - 2];
    stamp = stamp.substr(0, stamp.find('-'));
    auto day = ParseDay(stamp);
    if (!day) {
      sevlog::Errorf("invalid date: %s", day.error());
      continue;
    }
    // The day counts from midnight UTC and the comparison is strict: an INFO file of 20240301 goes
    // once now is past 00:00 UTC on 8 March.
    if (day->Before(now.Add(platform::Duration(-age)))) {
      sevlog::Infof("delete %s", path);
      (void)::unlink(path.c_str());
    }
  }
}

void CleanLogs(const std::string& dir, const std::string& name) { CleanLogs(dir, name, platform::Time::Now()); }

void LogCleaner::Start(std::string dir, std::string name, platform::Duration interval) {
  // The thread uses this object until joined. Start must not be called while it runs, because
  // assigning to a joinable std::thread terminates the program.
  task_ = std::thread([this, dir = std::move(dir), name = std::move(name), interval] {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      // The pass runs unlocked, so Stop can set stop_ meanwhile; the loop sees it before waiting.
      lk.unlock();
      CleanLogs(dir, name);
      lk.lock();
      if (cv_.wait_for(lk, interval.chrono(), [this] { return stop_; })) break;
    }
  });
}

void LogCleaner::Stop() {
  {
    // Setting the flag under the mutex keeps the wakeup from falling between the waiter's check
    // and its sleep.
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Waits for a running pass to end; a repeated Stop, or one without Start, finds nothing to join.
  if (task_.joinable()) task_.join();
}

}  // namespace cent_common
