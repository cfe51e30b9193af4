/*
 * Lines given to LogWriter pass through one buffer per service into a file in that service's own
 * directory. A line may first force a rotation, which closes the old file, creates the next,
 * points the service's link at it and queues the directory for deletion of old entries. The
 * buffers have no lock of their own: callers and the flush task share them under LogWriter's
 * dLock, while the cleaner works from directory names alone, without that lock.
 */
#include "centralLogging/log_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "centralLogging/beneath.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/paths/paths.hpp"
#include "platform/sys/sys.hpp"
#include "sevlog/sevlog.hpp"

namespace centralLogging {

namespace {

const int kPid = static_cast<int>(::getpid());

// tm_year counts from 1900 and tm_mon from 0, hence the additions. Zero-padded fields from year
// down to second make one service's files sort by the time they show.
std::string FileName(const std::string& service, const struct tm& t) {
  return platform::Sprintf("%s.%s.%04d%02d%02d-%02d%02d%02d.%d", service, "log", t.tm_year + 1900, t.tm_mon + 1,
                           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, kPid);
}

// write may take only part of the data, so the loop goes on with the rest. After an error, an
// earlier part may already be in the file.
platform::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return platform::ok();
}

}  // namespace

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

struct tm LocalTime(std::chrono::system_clock::time_point t) {
  time_t s = std::chrono::system_clock::to_time_t(t);
  struct tm lt {};
  ::localtime_r(&s, &lt);
  return lt;
}

