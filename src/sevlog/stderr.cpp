// Standard error of the levelled log: lines from many threads reach it whole and in the order
// they were logged, written by a writer thread of the log so that a logging thread does not
// pay for the write (a write to a file or pipe costs more than composing the line).
//
// A logging thread appends its line to the pending text and returns; the writer takes the
// whole pending text and writes it, so under a steady stream a few dozen lines go out in one
// write. The writer is woken only by a line that arrives while it sleeps; after each batch it
// looks again every kLinger for up to kLingerRounds times before it goes to sleep, so a steady
// stream costs the logging threads no wake-up system call either.
//
// Pieces: the pending text is written in pieces of at most PIPE_BUF bytes, cut only between two
// texts handed in, so that on a pipe shared with other processes no line is split by the kernel;
// a longer text (a long line, a stack trace) is a piece of its own.
//
// Memory is bounded: past kStderrMaxPending pending bytes a logging thread waits until its text
// is written. Flush (and so every exit path: the exit of the process, Fatal, a log file that
// cannot be written) waits for everything handed in so far.
//
// Without the writer, the calling threads write themselves, at most one at a time: a thread
// that finds nobody writing writes its own line at once; one that finds a writer busy appends
// its line to the pending text, which the writer takes along before it stops. That is the way
// once the process has begun to exit (lines of static destructors must not wait for a thread
// that may be gone), when the writer thread cannot be started, and in a child process after
// fork (which has no writer thread; it writes each line directly, without a lock).
#include <limits.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sevlog/logging.hpp"

namespace sevlog::internal {

namespace {

constexpr size_t kStderrMaxPending = 1 << 20;
constexpr auto kLinger = std::chrono::microseconds(500);
constexpr int kLingerRounds = 8;

// Set in a child process after fork: its lines go straight to the descriptor.
std::atomic<bool> forkedChild{false};

class StderrWriter {
 public:
  void Write(std::string_view data) {
    if (data.empty()) return;
    if (forkedChild.load(std::memory_order_relaxed)) {
      (void)WriteAll(2, data);
      return;
    }
    std::unique_lock<ShortMutex> lk(mu_);
    if (!direct_ && StartThread()) {
      Append(data);
      appended_ += data.size();
      if (asleep_) {
        asleep_ = false;
        wake_.notify_one();
      }
      if (pending_.size() > kStderrMaxPending) WaitWritten(lk, appended_);
      return;
    }
    if (writing_) {
      // The thread writing takes this text along; wait only when too much waits already.
      Append(data);
      appended_ += data.size();
      if (pending_.size() > kStderrMaxPending) WaitWritten(lk, appended_);
      return;
    }
    writing_ = true;
    appended_ += data.size();
    lk.unlock();
    WritePieces(data, {});
    lk.lock();
    written_ += data.size();
    DrainAndStop(lk);
  }

  // Waits until every text handed in before the call is written.
  void Flush() {
    if (forkedChild.load(std::memory_order_relaxed)) return;
    std::unique_lock<ShortMutex> lk(mu_);
    WaitWritten(lk, appended_);
  }

  // From now on the calling threads write themselves (the process is exiting).
  void WriteDirectly() {
    std::lock_guard<ShortMutex> lk(mu_);
    direct_ = true;
  }

 private:
  // With mu_ held: starts the writer thread unless it runs; false when it cannot be started.
  bool StartThread() {
    if (started_) return true;
    if (failedStart_) return false;
    try {
      std::thread([this] { Run(); }).detach();  // runs for the life of the process
    } catch (const std::system_error&) {
      failedStart_ = true;
      return false;
    }
    started_ = true;
    return true;
  }

  // The writer thread. It is never stopped: the process ends with it (every exit path waits
  // for what was handed in first), and the writer itself is never destroyed.
  void Run() {
    std::unique_lock<ShortMutex> lk(mu_);
    for (;;) {
      for (int round = 0; pending_.empty() && round < kLingerRounds; ++round) {
        lk.unlock();
        std::this_thread::sleep_for(kLinger);
        lk.lock();
      }
      if (pending_.empty()) {
        asleep_ = true;
        wake_.wait(lk, [&] { return !pending_.empty(); });
        asleep_ = false;
      }
      if (writing_) {
        // A calling thread writes (the direct way): it takes the pending text along.
        lk.unlock();
        std::this_thread::sleep_for(kLinger);
        lk.lock();
        continue;
      }
      writing_ = true;
      DrainAndStop(lk);
    }
  }

