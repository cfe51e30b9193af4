// The log-and-file store: the registry keeps the log lines and events shipped to it (one
// rotating file family per service) and the files of its file routes in one store, chosen by
// kind when the registry starts. The log server and the file routes each hold a narrower view
// of the same object.
//
// The contract is the loader package's, and keeps its namespace; it lives in a folder of its
// own because the loader builds the disk store, which implements it: neither includes the
// other's folder back.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "centralLogging/formatable.hpp"
#include "platform/chan/chan.hpp"
#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"

namespace registry::fileslogsloader {

// The store kinds: "disk" and "azure".
using LogServerBackendType = std::string;

// One line read from a followed log file, without its line end, and when it was read.
struct Line {
  std::string Text;
  std::chrono::system_clock::time_point Time;
};
// Lines of a followed log. The reader closes the channel to end the follow.
using LineChannel = std::shared_ptr<platform::Channel<Line>>;

// What FileProperties and ListFiles describe: the last path element, the size, the mode
// (permission and type bits as stat gives them), the modification time and whether it is a
// directory.
struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;
  platform::Time ModTime;
  bool IsDir = false;
  bool IsLink() const { return (Mode & 0170000) == 0120000; }
  uint32_t Perm() const { return Mode & 0777; }
};

enum class Whence { kStart = 0, kCurrent = 1, kEnd = 2 };

// A readable, seekable file (what OpenFile returns).
class ReadSeekerCloser {
 public:
  virtual ~ReadSeekerCloser() = default;
  virtual platform::Status Close() = 0;
  // Reads up to n bytes; 0 at the end of the file.
  virtual platform::Result<size_t> Read(char* dst, size_t n) = 0;
  virtual platform::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // The open descriptor of a file on a local disk (served without copying through user
  // space); -1 when there is none.
  virtual int NativeHandle() const { return -1; }
};

// Where an archive or an upload is written.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual platform::Result<size_t> Write(std::string_view data) = 0;
};
class WriteCloser : public ByteWriter {
 public:
  // Ends the write; for a file opened with create and truncate, this is when the new content
  // replaces the old one, and its failure means the old content stayed.
  virtual platform::Status Close() = 0;
};

struct OpenedFile {
  std::unique_ptr<ReadSeekerCloser> File;
  platform::Time ModTime;
};

// The log server's view.
class LogServerBackend {
 public:
  virtual ~LogServerBackend() = default;
  virtual platform::Status Compress(const std::string& service, ByteWriter& destination) = 0;
  virtual std::vector<std::string> GetLogServices() = 0;
  virtual platform::Status IncomingMessage(centralLogging::FormatablePtr message) = 0;
  virtual platform::Result<LineChannel> TailServiceLog(const std::string& service) = 0;
};

// The file routes' view. Names are taken relative to the file area.
class FileServerBackend {
 public:
  virtual ~FileServerBackend() = default;
  virtual platform::Result<FileInfo> FileProperties(const std::string& name) = 0;
  virtual int64_t GetFreeDiskSpaceInBytes() = 0;
  virtual platform::Result<std::vector<FileInfo>> ListFiles(const std::string& dirname) = 0;
  virtual platform::Status MkdirAll(const std::string& dirname) = 0;
  virtual platform::Result<OpenedFile> OpenFile(const std::string& name) = 0;
  // flags: O_CREAT, O_TRUNC, O_APPEND as open(2) takes them.
  virtual platform::Result<std::unique_ptr<WriteCloser>> OpenFileForWriting(const std::string& name, int flags) = 0;
};

class LogsAndFilesBackend : public LogServerBackend, public FileServerBackend {};

}  // namespace registry::fileslogsloader
