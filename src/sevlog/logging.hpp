// The levelled log's shared state, used by its own source files only: the option cells, the
// open files with their buffers, and the writer that moves full buffers to disk.
//
// Locks, in the order they may be taken:
//  - `mu` guards the files' buffers, the file table and the vmodule table. It is held only
//    while a line is appended to the buffers (and while a file is created or rotated); no file
//    write or sync runs under it.
//  - `ioMu` serializes the writes and syncs of the files: whoever holds it drains the pending
//    list in order. A thread holding `mu` may wait for `ioMu` only on the exit paths; a thread
//    holding `ioMu` never waits for `mu`.
//  - `pendMu` guards the pending list and the spare buffers, for a few instructions at a time.
// Standard error has a writer of its own (stderr.cpp); it takes none of these locks.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sevlog/sevlog.hpp"
#include "platform/flag/flag.hpp"

namespace sevlog::internal {

inline constexpr size_t kBufferSize = 262144;
inline constexpr auto kFlushInterval = std::chrono::seconds(5);
// Bytes handed to the writer and not yet written, past which a logging thread waits for the
// disk (writes them itself) instead of handing over more.
inline constexpr size_t kMaxPending = 8 * kBufferSize;

// The system's error text as Go writes it (lower-case first letter).
std::string Errno(int e);
// Writes all of data to fd, retrying short writes. Returns 0 or an errno value.
int WriteAll(int fd, std::string_view data);
// Hands one line (or a stack trace) to standard error, never interleaved with another text,
// without the files' lock. The log's writer thread writes it (see stderr.cpp); lines keep the
// order they were handed in.
void WriteStderr(std::string_view data);
// Waits until every text handed to WriteStderr before the call is written.
void FlushStderr();
// From now on the calling threads write standard error themselves (the process is exiting).
void WriteStderrDirectly();

struct Identity {
  std::string program, host, userName;
  int pid = 0;
  Identity();
};
const Identity& Id();

struct LocalTime {
  int year, month, day, hour, minute, second;
};
LocalTime ToLocal(time_t secs);

struct ModulePat {
  std::string pattern;
  bool literal = false;
  Level level = 0;
};

// One severity's open file with its 256 KiB buffer.
struct SyncBuffer {
  int fd = -1;
  severity sev = 0;
  uint64_t nbytes = 0;
  std::string buf;
  bool shared = false;  // the single log_file shared by every severity
};

// Option variables, set by the option set (or the setters) at any time.
extern platform::flag::Cell<bool> toStderrCell;
extern platform::flag::Cell<bool> alsoToStderrCell;
extern platform::flag::Cell<bool> skipHeadersCell;
extern platform::flag::Cell<std::string> logDirCell;
extern platform::flag::Cell<std::string> logFileCell;

// A mutex for sections of a few hundred instructions taken by many threads at once (a line
// appended to buffers): a thread that finds it held spins briefly before it sleeps, since going
// to sleep and being woken costs far more than the wait itself.
class ShortMutex {
 public:
  ShortMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ShortMutex(const ShortMutex&) = delete;
  ShortMutex& operator=(const ShortMutex&) = delete;
  ~ShortMutex() { pthread_mutex_destroy(&m_); }
  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

class Logging {
 public:
  ShortMutex mu;
  std::atomic<int32_t> stderrThreshold{infoLog};
  SyncBuffer* file[numSeverity] = {nullptr, nullptr, nullptr, nullptr};
  std::map<std::pair<const char*, uint32_t>, Level> vmap;
  std::vector<ModulePat> vmodule;
  std::string traceFile;               // under mu
  std::atomic<int> traceLine{0};       // written under mu; 0: no trace location
  std::vector<std::string> logDirs;
  bool logDirsBuilt = false;
  std::string usedDir;
  std::atomic<bool> exiting{false};  // on the fatal path write failures are ignored

  // Starts and stops the flush task (every kFlushInterval: FlushAll).
  void StartFlusher();
  void StopFlusher();

  // Hands every buffer to the writer with a sync of its file, and writes and syncs them
  // (outside mu). Failures are ignored.
  void FlushAll();
  // The same, for a caller that holds mu (the exit paths).
  void FlushAllLocked();

  // Writes what was handed over, when no other thread is doing so; with wait, waits for it.
  // Called by a logging thread after it released mu.
  void Drain(bool wait);
  bool HasPending() const { return pendingCount_.load(std::memory_order_acquire) != 0; }
  bool PendingOverLimit() const { return pendingBytes_.load(std::memory_order_relaxed) > kMaxPending; }

  // Opens the files of s and of every lower severity that has none yet. Returns an error text.
  std::string CreateFiles(severity s);
  // Appends a line to one file (rotating first when it would reach MaxSize); a full buffer is
  // handed to the writer. Returns an error text or empty. `line` is the line being logged, for
  // the message should the handed-over buffer fail to be written.
  std::string WriteTo(SyncBuffer* f, std::string_view data, std::string_view line);
  [[noreturn]] void ExitOnError(std::string_view line, const std::string& err);

 private:
  struct Chunk {
    enum Op { kWrite, kSync, kClose };
    int fd = -1;
    Op op = kWrite;
    std::string data;
    bool strict = false;  // a failed write ends the process (a line's bytes cannot reach disk)
    std::string line;     // for the exit message of a strict chunk
  };

  void Push(Chunk c);
  void Hand(SyncBuffer* f, bool strict, std::string_view line);
  void PushAllLocked();
  void DrainLocked();  // with ioMu held
  [[noreturn]] void WriteFailed(const Chunk& c, int err);
  std::string TakeSpare();

  std::pair<int, std::string> Create(severity s, time_t when, LocalTime& used);
  std::string RotateFile(SyncBuffer* f, time_t now);
  std::string WriteHeader(SyncBuffer* f, const LocalTime& t);
  void BuildLogDirs();
  static std::string FileName(severity s, const LocalTime& t);

  std::mutex ioMu_;
  std::mutex pendMu_;
  std::deque<Chunk> pending_;
  std::vector<std::string> spare_;  // emptied buffers kept for reuse
  std::atomic<size_t> pendingCount_{0};
  std::atomic<size_t> pendingBytes_{0};

  // The flush task.
  std::mutex flushMu_;
  std::condition_variable flushCv_;
  bool stopFlush_ = false;
  std::thread flusher_;
};

// The process's log, never destroyed (lines may be written from any static destructor).
Logging& L();

// The stack of the calling thread, and the stacks of every thread (the fatal path).
std::string StackTrace();
std::string AllStackTraces();

}  // namespace sevlog::internal
