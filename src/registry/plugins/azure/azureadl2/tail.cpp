/*
 * Follows a file as it grows and delivers its lines on the Lines channel. One task per Tail runs
 * tailFileSync, which reads lines, sends them and, at the end of data, sleeps in waitForChanges. A
 * second task, started by PollingFileWatcher, compares the file's status at intervals and raises
 * flags in a shared ChangeSignals; a deletion or truncation makes the tail task open the file
 * again. Both tasks watch the Tracker, which holds the stop request, its reason and the end of the
 * tail task. Stop, StopAtEOF and the destructor request an end there and then wait for it.
 */
#include "registry/plugins/azure/azureadl2/tail.hpp"

#include <time.h>

#include <cstdio>

#include "platform/gofmt/gofmt.hpp"

namespace registry::plugins::azure::azureadl2 {

// Read afresh for each wait, so a new value takes effect from the next poll on.
std::atomic<int64_t> POLL_DURATION_MS{800};

namespace {
std::chrono::milliseconds PollDuration() { return std::chrono::milliseconds(POLL_DURATION_MS.load()); }
}  // namespace

// The level sinks by one for each interval passed, fractions included, and a refused pour adds
// nothing. With a cap of 10, a level of 10 and an interval of 1 s, 2.5 s later the level is 7.5:
// pouring 2 fits (9.5), pouring 3 would make 10.5 and is refused.
bool LeakyBucket::Pour(int64_t n) {
  std::lock_guard g(mu);
  // The steady clock cannot jump back, so the leaked amount is not negative.
  auto now = std::chrono::steady_clock::now();
  double leaked = std::chrono::duration<double>(now - last) / std::chrono::duration<double>(interval);
  level = std::max(0.0, level - leaked);
  last = now;
  if (level + static_cast<double>(n) > static_cast<double>(cap)) return false;
  level += static_cast<double>(n);
  return true;
}

Logger DefaultLogger() {
  return [](const std::string& s) {
    time_t t = ::time(nullptr);
    struct tm lt {};
    ::localtime_r(&t, &lt);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &lt);
    std::string line = std::string(ts) + " " + s;
    // Some messages here end in a newline and others do not; each comes out as exactly one line
    // end.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::fputs(line.c_str(), stderr);
  };
}

// ---- Tracker

void Tracker::Kill(platform::Error reason_) {
  std::lock_guard g(mu);
  // The first reason stays, with one exception: a stop at end of file gives way to a later real
  // error, but not to a plain stop. The destructor's Kill therefore does not hide that StopAtEOF
  // was asked for.
  if (!reason || reason->is(kErrStopAtEOF)) {
    if (!reason || !reason_.is(kErrStop)) reason = std::move(reason_);
  }
  dying = true;
  cv.notify_all();
}
bool Tracker::Dying() {
  std::lock_guard g(mu);
  return dying;
}
// A sleep that a stop can interrupt: true as soon as the tracker is dying, false once the whole of
// d has passed.
bool Tracker::WaitDying(std::chrono::milliseconds d) {
  std::unique_lock g(mu);
  return cv.wait_for(g, d, [&] { return dying; });
}
std::optional<platform::Error> Tracker::Reason() {
  std::lock_guard g(mu);
  return reason;
}
// Ends the helpers without recording a reason, so a tail that finished normally still reports
// none.
void Tracker::SetDying() {
  std::lock_guard g(mu);
  dying = true;
  cv.notify_all();
}
void Tracker::Done() {
  std::lock_guard g(mu);
  dead = true;
  dying = true;
  cv.notify_all();
}
void Tracker::WaitDead() {
  std::unique_lock g(mu);
  cv.wait(g, [&] { return dead; });
}

void ChangeSignals::Raise(bool ChangeSignals::*which) {
  std::lock_guard g(mu);
  this->*which = true;  // a signal already pending stays one
  cv.notify_all();
}

// ---- PollingFileWatcher

PollingFileWatcher::~PollingFileWatcher() { join(); }

// Blocks until the poll task returns, which takes a deletion or a dying tracker; callers must have
// one of them on the way.
void PollingFileWatcher::join() {
  if (poll.joinable()) poll.join();
}

// The status is asked before the first wait, so an existing file returns at once. Errors other
// than absence are not retried.
platform::Status PollingFileWatcher::BlockUntilExists(Tracker& t) {
  for (;;) {
    auto st = Client->Stat(Filename);
    if (st) return platform::ok();
    if (!az::IsNotExistError(st.error())) return std::unexpected(st.error());
    if (t.WaitDying(PollDuration())) return std::unexpected(t.DyingError());
  }
}

