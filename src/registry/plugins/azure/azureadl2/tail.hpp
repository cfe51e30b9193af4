// Following a growing Data Lake file line by line. The service gives no change notifications,
// so PollingFileWatcher asks for the file's status every POLL_DURATION (800 ms) and raises
// modified, truncated or deleted; Tail reads the file through a ranged reader, cuts what it
// reads into lines and hands them one at a time to its consumer on Lines. A partial last line
// is read again whole once its end has been committed, so every committed line is delivered
// exactly once. The follower ends when asked (Stop, StopAtEOF), when its consumer closes
// Lines, when the file ends without Follow, or when the file disappears without ReOpen.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/chan/chan.hpp"
#include "registry/plugins/azure/azureadl2/adl_client.hpp"

namespace registry::plugins::azure::azureadl2 {

namespace az = registry::plugins::azure::azureadl2;

// The wait between two status requests; tests shorten it.
extern std::atomic<int64_t> POLL_DURATION_MS;

KOVA_ERROR_KIND(kErrStop, "ErrStop");
inline platform::Error ErrStop() { return platform::Error(kErrStop, "tail should now stop"); }
KOVA_ERROR_KIND(kErrStopAtEOF, "errStopAtEOF");
inline platform::Error errStopAtEOF() { return platform::Error(kErrStopAtEOF, "tail: stop at eof"); }
KOVA_ERROR_KIND(kErrDying, "ErrDying");

struct SeekInfo {
  int64_t Offset = 0;
  int Whence = 0;
};

// A leaky bucket: Pour adds n and answers false when that overflows the capacity; the level
// drains at a fixed rate.
class LeakyBucket {
 public:
  LeakyBucket(int64_t capacity, std::chrono::milliseconds leakInterval) : cap(capacity), interval(leakInterval) {}
  bool Pour(int64_t n);

 private:
  std::mutex mu;
  int64_t cap;
  std::chrono::milliseconds interval;
  double level = 0;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

using Logger = std::function<void(const std::string&)>;
// Writes to standard error, each line prefixed with the local date and time.
Logger DefaultLogger();

struct Config {
  std::optional<SeekInfo> Location;
  bool ReOpen = false;
  bool MustExist = false;
  bool Poll = false;
  bool Pipe = false;
  std::shared_ptr<LeakyBucket> RateLimiter;
  bool Follow = false;
  int MaxLineSize = 0;
  Logger logger;
};

struct Line {
  std::string Text;
  std::chrono::system_clock::time_point Time;
  std::optional<platform::Error> Err;
};

// Records why a task is asked to stop, tells that it is dying, and that it has ended.
class Tracker {
 public:
  void Kill(platform::Error reason);
  bool Dying();
  // Waits up to d, returning early (true) when a stop is asked.
  bool WaitDying(std::chrono::milliseconds d);
  std::optional<platform::Error> Reason();
  // Marks it dying without a reason (the task is ending by itself).
  void SetDying();
  void Done();
  void WaitDead();
  platform::Error DyingError() { return platform::Error(kErrDying, "tomb: dying"); }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool dying = false, dead = false;
  std::optional<platform::Error> reason;
};

struct ChangeSignals {
  std::mutex mu;
  std::condition_variable cv;
  bool modified = false, truncated = false, deleted = false;
  void Raise(bool ChangeSignals::*which);
};

class PollingFileWatcher {
 public:
  PollingFileWatcher(std::shared_ptr<az::AdlClient> client, std::string filename)
      : Client(std::move(client)), Filename(std::move(filename)) {}
  ~PollingFileWatcher();
  platform::Status BlockUntilExists(Tracker& t);
  platform::Result<std::shared_ptr<ChangeSignals>> ChangeEvents(Tracker& t, int64_t pos);

  std::shared_ptr<az::AdlClient> Client;
  std::string Filename;
  std::atomic<int64_t> Size{0};

 private:
  void join();
  std::thread poll;
};

class Tail {
 public:
  ~Tail();
  // Receives the lines; closing it ends the follow.
  std::shared_ptr<platform::Channel<Line>> Lines = std::make_shared<platform::Channel<Line>>(0);
  platform::Result<int64_t> Tell();
  std::optional<platform::Error> Stop();
  std::optional<platform::Error> StopAtEOF();
  void Cleanup() {}

  std::string Filename;
  Config config;

 private:
  friend platform::Result<std::unique_ptr<Tail>> TailFile(std::shared_ptr<az::AdlClient>, const std::string&, Config);
  void tailFileSync();
  platform::Status reopen();
  platform::Status seekTo(SeekInfo pos);
  platform::Status waitForChanges();
  // False when the consumer has closed Lines.
  bool sendLine(const std::string& line, bool& refused);
  platform::Result<std::string> readLine(bool& eof);
  void resetReader();

  std::shared_ptr<az::AdlClient> client;
  std::unique_ptr<az::ReadSeekerAt> file;
  std::string rbuf;  // read from the file, not yet handed out
  std::mutex lk;
  std::unique_ptr<PollingFileWatcher> watcher;
  std::shared_ptr<ChangeSignals> changes;
  Tracker tracker;
  std::thread task;
};

platform::Result<std::unique_ptr<Tail>> TailFile(std::shared_ptr<az::AdlClient> client, const std::string& filename,
                                                 Config config);

}  // namespace registry::plugins::azure::azureadl2
