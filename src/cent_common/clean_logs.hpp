// Deletes old files of the levelled log from one directory: the severity and the creation
// date are read from each file name; the file each severity's link points to is never deleted.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/gotime/gotime.hpp"

namespace cent_common {

// One cleaning pass over dir for file names starting with name, judged at time now.
// A name that cannot be read as a log file name is logged and skipped.
void CleanLogs(const std::string& dir, const std::string& name, platform::Time now);
void CleanLogs(const std::string& dir, const std::string& name);

// Runs CleanLogs at once and then every interval on its own task, until Stop (or destruction).
class LogCleaner {
 public:
  LogCleaner() = default;
  LogCleaner(const LogCleaner&) = delete;
  LogCleaner& operator=(const LogCleaner&) = delete;
  ~LogCleaner() { Stop(); }
  void Start(std::string dir, std::string name, platform::Duration interval);
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread task_;
};

}  // namespace cent_common
