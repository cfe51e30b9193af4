/*
 * Reads a remote file as a seekable stream, in two layers. NetReader turns each Read into one or
 * more range requests, run in parallel and written straight into the caller's buffer.
 * BufferedReader wraps a source such as that one and keeps a queue of chunks ahead of the caller,
 * filled by background threads. One lock admits a single source read at a time, which keeps the
 * chunks in order, and a second guards the queue. A background error waits in a channel for the
 * next Read, and Seek and Close wait for running fills before touching the source.
 */
#include "registry/plugins/azure/azureadl2/readers.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/gofmt/gofmt.hpp"
#include "platform/strconv/strconv.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::plugins::azure::azureadl2 {

namespace {
// A part that keeps getting short bodies without progress gives up after this many asks.
constexpr int kShortBodyAttempts = 5;
}  // namespace

NetReader::NetReader(std::shared_ptr<PathClient> c, std::string fs, std::string path, int parallel)
    : Filesystem(std::move(fs)), Path(std::move(path)), client(std::move(c)),
      parallelDownloads(parallel < 1 ? kDefaultParallelDownloads : parallel) {}

std::unique_ptr<NetReader> NewNetReader(std::shared_ptr<PathClient> client, std::string filesystem, std::string path,
                                        int parallelDownloads) {
  return std::make_unique<NetReader>(std::move(client), std::move(filesystem), std::move(path), parallelDownloads);
}

platform::Result<int64_t> NetReader::Size() {
  // Zero stands for "not known yet", so the size of an empty file is asked for on each call.
  if (cachedFileSize != 0) return cachedFileSize;
  GetPropertiesRequest req;
  req.FileSystem = Filesystem;
  req.PathParameter = Path;
  auto r = client->GetProperties(req);
  // Tested before the general error, so that callers can recognise a missing file with
  // IsNotExistError.
  if (r.status() == 404) return std::unexpected(NotExistError{}.error());
  if (!r.ok()) return std::unexpected(*r.error);
  std::string cl = r.reply->Headers.Get("Content-Length");
  auto v = platform::strconv::ParseInt(cl, 10, 64);
  if (!v) return std::unexpected(v.error());
  cachedFileSize = *v;
  return *v;
}

IOResult NetReader::Read(char* p, size_t n) {
  auto size = Size();
  if (!size) return {0, size.error()};
  if (position >= *size) return {0, EOFError()};
  int64_t remaining = *size - position;
  bool last = false;
  int64_t count = static_cast<int64_t>(n);
  // The read that reaches the end goes as a single part, which can be asked for as an open range.
  if (count >= remaining) {
    parallelDownloads = 1;
    count = remaining;
    last = true;
  }
  if (count == 0) return {0, std::nullopt};
  // Every part is at least two bytes long, so it can be asked for as a closed range.
  int parts = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(parallelDownloads, count / 2)));
  IOResult r = readParts(p, position, position + count - 1, parts, last);
  if (r.err) return {0, r.err};
  position += static_cast<int64_t>(r.n);
  if (position < *size) return {r.n, std::nullopt};
  return {r.n, EOFError()};
}

IOResult NetReader::readParts(char* p, int64_t start, int64_t end, int n, bool last) {
  std::lock_guard lk(partsLock);
  if (sevlog::V(10)) sevlog::Info("Read parts from ", start, " to ", end);
  // The last part takes the rounding rest. For 100 bytes from 0 in 4 parts, c is 99 / 4 = 24,
  // giving 0-23, 24-47, 48-71 and 72-99.
  int64_t c = (end - start) / n;
  std::atomic<int64_t> counter{0};
  std::vector<std::optional<platform::Error>> errs(static_cast<size_t>(n));
  std::vector<std::thread> tasks;
  for (int i = 0; i < n; ++i) {
    int64_t from = start + i * c;
    int64_t to = i == n - 1 ? end : from + c - 1;
    bool open = last && i == n - 1;
    if (open && sevlog::V(10)) sevlog::Info("Last part from ", from);
    char* dst = p + i * c;
    // Each task writes its own slot of errs and its own stretch of the buffer, so neither needs a
    // lock. The references to counter and errs hold because the threads are joined before this
    // method returns.
    auto run = [this, dst, from, to, open, &counter, &errs, i] {
      errs[static_cast<size_t>(i)] = readPart(dst, from, to, open, to - from + 1, counter);
    };
    // The last part runs on the calling thread, so n parts need n - 1 new threads.
    if (i == n - 1)
      run();
    else
      tasks.emplace_back(run);
  }
  for (auto& t : tasks) t.join();
  if (sevlog::V(10)) sevlog::Info("Total written: ", counter.load(), " out size ", end - start + 1);
  // One failed part fails the whole read with 0 bytes, though other parts may already have written
  // into p.
  for (auto& e : errs)
    if (e) return {0, e};
  if (sevlog::V(10)) sevlog::Info("Finished reading ", start, " to ", end);
  return {static_cast<size_t>(counter.load()), std::nullopt};
}