platform::Result<std::shared_ptr<ChangeSignals>> PollingFileWatcher::ChangeEvents(Tracker& t, int64_t pos) {
  auto st = Client->Stat(Filename);
  join();  // the poll task of an earlier watch has ended (the file was deleted)
  auto changes = std::make_shared<ChangeSignals>();
  if (!st) {
    // Gone between the last read and the watch: that is a deletion.
    if (!az::IsNotExistError(st.error())) return std::unexpected(st.error());
    changes->Raise(&ChangeSignals::deleted);
    return changes;
  }
  auto modTime = st->LastModified;
  // The comparison starts from the reader's position, not the size just seen. With pos 100 and a
  // file that grew to 150 before the watch, the first poll sees 100 < 150 and signals, so those 50
  // bytes are not missed.
  Size = pos;
  // The task holds its own share of changes, but the tracker only by reference, so it must be
  // joined before the tracker goes.
  poll = std::thread([this, &t, changes, modTime]() mutable {
    int64_t prevSize = Size.load();
    while (!t.Dying()) {
      if (t.WaitDying(PollDuration())) return;
      auto fi = Client->Stat(Filename);
      if (!fi) {
        if (az::IsNotExistError(fi.error())) {
          changes->Raise(&ChangeSignals::deleted);
          return;
        }
        continue;  // a failed status request is tried again at the next poll
      }
      Size = fi->FSize;
      // With a previous size of 0 neither size test applies, and only a later modification time
      // raises a signal.
      if (prevSize > 0 && prevSize > fi->FSize) {
        changes->Raise(&ChangeSignals::truncated);
      } else if (prevSize > 0 && prevSize < fi->FSize) {
        changes->Raise(&ChangeSignals::modified);
      } else if (fi->LastModified > modTime) {
        modTime = fi->LastModified;
        changes->Raise(&ChangeSignals::modified);
      }
      prevSize = fi->FSize;
    }
  });
  return changes;
}

// ---- Tail

platform::Result<std::unique_ptr<Tail>> TailFile(std::shared_ptr<az::AdlClient> client, const std::string& filename,
                                                 Config config) {
  if (config.ReOpen && !config.Follow) {
    std::fputs("cannot set ReOpen without Follow.\n", stderr);
    std::exit(255);
  }
  std::unique_ptr<Tail> t(new Tail());
  t->Filename = filename;
  t->config = std::move(config);
  if (!t->config.logger) t->config.logger = DefaultLogger();
  t->client = client;
  t->watcher = std::make_unique<PollingFileWatcher>(client, filename);
  // Opened on the caller's thread so that a missing file is returned as an error; otherwise the
  // task opens it and waits for it to appear.
  if (t->config.MustExist) {
    auto f = client->OpenReaderSeekerAt(filename);
    if (!f) return std::unexpected(f.error());
    t->file = std::move(*f);
  }
  Tail* self = t.get();
  // Started last, when every field is set. The raw pointer stays valid because the destructor
  // joins the task.
  t->task = std::thread([self] { self->tailFileSync(); });
  return t;
}

Tail::~Tail() {
  tracker.Kill(ErrStop());
  // Must come before the join: a Send waiting for a consumer would otherwise keep the task from
  // ending.
  Lines->Close();
  if (task.joinable()) task.join();
}

std::optional<platform::Error> Tail::Stop() {
  tracker.Kill(ErrStop());
  Lines->Close();  // a delivery waiting for the consumer ends too
  tracker.WaitDead();
  return tracker.Reason();
}

// Lines stays open here, so someone has to keep consuming it until the end of the file is reached,
// or this wait may not end.
std::optional<platform::Error> Tail::StopAtEOF() {
  tracker.Kill(errStopAtEOF());
  tracker.WaitDead();
  return tracker.Reason();
}

platform::Result<int64_t> Tail::Tell() {
  if (!file) return int64_t(0);
  auto off = file->Seek(0, az::SeekCurrent);
  if (!off) return std::unexpected(off.error());
  std::lock_guard g(lk);
  // Bytes read but not yet returned as lines are taken off: at file offset 4096 with 96 bytes
  // buffered, the next line starts at 4000.
  return *off - static_cast<int64_t>(rbuf.size());
}

void Tail::resetReader() {
  std::lock_guard g(lk);
  rbuf.clear();
}

