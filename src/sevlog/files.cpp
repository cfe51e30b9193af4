// The levelled log's files: creation with links, rotation, buffered writes, the writer that
// moves full buffers to disk outside the lock that logging threads take, and the periodic
// flush (standard error: stderr.cpp).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/gofmt/gofmt.hpp"
#include "sevlog/logging.hpp"

namespace sevlog::internal {

std::string Errno(int e) {
  std::string t = std::strerror(e);
  if (!t.empty()) t[0] = char(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(size_t(n));
  }
  return 0;
}

Identity::Identity() {
  const char* inv = program_invocation_name;
  std::string p = inv ? inv : "";
  size_t slash = p.rfind('/');
  program = slash == std::string::npos ? p : p.substr(slash + 1);
  if (program.empty()) program = "unknown";
  char h[256] = {0};
  if (gethostname(h, sizeof h - 1) == 0 && h[0]) {
    host = h;
    size_t dot = host.find('.');
    if (dot != std::string::npos) host.resize(dot);
  } else {
    host = "unknownhost";
  }
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name && res->pw_name[0]) {
    userName = res->pw_name;
    for (char& c : userName)
      if (c == '\\') c = '_';
  } else {
    userName = "unknownuser";
  }
  pid = int(getpid());
}

const Identity& Id() {
  static const Identity id;
  return id;
}

LocalTime ToLocal(time_t secs) {
  // One conversion per second and thread: the header is written for every line.
  thread_local time_t cachedSec = -1;
  thread_local LocalTime cached{};
  if (secs != cachedSec) {
    struct tm tm;
    localtime_r(&secs, &tm);
    cached = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    cachedSec = secs;
  }
  return cached;
}

// ---------------------------------------------------------------------------- the flush task

void Logging::StartFlusher() {
  flusher_ = std::thread([this] {
    std::unique_lock<std::mutex> lk(flushMu_);
    while (!stopFlush_) {
      flushCv_.wait_for(lk, kFlushInterval);
      if (stopFlush_) break;
      lk.unlock();
      FlushAll();
      lk.lock();
    }
  });
}