// Fetches want bytes, asking again from where the last body stopped when a reply is shorter than
// its range. Success means the part is complete.
std::optional<platform::Error> NetReader::readPart(char* dst, int64_t beginning, int64_t end, bool openEnd,
                                                   int64_t want, std::atomic<int64_t>& counter) {
  int64_t got = 0;
  int shortAsks = 0;
  while (got < want) {
    int64_t from = beginning + got;
    // A range of one byte is also asked for as open, since from equals end.
    std::string range = (!openEnd && end > 0 && from < end) ? platform::Sprintf("bytes=%d-%d", from, end)
                                                            : platform::Sprintf("bytes=%d-", from);
    if (sevlog::V(10)) {
      if (range.back() == '-') sevlog::Info("Reading range to the end");
      sevlog::Info("Range: ", range);
    }
    ReadRequest req;
    req.FileSystem = Filesystem;
    req.PathParameter = Path;
    req.RangeParameter = range;
    auto r = client->Read(req);
    if (r.status() == 416) {
      sevlog::Info("Asked for non existent range");
      return EOFError();
    }
    if (!r.ok()) return r.error;
    if (!r.body)
      return platform::Error(platform::Sprintf(
          "could not get part of file from azure. Filesystem: %s , path: %s, From bytes: %d, toBytes: %d ", Filesystem,
          Path, beginning, end));
    // An open range may bring more than was wanted; the surplus is cut so the copy stays within
    // this part's stretch of the buffer.
    int64_t take = std::min<int64_t>(static_cast<int64_t>(r.body->size()), want - got);
    std::memcpy(dst + got, r.body->data(), static_cast<size_t>(take));
    got += take;
    counter += take;
    // Counts replies that bring no bytes; progress in between does not reset the count.
    if (take == 0 && ++shortAsks >= kShortBodyAttempts)
      return platform::Error(platform::Sprintf(
          "short read from azure. Filesystem: %s , path: %s, From bytes: %d, toBytes: %d, got %d bytes", Filesystem,
          Path, beginning, end, got));
  }
  return std::nullopt;
}

platform::Result<int64_t> NetReader::Seek(int64_t offset, int whence) {
  switch (whence) {
    case SeekStart:
      position = offset;
      break;
    case SeekCurrent:
      position += offset;
      break;
    case SeekEnd: {
      // Only a seek from the end needs the size, and so may send a request and fail.
      auto size = Size();
      if (!size) return std::unexpected(size.error());
      position = *size + offset;
      break;
    }
    default:
      break;
  }
  return position;
}

// ---- BufferedReader

BufferedReader::BufferedReader(std::unique_ptr<ReadSeekerCloser> source, int bs, int cs)
    : readSeekerCloser(std::move(source)),
      buffSize(bs < 1 ? kDefaultDownloadBufferSize : bs),
      chunckSize(cs < 1 ? kDefaultDownloadChunkSize : cs),
      marker(chunckSize) {
  // A chunk larger than the buffer is cut to the buffer's size, and marker, set from the uncut
  // value, is set again.
  if (chunckSize > buffSize) chunckSize = buffSize;
  marker = chunckSize;
}

std::unique_ptr<BufferedReader> NewBufferedReader(std::unique_ptr<ReadSeekerCloser> source, int buffSize,
                                                  int chunkSize) {
  return std::make_unique<BufferedReader>(std::move(source), buffSize, chunkSize);
}

BufferedReader::~BufferedReader() { joinFills(); }

// The list is swapped out under the lock and joined outside it, so fillsMu is not held while
// waiting for a source read.
void BufferedReader::joinFills() {
  std::list<Fill> all;
  {
    std::lock_guard lk(fillsMu);
    all.swap(fills);
  }
  for (auto& f : all) f.task.join();
}

platform::Status BufferedReader::Close() {
  // Joined first, so that no fill is still reading the source when it is closed.
  joinFills();
  return readSeekerCloser->Close();
}

IOResult BufferedReader::Read(char* p, size_t n) {
  // An error from a background fill ends the stream here, ahead of chunks that are still queued.
  if (auto e = ErrChan.TryRecv()) {
    joinFills();
    (void)readSeekerCloser->Close();
    return {0, *e};
  }
  return firstDone ? read(p, n) : readFirst(p, n);
}

IOResult BufferedReader::readFirst(char* p, size_t n) {
  // Bytes already fetched by an earlier initial read that failed part-way are kept.
  int fillsToRun = buffSize / chunckSize + 1;
  // Fills one chunk more than the buffer size holds before the first byte is returned: a buffer of
  // 400 with chunks of 100 runs five fills. They run in the caller's thread, and after the end of
  // the source the remaining ones return at once.
  for (int i = 0; i < fillsToRun; ++i) {
    if (auto e = fillBuffer()) {
      sevlog::Errorln("Error reading from azure ", e->text());
      return {0, e};
    }
  }
  firstDone = true;
  return read(p, n);
}

