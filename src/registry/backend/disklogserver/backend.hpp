// The log-and-file store on the local disk. For base path B, files directory F and log
// directory L: B/F is the file area (every file name is taken relative to it and must resolve
// below it), B/F/L the log directory with one directory per service.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "centralLogging/follower_set.hpp"
#include "centralLogging/log_writer.hpp"
#include "centralLogging/messages_server.hpp"
#include "registry/fileslogsloader/contract/logs_and_files.hpp"

namespace registry::backend::disklogserver {

namespace fl = registry::fileslogsloader;

class Backend : public fl::LogsAndFilesBackend {
 public:
  Backend(std::string basePath, std::string logDirName, std::string filesDirName,
          centralLogging::LogWriterOptions options, centralLogging::Clock clock = centralLogging::SystemClock());
  // Ends the followers, writes what is queued and stops the writer tasks.
  ~Backend() override;

  platform::Status Compress(const std::string& service, fl::ByteWriter& destination) override;
  platform::Result<fl::FileInfo> FileProperties(const std::string& name) override;
  int64_t GetFreeDiskSpaceInBytes() override;
  std::vector<std::string> GetLogServices() override;
  platform::Status IncomingMessage(centralLogging::FormatablePtr message) override;
  platform::Result<std::vector<fl::FileInfo>> ListFiles(const std::string& dirname) override;
  platform::Status MkdirAll(const std::string& dirname) override;
  platform::Result<fl::OpenedFile> OpenFile(const std::string& name) override;
  platform::Result<std::unique_ptr<fl::WriteCloser>> OpenFileForWriting(const std::string& name, int flags) override;
  platform::Result<fl::LineChannel> TailServiceLog(const std::string& service) override;

  const std::string& LogDir() const { return logDir; }
  const std::string& FilesDir() const { return filesDir; }
  // Followers of TailServiceLog that are running now.
  int ActiveFollowers() const { return followers.Active(); }
  // Writes out the buffered log lines now (as the 5-second flush does).
  void Flush() { writer->flushAll(); }

 private:
  // Opens the file area's root as a directory descriptor (-errno on failure).
  int openRoot() const;

  std::shared_ptr<centralLogging::LogWriter> writer;
  std::shared_ptr<centralLogging::MessagesServer> server;
  std::string logDir;
  std::string filesDir;
  std::thread serverTask;
  centralLogging::FollowerSet followers;
};

std::shared_ptr<Backend> NewBackend(const std::string& basePath, const std::string& logDirName,
                                    const std::string& filesDirName, centralLogging::LogWriterOptions options);

}  // namespace registry::backend::disklogserver