void Logging::StopFlusher() {
  {
    std::lock_guard<std::mutex> lk(flushMu_);
    stopFlush_ = true;
  }
  flushCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

void Logging::FlushAll() {
  {
    std::lock_guard<ShortMutex> lk(mu);
    PushAllLocked();
  }
  {
    std::lock_guard<std::mutex> io(ioMu_);
    DrainLocked();
  }
  FlushStderr();
}

void Logging::FlushAllLocked() {
  PushAllLocked();
  {
    std::lock_guard<std::mutex> io(ioMu_);
    DrainLocked();
  }
  FlushStderr();
}

// ---------------------------------------------------------------------------- the writer
//
// Full buffers, syncs and closes of rotated files are queued in the order they were decided
// under mu, and carried out in that order by whoever holds ioMu: a logging thread whose line
// filled a buffer, the flush task, or Flush(). A slow disk (a sync that takes a second) then
// delays only the thread that writes, never the threads that log, until kMaxPending bytes
// wait; past that, logging threads write them themselves, so memory stays bounded.

std::string Logging::TakeSpare() {
  std::string s;
  {
    std::lock_guard<std::mutex> lk(pendMu_);
    if (!spare_.empty()) {
      s = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (s.capacity() < kBufferSize) s.reserve(kBufferSize);
  return s;
}

void Logging::Push(Chunk c) {
  std::lock_guard<std::mutex> lk(pendMu_);
  pendingBytes_.fetch_add(c.data.size(), std::memory_order_relaxed);
  pending_.push_back(std::move(c));
  pendingCount_.fetch_add(1, std::memory_order_release);
}

void Logging::Hand(SyncBuffer* f, bool strict, std::string_view line) {
  Chunk c;
  c.fd = f->fd;
  c.op = Chunk::kWrite;
  c.data = std::move(f->buf);
  c.strict = strict;
  if (strict) c.line = std::string(line);
  f->buf = TakeSpare();
  Push(std::move(c));
}

void Logging::PushAllLocked() {
  for (int s = fatalLog; s >= infoLog; --s) {
    SyncBuffer* f = file[s];
    if (!f || (f->shared && s != infoLog) || f->fd < 0) continue;
    if (!f->buf.empty()) Hand(f, false, {});
    Chunk sync;
    sync.fd = f->fd;
    sync.op = Chunk::kSync;
    Push(std::move(sync));
  }
}

void Logging::Drain(bool wait) {
  for (;;) {
    std::unique_lock<std::mutex> io(ioMu_, std::try_to_lock);
    if (!io.owns_lock()) {
      if (!wait) return;  // the holder drains what we handed over (it looks again before it leaves)
      io.lock();
    }
    DrainLocked();
    io.unlock();
    if (!HasPending()) return;
    wait = false;  // handed over while we were leaving: take it unless someone else does
  }
}

void Logging::DrainLocked() {
  for (;;) {
    Chunk c;
    {
      std::lock_guard<std::mutex> lk(pendMu_);
      if (pending_.empty()) return;
      c = std::move(pending_.front());
      pending_.pop_front();
      pendingBytes_.fetch_sub(c.data.size(), std::memory_order_relaxed);
      pendingCount_.fetch_sub(1, std::memory_order_release);
    }
    int err = 0;
    switch (c.op) {
      case Chunk::kWrite: err = WriteAll(c.fd, c.data); break;
      case Chunk::kSync: (void)::fsync(c.fd); break;  // failures of the periodic sync are ignored
      case Chunk::kClose: ::close(c.fd); break;
    }
    if (err && c.strict && !exiting.load()) WriteFailed(c, err);
    if (c.data.capacity() >= kBufferSize) {
      c.data.clear();
      std::lock_guard<std::mutex> lk(pendMu_);
      if (spare_.size() < 4) spare_.push_back(std::move(c.data));
    }
  }
}

// A buffer handed over by a line could not be written: the same message and exit status as
// when the line's own write fails. ioMu is held; mu is taken only if free (its holder may be
// waiting for ioMu on an exit path of its own).
void Logging::WriteFailed(const Chunk& c, int err) {
  exiting = true;
  WriteStderr(c.line);
  WriteStderr(platform::Sprintf("log: exiting because of error: %s\n", "write: " + Errno(err)));
  if (mu.try_lock()) PushAllLocked();  // not released: the process ends below
  DrainLocked();
  FlushStderr();
  std::_Exit(2);
}

// ---------------------------------------------------------------------------- files

void Logging::BuildLogDirs() {
  if (logDirsBuilt) return;
  logDirsBuilt = true;
  std::string logDir = logDirCell.Get();
  if (!logDir.empty()) logDirs.push_back(logDir);
  const char* tmp = std::getenv("TMPDIR");
  logDirs.push_back(tmp && *tmp ? tmp : "/tmp");
}

std::string Logging::FileName(severity s, const LocalTime& t) {
  const Identity& id = Id();
  return platform::Sprintf("%s.%s.%s.log.%s.%04d%02d%02d-%02d%02d%02d.%d", id.program, id.host, id.userName,
                           severityName[s], t.year, t.month, t.day, t.hour, t.minute, t.second, id.pid);
}

// Creates the next file of a severity; returns the fd or an error text. Files are created
// exclusively and never through a link: a name that exists already (a planted link, a file
// of an earlier process, a rotation within the same second) moves the time stamp in the name
// on by one second, so no existing file is ever emptied or overwritten.
std::pair<int, std::string> Logging::Create(severity s, time_t when, LocalTime& used) {
  BuildLogDirs();
  std::string lastErr = "no log directory";
  for (const auto& dir : logDirs) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      LocalTime t = ToLocal(when + attempt);
      std::string name = FileName(s, t);
      std::string path = dir + "/" + name;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        int e = errno;
        lastErr = "open " + path + ": " + Errno(e);
        if (e == EEXIST) continue;
        break;
      }
      std::string link = dir + "/" + Id().program + "." + severityName[s];
      ::unlink(link.c_str());
      (void)::symlink(name.c_str(), link.c_str());
      if (usedDir.empty()) usedDir = dir;
      used = t;
      return {fd, ""};
    }
  }
  return {-1, "log: cannot create log: " + lastErr};
}

