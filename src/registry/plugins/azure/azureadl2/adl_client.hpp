// The client of one file system of a Data Lake Storage Gen2 account, offering file-system
// operations in the manner of a local file system: create the file system, make directories,
// list (one level, or as a tree that its consumer can end early), status, open for reading
// (read-ahead over parallel ranged reads, or a plain ranged reader), open for writing (one
// append per write, or the parallel uploader), rename, delete and set properties. A missing
// path is reported as NotExistError. Every listing follows the service's continuation token
// to the last page. The client keeps no mutable state; any number of tasks may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan/chan.hpp"
#include "registry/plugins/azure/azureadl2/authorizers.hpp"
#include "registry/plugins/azure/azureadl2/path_client.hpp"
#include "registry/plugins/azure/azureadl2/readers.hpp"
#include "registry/plugins/azure/azureadl2/writers.hpp"

namespace registry::plugins::azure::azureadl2 {

using AzureAuthType = std::string;

struct AzureInitOptions {
  std::string Account;
  std::string Key;
  AzureAuthType AuthType;
  std::string FileSystemName;
  std::optional<int32_t> Timeout;
  int ParallelDownloads = 0;
  int DownloadBufferSize = 0;
  int DownloadBufferChunckSize = 0;
  int UploadWokrers = 0;
  int UploadChunkSize = 0;
  int64_t UploadBufferSize = 0;
  int64_t UploadFlushThreshold = 0;
  bool UploadUseDiskBuffer = false;
  std::string UploadTmpDir;
};

struct ADLClientOptions {
  std::optional<int32_t> Timeout;
  int ParallelDownloads = 0;
  int DownloadBufferSize = 0;
  int DownloadBufferChunckSize = 0;
  int UploadWokrers = 0;
  int64_t UploadBufferSize = 0;
  int UploadChunkSize = 0;
  int64_t UploadFlushThreshold = 0;
  bool UploadUseDiskBuffer = false;
  std::string UploadTmpDir;
};

// The status of one path.
struct FileInfo {
  std::string FName;
  int64_t FSize = 0;
  std::chrono::system_clock::time_point LastModified{};
  bool Dir = false;
  std::string Path;

  const std::string& Name() const { return FName; }
  int64_t Size() const { return FSize; }
  uint32_t Mode() const { return 0777; }
  std::chrono::system_clock::time_point ModTime() const { return LastModified; }
  bool IsDir() const { return Dir; }
  const std::string& FullPath() const { return Path; }
};

platform::Result<FileInfo> NewFileInfoFromPath(const ListEntry& entry);
std::string mapToPropertiesString(const std::map<std::string, std::string>& m);

// A recursive listing under way: entries arrive in pre-order, each directory before its
// contents. The consumer may stop early with Close (or by dropping it); the walk then ends.
class RecursiveListing {
 public:
  ~RecursiveListing();
  std::optional<FileInfo> Recv() { return ch->Recv(); }
  void Close() { ch->Close(); }

 private:
  friend class AdlClient;
  std::shared_ptr<platform::Channel<FileInfo>> ch = std::make_shared<platform::Channel<FileInfo>>(0);
  std::thread walk;
};

// The plain ranged reader: every read asks for the size first, so it follows a growing file.
class ReadSeekerAt {
 public:
  ReadSeekerAt(std::shared_ptr<PathClient> client, std::string fsname, std::string filePath);
  IOResult Read(char* p, size_t n);
  IOResult ReadAt(char* p, size_t n, int64_t off);
  platform::Result<int64_t> Seek(int64_t offset, int whence);
  platform::Status Close() { return platform::ok(); }
  platform::Status getsize();
  int64_t Offset();

 private:
  std::shared_ptr<PathClient> client;
  std::string fsname, filePath;
  int64_t offset = 0;
  int64_t size = 0;
  std::mutex offsetLock, sizetLock;
};

class AdlClient {
 public:
  AdlClient(std::string fsName, std::shared_ptr<RestClient> fclient, std::shared_ptr<PathClient> pathClient,
            ADLClientOptions options)
      : FSName(std::move(fsName)), fclient(std::move(fclient)), PathClient_(std::move(pathClient)), options(options) {}

  platform::Status CreateFS();
  platform::Status Mkdir(const std::string& dir);
  platform::Result<std::shared_ptr<RecursiveListing>> ListDirRecursive(const std::string& dir);
  platform::Result<std::vector<std::string>> ListDir(const std::string& dir, bool onlyDirs);
  platform::Result<std::vector<ListEntry>> Readdir(const std::string& dir);
  platform::Result<FileInfo> Stat(const std::string& path);
  platform::Result<std::unique_ptr<BufferedReader>> OpenFileForReading(const std::string& path);
  platform::Result<std::unique_ptr<ReadSeekerAt>> OpenReaderSeekerAt(const std::string& path);
  platform::Result<std::unique_ptr<ADLFile>> OpenFileForWriting(const std::string& path, int flags);
  platform::Result<std::unique_ptr<WriteCloser>> OpenMultiWriter(const std::string& path, int flags,
                                                                 std::optional<WriterOptions> options);
  platform::Status Rename(const std::string& oldPath, const std::string& newPath);
  platform::Status Delete(const std::string& path) { return remove(path, false, false); }
  platform::Status DeleteDir(const std::string& path) { return remove(path, true, false); }
  platform::Status DeleteDirForce(const std::string& path) { return remove(path, true, true); }
  platform::Status SetProperties(const std::string& path, const std::map<std::string, std::string>& properties);

  const std::shared_ptr<PathClient>& Paths() const { return PathClient_; }
  const ADLClientOptions& Options() const { return options; }

  std::string FSName;

 private:
  struct Listing {
    std::optional<platform::Error> error;
    std::optional<std::vector<ListEntry>> entries;
  };
  Listing listPaths(const std::string& dir);
  platform::Status create(const std::string& path);
  platform::Status remove(const std::string& path, bool recursive, bool force);
  void walk(std::vector<ListEntry> entries, const std::shared_ptr<platform::Channel<FileInfo>>& ch);

  std::shared_ptr<RestClient> fclient;
  std::shared_ptr<PathClient> PathClient_;
  ADLClientOptions options;
};

platform::Result<std::shared_ptr<AdlClient>> CreateNewADLClientWithOptions(const AzureInitOptions& o);
// With explicit service settings (tests, other clouds); the above uses the process defaults.
platform::Result<std::shared_ptr<AdlClient>> CreateNewADLClientWithOptions(const AzureInitOptions& o,
                                                                           const ServiceSettings& settings);
platform::Result<std::shared_ptr<AdlClient>> CreateADLClientFromFile(const std::string& account,
                                                                     const std::string& name, ADLClientOptions options,
                                                                     const ServiceSettings& settings);
std::shared_ptr<AdlClient> CreateADLClient(Authorizer authorizer, const std::string& account, const std::string& name,
                                           ADLClientOptions options, const ServiceSettings& settings);

}  // namespace registry::plugins::azure::azureadl2
