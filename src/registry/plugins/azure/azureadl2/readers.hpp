// Reading Data Lake files. NetReader reads a byte range of one file with several ranged GET
// requests at once, each filling its own slice of the caller's buffer; BufferedReader keeps a
// read-ahead window in front of it, fetching fixed-size chunks (the first ones before it
// delivers a byte, later ones on background tasks) so that the next chunk is on its way while
// the caller consumes the current one. Neither ever returns a gap: a part whose body is
// shorter than its range is asked again for the rest, and bytes fetched by a fill that then
// failed are kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/chan/chan.hpp"
#include "registry/plugins/azure/azureadl2/path_client.hpp"

namespace registry::plugins::azure::azureadl2 {

// End of data (Go's io.EOF); it may come together with bytes.
KOVA_ERROR_KIND(kEOF, "EOF");
inline platform::Error EOFError() { return platform::Error(kEOF, "EOF"); }

// The count read (or written) and the error that ended the call, if any.
struct IOResult {
  size_t n = 0;
  std::optional<platform::Error> err;
  bool eof() const { return err && err->is(kEOF); }
};

// Seek origins.
enum : int { SeekStart = 0, SeekCurrent = 1, SeekEnd = 2 };

// A readable file of known size.
class ReadSeekerCloser {
 public:
  virtual ~ReadSeekerCloser() = default;
  virtual platform::Status Close() = 0;
  virtual IOResult Read(char* p, size_t n) = 0;
  virtual platform::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual platform::Result<int64_t> Size() = 0;
};

// Defaults for the zero sizes the store loader passes.
inline constexpr int kDefaultParallelDownloads = 4;
inline constexpr int kDefaultDownloadChunkSize = 4 << 20;
inline constexpr int kDefaultDownloadBufferSize = 16 << 20;

class NetReader : public ReadSeekerCloser {
 public:
  NetReader(std::shared_ptr<PathClient> client, std::string filesystem, std::string path, int parallelDownloads);
  platform::Status Close() override { return platform::ok(); }
  IOResult Read(char* p, size_t n) override;
  platform::Result<int64_t> Seek(int64_t offset, int whence) override;
  platform::Result<int64_t> Size() override;

  std::string Filesystem;
  std::string Path;

 private:
  IOResult readParts(char* p, int64_t start, int64_t end, int parts, bool last);
  std::optional<platform::Error> readPart(char* dst, int64_t beginning, int64_t end, bool openEnd, int64_t want,
                                          std::atomic<int64_t>& counter);
  std::shared_ptr<PathClient> client;
  int64_t position = 0;
  int parallelDownloads;
  int64_t cachedFileSize = 0;
  std::mutex partsLock;
};

std::unique_ptr<NetReader> NewNetReader(std::shared_ptr<PathClient> client, std::string filesystem, std::string path,
                                        int parallelDownloads);

class BufferedReader : public ReadSeekerCloser {
 public:
  BufferedReader(std::unique_ptr<ReadSeekerCloser> source, int buffSize, int chunkSize);
  ~BufferedReader() override;
  platform::Status Close() override;
  IOResult Read(char* p, size_t n) override;
  platform::Result<int64_t> Seek(int64_t offset, int whence) override;
  platform::Result<int64_t> Size() override { return readSeekerCloser->Size(); }
  bool SeekSupported() const { return true; }
  int64_t Position() const { return position; }

 private:
  IOResult readFirst(char* p, size_t n);
  IOResult read(char* p, size_t n);
  IOResult popSlice(char* p, size_t n);
  std::optional<platform::Error> fillBuffer();
  void joinFills();

  std::unique_ptr<ReadSeekerCloser> readSeekerCloser;
  int buffSize;
  std::deque<std::string> buf;  // fetched chunks not yet delivered; the first one from bufOffset
  size_t bufOffset = 0;
  size_t bufBytes = 0;
  std::mutex bufLock;
  std::mutex doneLock;
  int chunckSize;
  std::atomic<bool> isDone{false};
  int64_t position = 0;
  int64_t bytesRead = 0;
  bool firstDone = false;
  std::atomic<int32_t> inProcess{0};
  std::atomic<int32_t> inRequest{0};
  int64_t marker;
  // Bumped by Seek: a fill begun before a seek adds no bytes after it.
  std::atomic<uint64_t> generation{0};
  platform::Channel<platform::Error> ErrChan{1};
  std::mutex fillsMu;
  struct Fill {
    std::thread task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Fill> fills;
};

std::unique_ptr<BufferedReader> NewBufferedReader(std::unique_ptr<ReadSeekerCloser> source, int buffSize,
                                                  int chunkSize);

}  // namespace registry::plugins::azure::azureadl2