// Starts a new file for f (first file or rotation). Returns an error text or empty. The old
// file's last buffer and its close are handed to the writer, behind what it already holds.
std::string Logging::RotateFile(SyncBuffer* f, time_t now) {
  if (f->fd >= 0) {
    if (!f->buf.empty()) Hand(f, false, {});
    Chunk close;
    close.fd = f->fd;
    close.op = Chunk::kClose;
    Push(std::move(close));
    f->fd = -1;
  }
  LocalTime t{};
  auto [fd, err] = Create(f->sev, now, t);
  if (fd < 0) return err;
  f->fd = fd;
  f->nbytes = 0;
  if (f->buf.capacity() < kBufferSize) f->buf.reserve(kBufferSize);
  return WriteHeader(f, t);
}

std::string Logging::WriteHeader(SyncBuffer* f, const LocalTime& t) {
  std::string h = platform::Sprintf("Log file created at: %04d/%02d/%02d %02d:%02d:%02d\n", t.year, t.month, t.day,
                                    t.hour, t.minute, t.second);
  h += platform::Sprintf("Running on machine: %s\n", Id().host);
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
#if defined(__APPLE__)
  const char* os = "darwin";
#else
  const char* os = "linux";
#endif
  h += platform::Sprintf("Binary: Built with %s %s for %s/%s\n", "gcc", __VERSION__, os, arch);
  h += "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  if (int e = WriteAll(f->fd, h)) return "write: " + Errno(e);
  f->nbytes += h.size();
  return "";
}

std::string Logging::CreateFiles(severity s) {
  time_t now = ::time(nullptr);
  std::string logFile = logFileCell.Get();
  if (!logFile.empty()) {
    SyncBuffer* shared = nullptr;
    for (int k = 0; k < numSeverity; ++k)
      if (file[k]) shared = file[k];
    if (!shared) {
      int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) return "log: unable to create log: open " + logFile + ": " + Errno(errno);
      shared = new SyncBuffer;
      shared->fd = fd;
      shared->sev = infoLog;
      shared->shared = true;
      shared->buf.reserve(kBufferSize);
      if (usedDir.empty()) {
        size_t slash = logFile.rfind('/');
        usedDir = slash == std::string::npos ? "." : (slash == 0 ? "/" : logFile.substr(0, slash));
      }
      std::string err = WriteHeader(shared, ToLocal(now));
      if (!err.empty()) return err;
    }
    for (int k = s; k >= infoLog; --k)
      if (!file[k]) file[k] = shared;
    return "";
  }
  for (int k = s; k >= infoLog; --k) {
    if (file[k]) break;
    auto* sb = new SyncBuffer;
    sb->sev = k;
    std::string err = RotateFile(sb, now);
    if (!err.empty()) {
      delete sb;
      return err;
    }
    file[k] = sb;
  }
  return "";
}

std::string Logging::WriteTo(SyncBuffer* f, std::string_view data, std::string_view line) {
  if (!f->shared && f->nbytes + data.size() >= MaxSize.load(std::memory_order_relaxed)) {
    std::string err = RotateFile(f, ::time(nullptr));
    if (!err.empty()) return err;
  }
  if (f->buf.size() + data.size() > kBufferSize && !f->buf.empty()) Hand(f, true, line);
  f->buf.append(data);
  if (f->buf.size() >= kBufferSize) Hand(f, true, line);  // a text as large as a buffer goes at once
  f->nbytes += data.size();
  return "";
}

void Logging::ExitOnError(std::string_view line, const std::string& err) {
  std::string msg = platform::Sprintf("log: exiting because of error: %s\n", err);
  WriteStderr(line);
  WriteStderr(msg);
  FlushAllLocked();
  std::_Exit(2);
}

Logging& L() {
  static Logging* l = [] {
    auto* p = new Logging;
    p->StartFlusher();
    return p;
  }();
  return *l;
}

namespace {

// Owns the flush task: stops and joins it at process exit and writes what is buffered. Lines
// logged later (by other static destructors) reach standard error without the writer thread.
struct FlushTaskOwner {
  FlushTaskOwner() { (void)L(); }
  ~FlushTaskOwner() {
    L().StopFlusher();
    WriteStderrDirectly();
    L().FlushAll();
  }
};
FlushTaskOwner flushTaskOwner;

}  // namespace

}  // namespace sevlog::internal
