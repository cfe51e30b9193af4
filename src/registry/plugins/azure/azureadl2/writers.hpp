// Writing Data Lake files: bytes are appended at given offsets and then committed up to an
// offset (the Append and Flush requests). ADLFile sends one append per write and commits on
// Sync and Close. The upload pipeline of NewWriter buffers in memory (BufferedWriter) or in
// local part files (BufferedDiskWriter), and hands chunks to a pool of workers (MultiWriter)
// that append each at its own offset; a committer (writerFlusher) commits once every append
// handed to it has ended.
//
// A failed append of an ADLFile leaves no hole: its bytes stay with the file and are sent
// again before the next write or commit, and no commit is made while any range before the
// commit offset is missing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan/chan.hpp"
#include "registry/plugins/azure/azureadl2/path_client.hpp"
#include "registry/plugins/azure/azureadl2/readers.hpp"

namespace registry::plugins::azure::azureadl2 {

// A writable, closable byte stream.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual IOResult Write(const char* p, size_t n) = 0;
  virtual platform::Status Close() = 0;
};

// Writes every reply of the writers in full to standard output when DEBUG is not empty.
void DebugReply(const CallResult& r);

struct BaseADLFile {
  std::shared_ptr<PathClient> client;
  std::string Filesystem;
  std::string Path;
  int64_t FlushPosition = 0;
  int64_t FlushThreshold = 4096;
  int64_t Position = 0;
  std::mutex writeLock;
};

class ADLFile : public BaseADLFile, public WriteCloser {
 public:
  // Appends p at the current position. On failure the bytes are kept and sent again before the
  // next write or commit; the caller must not write them again.
  IOResult Write(const char* p, size_t n) override;
  platform::Status Close() override { return Sync(); }
  // Commits everything written so far (after sending again what failed earlier).
  platform::Status Sync();
  platform::Result<int64_t> Size();
  // Ranges whose append failed and that wait to be sent again.
  size_t PendingRanges();

 private:
  platform::Status resend();
  std::list<std::pair<int64_t, std::string>> pending;  // guarded by writeLock
};

using beforeFirstWriteFunc = std::function<platform::Status()>;

struct WriterOptions {
  int32_t TargetWorkers = 0;
  std::optional<bool> DoFlushes;
  bool doFlushes = true;
  int64_t FlushThreshold = 0;
  int BufferSize = 0;
  int ChunkSize = 0;
  bool UseDiskBuffer = false;
  std::string TmpDir;
};

// A counter of work under way that can be waited for (Go's WaitGroup).
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lk(mu);
    count += n;
  }
  void Done() {
    std::lock_guard lk(mu);
    if (--count == 0) cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return count <= 0; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

// One chunk and the file offset at which it is appended; the bytes are shared, not copied.
class writerFlusher;
// The committer that is current when a chunk is handed out is bound to it, so a commit covers
// exactly the chunks handed out before it, whichever worker takes them and when.
struct part {
  std::shared_ptr<const std::string> data;
  size_t offset = 0, length = 0;
  int64_t position = 0;
  std::shared_ptr<writerFlusher> flusher;
};

class writerFlusher {
 public:
  writerFlusher(std::shared_ptr<PathClient> client, std::string fileSystem, std::string filePath, int64_t start);
  // Counts a chunk handed out for this committer; write (or drop) ends it.
  void begin() { flushWG.Add(); }
  void drop() { flushWG.Done(); }
  std::optional<platform::Error> write(const part& p);
  std::optional<platform::Error> flush();
  int64_t Start() const { return start; }

 private:
  std::string fileSystem, filePath;
  std::shared_ptr<PathClient> client;
  WaitGroup flushWG;
  int64_t start;
  std::atomic<int64_t> written{0};
};

class MultiWriter : public WriteCloser {
 public:
  MultiWriter(std::shared_ptr<writerFlusher> writer, int64_t position, WriterOptions options,
              beforeFirstWriteFunc beforeFirstWrite, std::shared_ptr<PathClient> client, std::string fileSystem,
              std::string path);
  ~MultiWriter() override;
  IOResult Write(const char* p, size_t n) override;
  // Hands the bytes to the workers without copying them.
  IOResult WriteShared(std::shared_ptr<const std::string> data);
  platform::Status Close() override;
  void SpawnWorker();
  int64_t Position() const { return position; }

 private:
  void worker();
  std::optional<platform::Error> takeError();
  void stopWorkers();

  int64_t position;
  platform::Channel<part> BuffChan{0};
  std::mutex errMu;
  std::optional<platform::Error> workerError;  // the first failed append
  WaitGroup wg;
  std::mutex flushLock;
  std::atomic<int32_t> activeWorkers{0};
  std::shared_ptr<writerFlusher> writer;
  std::mutex writerMu;  // guards `writer` between the driving task and the workers
  WriterOptions options;
  beforeFirstWriteFunc beforeFirstWrite;
  bool firstDone = false;
  bool closed = false;
  int64_t written = 0;
  std::shared_ptr<PathClient> client;
  std::string fileSystem, path;
  std::vector<std::thread> workers;
};

class BufferedWriter : public WriteCloser {
 public:
  BufferedWriter(std::unique_ptr<MultiWriter> w, int buffSize);
  IOResult Write(const char* p, size_t n) override;
  platform::Status Close() override;
  size_t Buffered() const { return buf->size(); }

 private:
  std::optional<platform::Error> handOn();
  std::unique_ptr<MultiWriter> writerCloser;
  std::shared_ptr<std::string> buf;
  int buffSize;
};

// Spools everything to numbered part files in a spool directory of its own and hands each
// full part file to the parallel writer in the background, in part order.
class BufferedDiskWriter : public WriteCloser {
 public:
  BufferedDiskWriter(std::string filename, std::unique_ptr<MultiWriter> w, int64_t partSize, int chunkSize,
                     std::string tmpDir, beforeFirstWriteFunc bf);
  ~BufferedDiskWriter() override;
  IOResult Write(const char* p, size_t n) override;
  platform::Status Close() override;
  // The spool directory of this writer (empty before the first write).
  const std::string& SpoolDir() const { return spoolDir; }

 private:
  IOResult steadyWrite(const char* p, size_t n);
  platform::Status openPart();
  platform::Status nextPart();
  platform::Status upload(const std::string& file);
  void uploader();
  std::optional<platform::Error> takeError();

  std::string tmpDir;
  int64_t partSize;
  int chunkSize;
  std::unique_ptr<MultiWriter> writerCloser;
  std::string filename;
  std::string spoolDir;
  int curr = -1;
  int64_t written = 0;
  int part = 0;
  int64_t location = 0;
  bool firstDone = false;
  std::string currentFileName;
  beforeFirstWriteFunc bf;
  int openedFiles = 0, closedFiles = 0;
  // Closed part files waiting for upload, taken in turn by one upload task.
  std::shared_ptr<platform::Channel<std::string>> queue;
  std::thread uploadTask;
  WaitGroup wg;
  std::mutex errMu;
  std::optional<platform::Error> uploadError;
};

std::unique_ptr<WriteCloser> NewWriter(std::shared_ptr<PathClient> client, std::string fileSystem, std::string pathName,
                                       int64_t position, WriterOptions options, beforeFirstWriteFunc beforeFirstWrite);

}  // namespace registry::plugins::azure::azureadl2