platform::Status Tail::reopen() {
  file.reset();
  for (;;) {
    auto f = client->OpenReaderSeekerAt(Filename);
    if (f) {
      file = std::move(*f);
      return platform::ok();
    }
    // The file may vanish again between the wait and the open, so after a successful wait the loop
    // simply tries once more.
    if (az::IsNotExistError(f.error())) {
      config.logger(platform::Sprintf("Waiting for %s to appear...", Filename));
      auto st = watcher->BlockUntilExists(tracker);
      if (!st) {
        // Passed on unwrapped so that callers can tell a requested stop from a failure.
        if (st.error().is(kErrDying)) return st;
        return platform::fail(platform::Sprintf("Failed to detect creation of %s: %s", Filename, st.error().text()));
      }
      continue;
    }
    return platform::fail(platform::Sprintf("Unable to open file %s: %s", Filename, f.error().text()));
  }
}

platform::Status Tail::seekTo(SeekInfo pos) {
  auto r = file->Seek(pos.Offset, pos.Whence);
  if (!r) return platform::fail(platform::Sprintf("Seek error on %s: %s", Filename, r.error().text()));
  // The buffered bytes belong to the old position and would be glued to what is read from the new
  // one.
  resetReader();
  return platform::ok();
}

// One line without its end; at the end of data, what was read so far with eof set.
platform::Result<std::string> Tail::readLine(bool& eof) {
  eof = false;
  // Only the read size, not a limit on the line: MaxLineSize 100 reads 102 bytes at a time, 5
  // reads 16. Cutting long lines is left to sendLine.
  size_t piece = config.MaxLineSize > 0 ? std::max(16, config.MaxLineSize + 2) : 4096;
  std::lock_guard g(lk);
  for (;;) {
    auto nl = rbuf.find('\n');
    if (nl != std::string::npos) {
      std::string line = rbuf.substr(0, nl);
      rbuf.erase(0, nl + 1);
      return line;
    }
    std::string chunk(piece, '\0');
    auto r = file->Read(chunk.data(), chunk.size());
    rbuf.append(chunk.data(), r.n);
    if (r.eof() || (!r.err && r.n == 0)) {
      // The bytes that came with the end of data may complete a line; it is returned first, and
      // the end is met again on a later call.
      if (rbuf.find('\n') != std::string::npos) continue;
      eof = true;
      std::string partial;
      // The swap empties the buffer, so a caller that seeks back does not get the partial text
      // twice.
      partial.swap(rbuf);
      return partial;
    }
    if (r.err) return std::unexpected(*r.err);
  }
}

// False means the channel took no more. A line longer than MaxLineSize is cut: 25 bytes with a
// limit of 10 go out as 10, 10 and 5 and pour 3 into the limiter. Pouring follows sending, so the
// line that overfills the bucket has still been delivered.
bool Tail::sendLine(const std::string& line, bool& refused) {
  refused = false;
  auto now = std::chrono::system_clock::now();
  size_t pieces = 0;
  auto send = [&](std::string text) {
    ++pieces;
    return Lines->Send(Line{std::move(text), now, std::nullopt});
  };
  if (config.MaxLineSize > 0 && line.size() > static_cast<size_t>(config.MaxLineSize)) {
    for (size_t i = 0; i < line.size(); i += static_cast<size_t>(config.MaxLineSize))
      if (!send(line.substr(i, static_cast<size_t>(config.MaxLineSize)))) return false;
  } else if (!send(line)) {
    return false;
  }
  if (config.RateLimiter && !config.RateLimiter->Pour(static_cast<int64_t>(pieces))) {
    config.logger(platform::Sprintf("Leaky bucket full (%v); entering 1s cooloff period.\n", Filename));
    refused = true;
  }
  return true;
}

platform::Status Tail::waitForChanges() {
  // The watch is kept between calls and set up anew only after a deletion has ended its poll task.
  if (!changes) {
    auto pos = file->Seek(0, az::SeekCurrent);
    if (!pos) return std::unexpected(pos.error());
    auto c = watcher->ChangeEvents(tracker, *pos);
    if (!c) return std::unexpected(c.error());
    changes = *c;
  }
  auto ch = changes;
  std::unique_lock g(ch->mu);
  while (!ch->modified && !ch->truncated && !ch->deleted) {
    if (tracker.Dying() || Lines->Closed()) return std::unexpected(ErrStop());
    // Stopping or closing Lines does not notify this condition variable, so both are checked again
    // every 50 ms.
    ch->cv.wait_for(g, std::chrono::milliseconds(50));
  }
  // Modified is served first so that remaining data is read before a deletion or truncation, whose
  // flag stays pending for the next call.
  if (ch->modified) {
    ch->modified = false;
    return platform::ok();
  }
  if (ch->deleted) {
    // Released because reopen can wait long for the file, and the poll task needs this lock to
    // raise a signal.
    g.unlock();
    changes.reset();
    if (!config.ReOpen) {
      config.logger(platform::Sprintf("Stopping tail as file no longer exists: %s", Filename));
      return std::unexpected(ErrStop());
    }
    config.logger(platform::Sprintf("Re-opening moved/deleted file %s ...", Filename));
    if (auto st = reopen(); !st) return st;
    config.logger(platform::Sprintf("Successfully reopened %s", Filename));
    resetReader();
    return platform::ok();
  }
  // The poll task goes on after a truncation, so changes is kept and just this flag is cleared.
  ch->truncated = false;
  g.unlock();
  config.logger(platform::Sprintf("Re-opening truncated file %s ...", Filename));
  if (auto st = reopen(); !st) return st;
  config.logger(platform::Sprintf("Successfully reopened truncated %s", Filename));
  resetReader();
  return platform::ok();
}

