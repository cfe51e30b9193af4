// The per-service log files of the log server: one directory per service under the log
// directory, one current file per service behind a 262,144-byte buffer, rotated by size and
// (optionally) when the local date changes, with the link S.log naming the current file.
// Buffers are written out every 5 seconds and the files committed to stable storage.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "centralLogging/formatable.hpp"
#include "platform/errors/error.hpp"

namespace centralLogging {

using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock SystemClock();

// The local time of t, as the log files' names and first lines show it.
struct tm LocalTime(std::chrono::system_clock::time_point t);
// The first line of every log file: "Log file created at: " and the local time of its
// creation as 2006/01/02 15:04:05, then a line feed.
std::string LogFileHeader(std::chrono::system_clock::time_point created);

// Calls flush every interval on a task of its own until Stop (or destruction), which wakes and
// joins the task; a flush in progress is finished first. The log writers of both stores write
// out and commit their buffers this way.
class FlushTask {
 public:
  FlushTask(std::chrono::milliseconds every, std::function<void()> flush);
  ~FlushTask();
  FlushTask(const FlushTask&) = delete;
  FlushTask& operator=(const FlushTask&) = delete;
  void Stop();

 private:
  void loop();

  const std::chrono::milliseconds every;
  const std::function<void()> flush;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread task;
};

// Deletes the entries of a directory older than daysToKeep days (rounded to whole days).
platform::Status CleanLogs(const std::string& logDirectory, int daysToKeep);
platform::Status CleanLogs(const std::string& logDirectory, int daysToKeep, std::chrono::system_clock::time_point now);

// Runs CleanLogs for directories handed to it, one at a time, on a task of its own.
class LogCleaner {
 public:
  LogCleaner() = default;
  ~LogCleaner();
  void Request(std::string dir, int days);

 private:
  void Loop();
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, int>> pending;
  bool stop = false;
  std::thread task;
};

class logFileBuffer {
 public:
  static constexpr size_t kBufferSize = 262144;

  logFileBuffer(std::string service, std::string logDir, LogWriterOptions options, Clock clock, LogCleaner* cleaner);
  ~logFileBuffer();
  logFileBuffer(const logFileBuffer&) = delete;
  logFileBuffer& operator=(const logFileBuffer&) = delete;

  platform::Result<size_t> Println(std::string_view line);
  platform::Result<size_t> Write(std::string_view bytes);
  // Writes the buffered bytes to the file and commits the file to stable storage.
  void Flush();

  // The current file's name ("" without one), for tests.
  const std::string& CurrentName() const { return name; }
  uint64_t WrittenBytes() const { return writtenBytes; }
  platform::Status rotateFile();

 private:
  platform::Status writeOut();
  platform::Result<size_t> write(std::string_view bytes, bool newline);

  int file = -1;
  std::string Writer;
  uint64_t writtenBytes = 0;
  std::string logDir;
  std::string service;
  LogWriterOptions options;
  std::chrono::system_clock::time_point creationTime{};
  Clock clock;
  LogCleaner* cleaner;
  std::string name;
  bool dirty = false;  // written to the file since the last commit
};

// Builds a service's buffer: creates its directory and its first file.
platform::Result<std::unique_ptr<logFileBuffer>> NewLogFileBuffer(const std::string& serviceName,
                                                                  const std::string& logDir,
                                                                  const LogWriterOptions& options,
                                                                  Clock clock = SystemClock(),
                                                                  LogCleaner* cleaner = nullptr);

class LogWriter : public MessageWriter {
 public:
  // Starts the flush task (every flushEvery, 5 seconds unless a test shortens it).
  LogWriter(std::string logDir, LogWriterOptions options, Clock clock = SystemClock(),
            std::chrono::milliseconds flushEvery = std::chrono::seconds(5));
  // Stops the flush task and writes out every buffer.
  ~LogWriter() override;

  platform::Status Write(const Formatable& message) override;
  std::string Format(const Formatable& message) const { return message.Format(); }
  void flushAll();

 private:
  std::string logDir;
  std::map<std::string, std::unique_ptr<logFileBuffer>> files;
  std::mutex dLock;
  LogWriterOptions options;
  Clock clock;
  LogCleaner cleaner;
  FlushTask flusher;  // last: started once everything it flushes exists
};

std::shared_ptr<LogWriter> NewLogWriter(std::string logDir, LogWriterOptions options, Clock clock = SystemClock());

}  // namespace centralLogging
