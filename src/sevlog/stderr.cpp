// Standard error of the levelled log: lines from many threads reach it whole and, for each
// thread, in the order that thread logged them, without making the threads wait for each other.
//
// Several threads writing one shared file descriptor serialize in the kernel (a regular file's
// position lock, a pipe's lock), and each waiter is put to sleep and woken again. So at most one
// thread writes at a time: a thread that finds nobody writing writes its own line at once; a
// thread that finds a writer busy appends its line to the pending text and returns, and the
// writer takes the pending text along before it stops writing. Under contention a few dozen
// lines then go out in one write instead of one write each.
//
// Pieces: the pending text is written in pieces of at most PIPE_BUF bytes, cut only between two
// texts handed in, so that on a pipe shared with other processes no line is split by the kernel;
// a longer text (a long line, a stack trace) is a piece of its own.
//
// Memory is bounded: past kStderrMaxPending pending bytes a logging thread waits until its text
// is written. The exit paths and Flush wait for everything handed in so far (FlushStderr).
#include <limits.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sevlog/logging.hpp"

namespace sevlog::internal {

namespace {

constexpr size_t kStderrMaxPending = 1 << 20;

class StderrWriter {
 public:
  void Write(std::string_view data) {
    if (data.empty()) return;
    std::unique_lock<ShortMutex> lk(mu_);
    if (writing_) {
      // The writer takes this text along; wait only when too much waits already.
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
    std::unique_lock<ShortMutex> lk(mu_);
    WaitWritten(lk, appended_);
  }

 private:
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

  // Waits until `target` bytes are written; takes the writer's role when nobody holds it.
  void WaitWritten(std::unique_lock<ShortMutex>& lk, uint64_t target) {
    while (written_ < target) {
      if (!writing_) {
        writing_ = true;
        DrainAndStop(lk);
        continue;
      }
      ++waiters_;
      done_.wait(lk);
      --waiters_;
    }
  }

  ShortMutex mu_;
  std::condition_variable_any done_;
  int waiters_ = 0;
  bool writing_ = false;        // a thread holds the writer's role
  std::string pending_;         // handed in while a writer was busy
  std::vector<size_t> cuts_;    // piece ends within pending_
  std::string text_;            // what the writer is writing (its own between rounds)
  std::vector<size_t> textCuts_;
  uint64_t appended_ = 0;       // bytes handed in so far
  uint64_t written_ = 0;        // bytes written so far (or failed: failures are ignored)
};

StderrWriter& Stderr() {
  static StderrWriter* w = new StderrWriter;  // never destroyed, like the log
  return *w;
}

}  // namespace

void WriteStderr(std::string_view data) { Stderr().Write(data); }

void FlushStderr() { Stderr().Flush(); }

}  // namespace sevlog::internal