  // Appends a text to the pending text, starting a new piece when the current one would pass
  // PIPE_BUF bytes.
  void Append(std::string_view data) {
    size_t pieceStart = cuts_.empty() ? 0 : cuts_.back();
    if (pending_.size() > pieceStart && pending_.size() - pieceStart + data.size() > PIPE_BUF)
      cuts_.push_back(pending_.size());
    pending_.append(data);
  }

  // Writes the text, one write per piece (cuts: the offsets where a piece ends).
  static void WritePieces(std::string_view text, const std::vector<size_t>& cuts) {
    size_t from = 0;
    for (size_t cut : cuts) {
      (void)WriteAll(2, text.substr(from, cut - from));
      from = cut;
    }
    (void)WriteAll(2, text.substr(from));
  }

  // With mu_ held and the writer's role taken: writes what was handed in meanwhile, then gives
  // the role up. The pending text is swapped with buffers the writer keeps, so neither side
  // allocates once their capacity has grown.
  void DrainAndStop(std::unique_lock<ShortMutex>& lk) {
    while (!pending_.empty()) {
      text_.swap(pending_);
      textCuts_.swap(cuts_);
      lk.unlock();
      WritePieces(text_, textCuts_);
      lk.lock();
      written_ += text_.size();
      text_.clear();
      textCuts_.clear();
      if (waiters_ > 0) done_.notify_all();
    }
    writing_ = false;
    if (waiters_ > 0) done_.notify_all();
  }

  // Waits until `target` bytes are written. Without the writer thread (or when it cannot
  // write for us), takes the writer's role when nobody holds it.
  void WaitWritten(std::unique_lock<ShortMutex>& lk, uint64_t target) {
    while (written_ < target) {
      if (!writing_ && (direct_ || !started_)) {
        writing_ = true;
        DrainAndStop(lk);
        continue;
      }
      if (asleep_) {
        asleep_ = false;
        wake_.notify_one();
      }
      ++waiters_;
      done_.wait(lk);
      --waiters_;
    }
  }

  ShortMutex mu_;
  std::condition_variable_any done_;  // written_ grew (waiters_ wait on it)
  std::condition_variable_any wake_;  // the sleeping writer thread waits on it
  int waiters_ = 0;
  bool started_ = false;      // the writer thread runs
  bool failedStart_ = false;  // it could not be started: calling threads write
  bool asleep_ = false;       // the writer thread waits on wake_
  bool direct_ = false;       // the process is exiting: calling threads write
  bool writing_ = false;      // a thread holds the writer's role
  std::string pending_;       // handed in and not yet taken by a writer
  std::vector<size_t> cuts_;  // piece ends within pending_
  std::string text_;          // what the writer is writing (its own between rounds)
  std::vector<size_t> textCuts_;
  uint64_t appended_ = 0;  // bytes handed in so far
  uint64_t written_ = 0;   // bytes written so far (or failed: failures are ignored)
};

// The writer once made, for the fork handler (which must not run the static initializer).
std::atomic<StderrWriter*> madeWriter{nullptr};

StderrWriter& Stderr() {
  static StderrWriter* w = [] {
    auto* made = new StderrWriter;  // never destroyed, like the log
    madeWriter.store(made, std::memory_order_release);
    // Before a fork, the lines handed in so far are written, so that they come before the
    // child's own lines as they did when each thread wrote its line itself. The child of a
    // fork has no writer thread and may find the lock held by a thread that only the parent
    // has: it writes its lines directly.
    pthread_atfork(
        [] {
          if (forkedChild.load(std::memory_order_relaxed)) return;
          if (auto* m = madeWriter.load(std::memory_order_acquire)) m->Flush();
        },
        nullptr, [] { forkedChild.store(true, std::memory_order_relaxed); });
    return made;
  }();
  return *w;
}

}  // namespace

void WriteStderr(std::string_view data) { Stderr().Write(data); }

void FlushStderr() { Stderr().Flush(); }

void WriteStderrDirectly() { Stderr().WriteDirectly(); }

}  // namespace sevlog::internal