IOResult BufferedReader::read(char* p, size_t n) {
  IOResult r = popSlice(p, n);
  if (r.err) return r;
  position += static_cast<int64_t>(r.n);
  if (r.n > 0 || !isDone) return r;
  std::lock_guard lk(bufLock);
  // Looked at again under the lock, since a background fill may have added the final chunk after
  // popSlice found nothing. The caller then gets 0 bytes without an error and can read on.
  if (bufBytes == 0 && isDone) return {0, EOFError()};
  return r;
}

IOResult BufferedReader::popSlice(char* p, size_t n) {
  bool empty;
  {
    std::lock_guard lk(bufLock);
    // The lock is released before filling because fillBuffer takes bufLock itself.
    empty = bufBytes == 0;
  }
  if (empty) {
    if (auto e = fillBuffer()) return {0, e};
  }
  // Starts about one fill per chunk consumed. With chunks of 100 and marker at 100, position 100
  // moves marker to 200 and starts a fill. Bytes already requested count too, and the limit on
  // running fills keeps the read-ahead near the buffer size.
  if (position + inRequest.load() >= marker) {
    marker += chunckSize;
    if (inProcess.load() <= buffSize / chunckSize && !isDone) {
      std::lock_guard lk(fillsMu);
      // Finished fills are joined as new ones start.
      for (auto it = fills.begin(); it != fills.end();) {
        if (it->done->load()) {
          it->task.join();
          it = fills.erase(it);
        } else {
          ++it;
        }
      }
      // Shared by the thread and its list entry, so the sweep above can tell a finished fill
      // without blocking on it.
      auto done = std::make_shared<std::atomic<bool>>(false);
      fills.push_back(Fill{std::thread([this, done] {
                             if (auto e = fillBuffer()) (void)ErrChan.TrySend(*e);
                             done->store(true);
                           }),
                           done});
    }
  }
  std::lock_guard lk(bufLock);
  size_t out = 0;
  // bufOffset marks what is consumed of the front chunk. With 100-byte chunks, bufOffset 90 and n
  // 30, ten bytes finish the front chunk and twenty come from the next, leaving bufOffset at 20.
  while (out < n && !buf.empty()) {
    std::string& front = buf.front();
    size_t take = std::min(n - out, front.size() - bufOffset);
    std::memcpy(p + out, front.data() + bufOffset, take);
    out += take;
    bufOffset += take;
    bufBytes -= take;
    if (bufOffset == front.size()) {
      buf.pop_front();
      bufOffset = 0;
    }
  }
  return {out, std::nullopt};
}

std::optional<platform::Error> BufferedReader::fillBuffer() {
  // Raised before waiting for doneLock, so fills that are still queued count toward the limit in
  // popSlice.
  inProcess += 1;
  inRequest += chunckSize;
  std::optional<platform::Error> result;
  if (!isDone) {
    std::lock_guard dl(doneLock);
    uint64_t gen = generation.load();
    // Tested again under the lock, because the fill that held it before may have reached the end.
    if (!isDone) {
      std::string chunk(static_cast<size_t>(chunckSize), '\0');
      IOResult r = readSeekerCloser->Read(chunk.data(), chunk.size());
      chunk.resize(r.n);
      // The end of the source is no error here: the bytes that came with it are queued, and read
      // reports EOF once the queue is empty.
      if (r.eof()) {
        isDone = true;
      } else if (r.err) {
        result = r.err;
      }
      // Bytes that came with an error are kept, so a later read does not skip them.
      if (!chunk.empty() && gen == generation.load()) {
        // bufLock is taken inside doneLock, the same order as in Seek, which rules out a deadlock
        // between the two.
        std::lock_guard bl(bufLock);
        bytesRead += static_cast<int64_t>(chunk.size());
        bufBytes += chunk.size();
        buf.push_back(std::move(chunk));
      }
    }
  }
  inProcess -= 1;
  inRequest -= chunckSize;
  return result;
}

platform::Result<int64_t> BufferedReader::Seek(int64_t offset, int whence) {
  // A seek waits for the fills under way; none of them adds bytes after it.
  joinFills();
  std::lock_guard dl(doneLock);
  auto pos = readSeekerCloser->Seek(offset, whence);
  if (!pos) return std::unexpected(pos.error());
  ++generation;
  {
    std::lock_guard bl(bufLock);
    buf.clear();
    bufOffset = 0;
    bufBytes = 0;
  }
  // Errors left by fills from before the seek would otherwise fail the next Read.
  while (ErrChan.TryRecv()) {
  }
  position = *pos;
  // Allows reading again after the end was reached. The queue is empty now, so the next read fills
  // it in the caller's thread.
  isDone = false;
  marker = position + chunckSize;
  return position;
}

}  // namespace registry::plugins::azure::azureadl2
