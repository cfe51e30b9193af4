// The log-and-file store on Azure Data Lake Storage Gen2: every file, the per-service log files
// included, lies in one file system F. The root of F is the file area (names are taken
// relative to it, cleaned, and refused when a component is ".."); L is the log directory with
// one directory per service, each holding that service's files
// "<service>..log.<yyyymmdd-hhmmss>.<pid>". Log lines are buffered 262,144 bytes per service,
// appended when the buffer fills, and committed every 5 seconds; a stream sees a line only
// once it is committed. There is no link to the current file: a stream stays on the file that
// was newest when it began.
//
// Uploads that replace a file (create and truncate) go to a hidden temporary beside it that
// Close commits and renames over the name, so a failed upload leaves the earlier file whole.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "centralLogging/follower_set.hpp"
#include "centralLogging/log_writer.hpp"
#include "centralLogging/messages_server.hpp"
#include "registry/fileslogsloader/loader.hpp"
#include "registry/fileslogsloader/contract/logs_and_files.hpp"
#include "registry/plugins/azure/azureadl2/adl_client.hpp"

namespace registry::backend::azurelogserver {

namespace fl = registry::fileslogsloader;
namespace az = registry::plugins::azure::azureadl2;

// One service's current file behind its buffer.
class logFileBuffer {
 public:
  static constexpr size_t kBufferSize = 262144;
  logFileBuffer(std::shared_ptr<az::AdlClient> client, std::string logDir, std::string service,
                centralLogging::LogWriterOptions options, centralLogging::Clock clock);
  platform::Status Println(std::string_view line);
  // Writes out the buffer and commits the file; failures are logged and the bytes kept.
  void Flush();
  platform::Status rotateFile();
  const std::string& CurrentName() const { return name; }

 private:
  platform::Status writeOut();
  // Commits the files that rotation left uncommitted; the ones that still fail stay.
  void commitRetired();
  std::shared_ptr<az::AdlClient> client;
  std::unique_ptr<az::ADLFile> file;
  // Files rotated away whose last commit failed: they keep the bytes still to be sent again
  // and the ones appended but not yet committed, and every Flush tries their commit again.
  std::vector<std::unique_ptr<az::ADLFile>> retired;
  std::string Writer;
  uint64_t writtenBytes = 0;
  std::string logDir;
  std::string service;
  centralLogging::LogWriterOptions options;
  std::chrono::system_clock::time_point creationTime{};
  centralLogging::Clock clock;
  std::string name;
};

class LogWriter : public centralLogging::MessageWriter {
 public:
  LogWriter(std::shared_ptr<az::AdlClient> client, std::string logDir, centralLogging::LogWriterOptions options,
            centralLogging::Clock clock = centralLogging::SystemClock(),
            std::chrono::milliseconds flushEvery = std::chrono::seconds(5));
  ~LogWriter() override;
  platform::Status Write(const centralLogging::Formatable& message) override;
  void flushAll();

 private:
  std::shared_ptr<az::AdlClient> client;
  std::string logDir;
  std::map<std::string, std::unique_ptr<logFileBuffer>> files;
  std::mutex dLock;
  centralLogging::LogWriterOptions options;
  centralLogging::Clock clock;
  centralLogging::FlushTask flusher;  // last: started once everything it flushes exists
};

class Backend : public fl::LogsAndFilesBackend {
 public:
  Backend(std::string logDir, std::shared_ptr<az::AdlClient> client, centralLogging::LogWriterOptions options);
  // Ends the streams, writes what is queued and stops the writer tasks.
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

  // Writes out and commits the buffered log lines now (as the 5-second flush does).
  void Flush() { writer->flushAll(); }
  int ActiveFollowers() const { return followers.Active(); }
  const std::shared_ptr<az::AdlClient>& Client() const { return client; }

 private:
  std::string containerName;
  std::string logDir;
  std::shared_ptr<az::AdlClient> client;
  std::shared_ptr<LogWriter> writer;
  std::shared_ptr<centralLogging::MessagesServer> server;
  std::thread serverTask;
  centralLogging::FollowerSet followers;
};

platform::Result<std::shared_ptr<Backend>> NewBackend(const std::string& fileDirName, const std::string& logDirName,
                                                      const az::AzureInitOptions& settings,
                                                      const centralLogging::LogWriterOptions& options);
// With explicit service settings (tests); the above uses the process defaults.
platform::Result<std::shared_ptr<Backend>> NewBackend(const std::string& fileDirName, const std::string& logDirName,
                                                      const az::AzureInitOptions& settings,
                                                      const centralLogging::LogWriterOptions& options,
                                                      const az::ServiceSettings& service);

// Installs this store as the loader's kind "azure".
void Install();

}  // namespace registry::backend::azurelogserver
