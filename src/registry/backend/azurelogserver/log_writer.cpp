// The per-service log files on Data Lake: as the disk store's, with appends in place of
// writes and a commit in place of the file sync. A write-out whose append fails is not lost:
// the file keeps the bytes and sends them again before its next append or commit.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

#include "centralLogging/formatable.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "registry/backend/azurelogserver/backend.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::backend::azurelogserver {

namespace {

const int kPid = static_cast<int>(::getpid());

std::string FileName(const std::string& service, const struct tm& t) {
  return platform::Sprintf("%s.%s.%04d%02d%02d-%02d%02d%02d.%d", service, ".log", t.tm_year + 1900, t.tm_mon + 1,
                           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, kPid);
}

// Deletes the files of a service directory older than daysToKeep days.
platform::Status CleanLogs(az::AdlClient& client, const std::string& dir, int daysToKeep,
                           std::chrono::system_clock::time_point now) {
  auto entries = client.Readdir(dir);
  if (!entries) {
    sevlog::Errorln(entries.error().text());
    return std::unexpected(entries.error());
  }
  for (const auto& e : *entries) {
    auto fi = az::NewFileInfoFromPath(e);
    if (!fi) {
      sevlog::Errorln(fi.error().text());
      continue;
    }
    if (fi->Dir) continue;
    double hours = std::chrono::duration<double, std::ratio<3600>>(now - fi->LastModified).count();
    double age = std::round(hours / 24.0);
    if (age > daysToKeep) {
      if (auto st = client.Delete(fi->Path); !st) {
        sevlog::Errorln(st.error().text());
        return st;
      }
    }
  }
  return platform::ok();
}

}  // namespace

logFileBuffer::logFileBuffer(std::shared_ptr<az::AdlClient> c, std::string dir, std::string svc,
                             centralLogging::LogWriterOptions opts, centralLogging::Clock clk)
    : client(std::move(c)), logDir(std::move(dir)), service(std::move(svc)), options(opts), clock(std::move(clk)) {}

platform::Status logFileBuffer::writeOut() {
  if (Writer.empty() || !file) return platform::ok();
  auto r = file->Write(Writer.data(), Writer.size());
  // The file has the bytes either way: appended, or kept to be sent again.
  Writer.clear();
  if (r.err) {
    sevlog::Errorln("Error writing log file ", logDir, "/", name, ": ", r.err->text());
    return std::unexpected(*r.err);
  }
  return platform::ok();
}

void logFileBuffer::commitRetired() {
  std::erase_if(retired, [this](const std::unique_ptr<az::ADLFile>& f) {
    if (auto st = f->Sync(); !st) {
      sevlog::Errorln("Error committing rotated log file ", logDir, "/", f->Path, ": ", st.error().text());
      return false;
    }
    return true;
  });
}

void logFileBuffer::Flush() {
  commitRetired();
  if (!file) return;
  (void)writeOut();
  (void)file->Sync();
}

platform::Status logFileBuffer::rotateFile() {
  (void)CleanLogs(*client, logDir, options.DaysToKeepFiles, clock());
  auto now = clock();
  commitRetired();
  if (file) {
    (void)writeOut();
    // The old file is committed, not closed. A failed commit keeps the file, with what it
    // still has to send, until a later Flush commits it: dropping it would lose those bytes.
    if (auto st = file->Sync(); !st) {
      sevlog::Errorln("Error committing log file ", logDir, "/", name, " at rotation: ", st.error().text());
      retired.push_back(std::move(file));
    }
    file.reset();
  }
  writtenBytes = 0;
  creationTime = now;
  Writer.clear();
  // A name already taken (a second rotation within one second) moves the time in the name
  // on by a second, so every rotation starts a file of its own.
  auto base = std::chrono::system_clock::to_time_t(now);
  std::string chosen;
  for (int attempt = 0; attempt < 3600; ++attempt) {
    std::string n = FileName(service, centralLogging::LocalTime(std::chrono::system_clock::from_time_t(base + attempt)));
    auto st = client->Stat(logDir + "/" + n);
    if (!st && az::IsNotExistError(st.error())) {
      chosen = n;
      break;
    }
    if (!st) return std::unexpected(st.error());
  }
  if (chosen.empty()) return platform::fail(platform::Sprintf("no free log file name in %s", logDir));
  auto f = client->OpenFileForWriting(logDir + "/" + chosen, O_APPEND | O_CREAT);
  if (!f) return std::unexpected(f.error());
  file = std::move(*f);
  name = chosen;
  Writer.reserve(kBufferSize);
  std::string header = centralLogging::LogFileHeader(now);
  writtenBytes += header.size();
  auto r = file->Write(header.data(), header.size());
  if (r.err) return std::unexpected(*r.err);
  return platform::ok();
}

platform::Status logFileBuffer::Println(std::string_view line) {
  bool newline = line.empty() || line.back() != '\n';
  size_t total = line.size() + (newline ? 1 : 0);
  bool rotate = !file;
  if (options.RotateAtMaxFileSize && writtenBytes + total >= static_cast<uint64_t>(options.MaxFileSize) * 1000000ULL)
    rotate = true;
  if (options.RotateAtEndOfDay && !rotate) {
    struct tm a = centralLogging::LocalTime(clock()), b = centralLogging::LocalTime(creationTime);
    if (a.tm_year != b.tm_year || a.tm_mon != b.tm_mon || a.tm_mday != b.tm_mday) rotate = true;
  }
  if (rotate) {
    if (auto st = rotateFile(); !st) {
      file.reset();
      sevlog::Errorln(st.error().text());
      return st;
    }
  }
  if (Writer.size() + total > kBufferSize) (void)writeOut();
  Writer.append(line);
  if (newline) Writer.push_back('\n');
  writtenBytes += total;
  if (Writer.size() >= kBufferSize) (void)writeOut();
  return platform::ok();
}

LogWriter::LogWriter(std::shared_ptr<az::AdlClient> c, std::string dir, centralLogging::LogWriterOptions opts,
                     centralLogging::Clock clk, std::chrono::milliseconds every)
    : client(std::move(c)),
      logDir(std::move(dir)),
      options(opts),
      clock(std::move(clk)),
      flusher(every, [this] { flushAll(); }) {}

LogWriter::~LogWriter() {
  flusher.Stop();
  flushAll();
}

void LogWriter::flushAll() {
  std::lock_guard lk(dLock);
  for (auto& [_, b] : files) b->Flush();
}

platform::Status LogWriter::Write(const centralLogging::Formatable& message) {
  std::lock_guard lk(dLock);
  std::string service = message.Name();
  if (auto st = centralLogging::CheckServiceName(service, "invalid service name %q", service); !st) return st;
  auto it = files.find(service);
  if (it == files.end()) {
    std::string dir = logDir + "/" + service;
    if (auto st = client->Stat(dir); !st && az::IsNotExistError(st.error())) (void)client->Mkdir(dir);
    auto b = std::make_unique<logFileBuffer>(client, dir, service, options, clock);
    if (auto st = b->rotateFile(); !st) {
      sevlog::Errorln(st.error().text());
      return st;
    }
    it = files.emplace(service, std::move(b)).first;
  }
  return it->second->Println(message.Format());
}

}  // namespace registry::backend::azurelogserver