void Tail::tailFileSync() {
  // Every exit passes through here. Done comes last, so when Stop returns the poll task has been
  // joined and the file released.
  auto finish = [&] {
    Lines->Close();
    file.reset();
    // The poll task ends at its next wait and is joined before the tracker reports the end.
    tracker.SetDying();
    watcher.reset();
    tracker.Done();
  };
  if (!config.MustExist) {
    auto st = reopen();
    if (!st) {
      if (!st.error().is(kErrDying)) tracker.Kill(st.error());
      finish();
      return;
    }
  }
  if (config.Location) {
    auto st = seekTo(*config.Location);
    if (!st) {
      tracker.Kill(st.error());
      finish();
      return;
    }
    config.logger(platform::Sprintf("Seeked %s - {Offset:%d Whence:%d}\n", Filename, config.Location->Offset,
                                    config.Location->Whence));
  }
  for (;;) {
    int64_t offset = 0;
    if (!config.Pipe) {
      // Taken before reading, so it is the start of the coming line. If that line starts at 500
      // and data ends at 520 without a newline, the reader goes back to 500.
      auto t = Tell();
      if (!t) {
        tracker.Kill(t.error());
        break;
      }
      offset = *t;
    }
    bool eof = false;
    auto line = readLine(eof);
    if (line && !eof) {
      bool refused = false;
      if (!sendLine(*line, refused)) break;  // the consumer has gone
      if (refused) {
        std::string msg = "Too much log activity; waiting a second before resuming tailing";
        if (!Lines->Send(Line{msg, std::chrono::system_clock::now(), platform::Error(msg)})) break;
        if (tracker.WaitDying(std::chrono::seconds(1))) break;
        // Jumps to the end, so whatever piled up before and during the pause is skipped, not
        // delivered late.
        if (auto st = seekTo({0, az::SeekEnd}); !st) {
          tracker.Kill(st.error());
          break;
        }
      }
    } else if (line && eof) {
      if (!config.Follow) {
        if (!line->empty()) {
          bool refused;
          sendLine(*line, refused);
        }
        break;
      }
      if (!line->empty()) {
        // A partial line is read again whole once its end has been committed.
        if (auto st = seekTo({offset, az::SeekStart}); !st) {
          tracker.Kill(st.error());
          break;
        }
      }
      auto st = waitForChanges();
      if (!st) {
        // A stop is a normal end and leaves the recorded reason as it is.
        if (!st.error().is(kErrStop) && !st.error().is(kErrDying)) tracker.Kill(st.error());
        break;
      }
    } else if (az::IsNotExistError(line.error())) {
      // Deleted while being read: handled as the watch handles a deletion.
      if (!config.ReOpen) {
        config.logger(platform::Sprintf("Stopping tail as file no longer exists: %s", Filename));
        break;
      }
      config.logger(platform::Sprintf("Re-opening moved/deleted file %s ...", Filename));
      changes.reset();
      if (auto st = reopen(); !st) {
        if (!st.error().is(kErrDying)) tracker.Kill(st.error());
        break;
      }
      config.logger(platform::Sprintf("Successfully reopened %s", Filename));
      resetReader();
    } else {
      tracker.Kill(platform::Error(platform::Sprintf("Error reading %s: %s", Filename, line.error().text())));
      break;
    }
    if (tracker.Dying()) {
      // A plain stop ends the loop after the current line; a stop at end of file reads on until
      // waitForChanges sees the dying tracker.
      auto r = tracker.Reason();
      if (!(r && r->is(kErrStopAtEOF))) break;
    }
  }
  finish();
}

}  // namespace registry::plugins::azure::azureadl2