std::string LogFileHeader(std::chrono::system_clock::time_point created) {
  struct tm t = LocalTime(created);
  return platform::Sprintf("Log file created at: %04d/%02d/%02d %02d:%02d:%02d\n", t.tm_year + 1900, t.tm_mon + 1,
                           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

FlushTask::FlushTask(std::chrono::milliseconds e, std::function<void()> f) : every(e), flush(std::move(f)) {
  task = std::thread([this] { loop(); });
}

FlushTask::~FlushTask() { Stop(); }

// The flag is set under mu, so loop cannot miss it between testing it and going to sleep. A second
// call finds the task already joined and does nothing more.
void FlushTask::Stop() {
  {
    std::lock_guard lk(mu);
    stopping = true;
  }
  cv.notify_all();
  if (task.joinable()) task.join();
}

void FlushTask::loop() {
  std::unique_lock lk(mu);
  while (!stopping) {
    if (cv.wait_for(lk, every, [this] { return stopping; })) break;
    // Released during the flush, so Stop can set its flag meanwhile; the loop then ends without
    // another flush, and a last one is left to the owner.
    lk.unlock();
    flush();
    lk.lock();
  }
}

logFileBuffer::logFileBuffer(std::string svc, std::string dir, LogWriterOptions opts, Clock c, LogCleaner* cl)
    : logDir(std::move(dir)), service(std::move(svc)), options(opts), clock(std::move(c)), cleaner(cl) {}

logFileBuffer::~logFileBuffer() {
  if (file >= 0) {
    (void)writeOut();
    ::close(file);
  }
}

platform::Status logFileBuffer::writeOut() {
  if (Writer.empty()) return platform::ok();
  if (file < 0) return platform::fail("log file is not open");
  auto st = WriteAll(file, Writer);
  // Emptied even after a failed write, so these bytes are not tried again and a part already
  // written is not repeated.
  Writer.clear();
  dirty = true;
  return st;
}

platform::Status logFileBuffer::rotateFile() {
  if (cleaner) cleaner->Request(logDir, options.DaysToKeepFiles);
  auto now = clock();
  if (file >= 0) {
    (void)writeOut();
    ::close(file);
    file = -1;
  }
  // The service directory is opened without following a link, so a link planted in its place
  // cannot send the files elsewhere.
  int dfd = platform::sys::OpenDirectoryHandle(logDir.c_str(), true);
  int err = dfd < 0 ? errno : 0;
  // Files are created exclusively: a second rotation within one second (or a name taken by a
  // planted file) moves the time in the name on by a second, so no earlier file is emptied.
  std::string created;
  if (dfd >= 0) {
    auto base = std::chrono::system_clock::to_time_t(now);
    // With the names for base and base + 1 taken, the third attempt uses base + 2. Only EEXIST is
    // worth another try; a different error ends the search at once.
    for (int attempt = 0; attempt < 3600; ++attempt) {
      std::string n = FileName(service, LocalTime(std::chrono::system_clock::from_time_t(base + attempt)));
      int fd = ::openat(dfd, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        file = fd;
        created = n;
        break;
      }
      err = errno;
      if (err != EEXIST) break;
    }
    if (file >= 0) {
      // The link is replaced in one step, so a follower never finds it missing.
      std::string link = service + ".log";
      // A symbolic link cannot be made over an existing name, so it is made under a temporary one
      // and renamed over the old link. A failure here does not fail the rotation.
      std::string tmp = "." + link + ".new";
      ::unlinkat(dfd, tmp.c_str(), 0);
      if (::symlinkat(created.c_str(), dfd, tmp.c_str()) == 0) ::renameat(dfd, tmp.c_str(), dfd, link.c_str());
    }
    ::close(dfd);
  }
  writtenBytes = 0;
  creationTime = now;
  name = created;
  Writer.clear();
  if (file < 0) {
    std::string path = logDir + "/" + FileName(service, LocalTime(now));
    return platform::fail(platform::Sprintf("open %s: %s", path, ErrnoText(err)));
  }
  Writer.reserve(kBufferSize);
  std::string header = LogFileHeader(now);
  writtenBytes += header.size();
  dirty = true;
  return WriteAll(file, header);
}

platform::Result<size_t> logFileBuffer::Println(std::string_view line) {
  if (!line.empty() && line.back() == '\n') return Write(line);
  return write(line, true);
}

platform::Result<size_t> logFileBuffer::Write(std::string_view bytes) { return write(bytes, false); }

// Writes the bytes and, with newline, a line end after them (so a line is never copied only
// to add its end).
platform::Result<size_t> logFileBuffer::write(std::string_view bytes, bool newline) {
  size_t total = bytes.size() + (newline ? 1 : 0);
  // A service left without a file by a failed rotation tries again at its next line.
  bool rotate = file < 0;
  // With MaxFileSize 1024 the limit is 1,024,000,000 bytes. At 1,023,999,900, counting bytes still
  // buffered, a line of 99 fits, while one of 100 would reach the limit and starts a new file.
  if (options.RotateAtMaxFileSize &&
      writtenBytes + total >= static_cast<uint64_t>(options.MaxFileSize) * 1000000ULL)
    rotate = true;
  if (options.RotateAtEndOfDay && !rotate) {
    // Calendar dates are compared, not elapsed time: a file begun at 23:59 is replaced by the
    // first line after midnight, and a day without lines makes no file.
    struct tm a = LocalTime(clock()), b = LocalTime(creationTime);
    if (a.tm_year != b.tm_year || a.tm_mon != b.tm_mon || a.tm_mday != b.tm_mday) rotate = true;
  }
  if (rotate) {
    if (auto st = rotateFile(); !st) return std::unexpected(st.error());
  }
  // With 200,000 bytes buffered, a line of 100,000 would pass 262,144, so the buffer is written
  // out and the line starts it afresh. A line as large as the buffer then goes straight to the
  // file, behind the earlier bytes.
  if (Writer.size() + total > kBufferSize) {
    if (auto st = writeOut(); !st) return std::unexpected(st.error());
    if (total >= kBufferSize) {
      if (auto st = WriteAll(file, bytes); !st) return std::unexpected(st.error());
      if (newline)
        if (auto st = WriteAll(file, "\n"); !st) return std::unexpected(st.error());
      writtenBytes += total;
      dirty = true;
      return total;
    }
  }
  Writer.append(bytes);
  if (newline) Writer.push_back('\n');
  writtenBytes += total;
  return total;
}

void logFileBuffer::Flush() {
  if (file < 0) return;
  (void)writeOut();
  if (dirty) {
    ::fsync(file);
    dirty = false;
  }
}

platform::Result<std::unique_ptr<logFileBuffer>> NewLogFileBuffer(const std::string& serviceName,
                                                                  const std::string& logDir,
                                                                  const LogWriterOptions& options, Clock clock,
                                                                  LogCleaner* cleaner) {
  std::string d = logDir + "/" + serviceName;
  std::error_code ec;
  if (!std::filesystem::exists(d, ec)) {
    std::filesystem::create_directories(d, ec);
    if (!ec) ::chmod(d.c_str(), 0766 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  }
  auto b = std::make_unique<logFileBuffer>(serviceName, d, options, std::move(clock), cleaner);
  if (auto st = b->rotateFile(); !st) {
    sevlog::Errorln(st.error().text());
    std::printf("Error writing log: %s\n", st.error().text().c_str());
    std::fflush(stdout);
    return std::unexpected(st.error());
  }
  return b;
}

LogWriter::LogWriter(std::string dir, LogWriterOptions opts, Clock c, std::chrono::milliseconds every)
    : logDir(std::move(dir)), options(opts), clock(std::move(c)), flusher(every, [this] { flushAll(); }) {}

// The task is stopped first, so the flush here is the last one. The buffers are destroyed after
// the cleaner they point to, which works because their destructors do not use it.
LogWriter::~LogWriter() {
  flusher.Stop();
  flushAll();
}

void LogWriter::flushAll() {
  std::lock_guard lk(dLock);
  for (auto& [_, b] : files) b->Flush();
}

platform::Status LogWriter::Write(const Formatable& message) {
  std::lock_guard lk(dLock);
  std::string name = message.Name();
  if (auto st = CheckServiceName(name, "invalid service name %q", name); !st) return st;
  auto it = files.find(name);
  if (it == files.end()) {
    if (sevlog::V(6)) sevlog::Info("creating file");
    auto b = NewLogFileBuffer(name, logDir, options, clock, &cleaner);
    if (!b) return std::unexpected(b.error());
    it = files.emplace(name, std::move(*b)).first;
  }
  auto n = it->second->Println(Format(message));
  if (!n) {
    sevlog::Errorln(n.error().text());
    return std::unexpected(n.error());
  }
  return platform::ok();
}

std::shared_ptr<LogWriter> NewLogWriter(std::string logDir, LogWriterOptions options, Clock clock) {
  return std::make_shared<LogWriter>(std::move(logDir), options, std::move(clock));
}

LogCleaner::~LogCleaner() {
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  if (task.joinable()) task.join();
}

// The first request starts the task. A directory waits at most once, keeping the days first asked
// for, but can be queued again during its own pass, since Loop takes it off beforehand.
void LogCleaner::Request(std::string dir, int days) {
  std::lock_guard lk(mu);
  if (stop) return;
  for (auto& p : pending)
    if (p.first == dir) return;  // already waiting for a pass
  pending.emplace_back(std::move(dir), days);
  if (!task.joinable()) task = std::thread([this] { Loop(); });
  cv.notify_one();
}

void LogCleaner::Loop() {
  std::unique_lock lk(mu);
  for (;;) {
    cv.wait(lk, [this] { return stop || !pending.empty(); });
    if (stop) return;
    auto [dir, days] = pending.front();
    pending.pop_front();
    // Unlocked during the pass: rotateFile calls Request under the writer's lock, and would
    // otherwise hold up logging while a directory is scanned.
    lk.unlock();
    (void)CleanLogs(dir, days);
    lk.lock();
  }
}

platform::Status CleanLogs(const std::string& logDirectory, int daysToKeep) {
  return CleanLogs(logDirectory, daysToKeep, std::chrono::system_clock::now());
}

platform::Status CleanLogs(const std::string& logDirectory, int daysToKeep, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(logDirectory, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) {
    auto e = platform::Error(platform::Sprintf("open %s: %s", logDirectory, ErrnoText(ec.value())));
    sevlog::Errorln(e.text());
    return std::unexpected(e);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string p = logDirectory + "/" + n;
    struct stat st {};
    // lstat looks at a link itself, so the service's link is judged by its own age and not by that
    // of the file it names.
    if (::lstat(p.c_str(), &st) != 0) continue;  // gone since the listing
    auto mt = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    double hours = std::chrono::duration<double, std::ratio<3600>>(now - mt).count();
    // With 7 days to keep, an entry 179 hours old gives 7.46, rounds to 7 and stays; at 180 hours,
    // 7.5 rounds to 8 and it is deleted.
    double age = std::round(hours / 24.0);  // halves away from zero
    if (age > daysToKeep) {
      // The first failure ends the pass, leaving later names in place; a directory can be removed
      // only when it is empty.
      if (::remove(p.c_str()) != 0) {
        auto e = platform::Error(platform::Sprintf("remove %s: %s", p, ErrnoText(errno)));
        sevlog::Errorln(e.text());
        return std::unexpected(e);
      }
    }
  }
  return platform::ok();
}

}  // namespace centralLogging
