/*
 * Two ways of getting bytes into a file meet here, both ending in an append at an explicit offset
 * followed by a commit. ADLFile does both itself and keeps a failed range for another attempt. In
 * the memory pipeline, BufferedWriter fills a pooled buffer, MultiWriter cuts it into chunks that
 * share that buffer, and worker threads append them in no fixed order, while a writerFlusher
 * counts the chunks bound to it and commits when they have ended. There the first failed append is
 * remembered and ends the upload. Close has to be called, as it sends the last buffer and makes
 * the last commit, whereas destruction just ends the workers.
 */
#include "registry/plugins/azure/azureadl2/writers.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::plugins::azure::azureadl2 {

void DebugReply(const CallResult& r) {
  const char* d = std::getenv("DEBUG");
  if (!d || !*d || !r.reply) return;
  std::printf("%s\n", DumpReply(*r.reply).c_str());
  std::fflush(stdout);
}

namespace {

CallResult AppendAt(PathClient& client, const std::string& fs, const std::string& path, int64_t position,
                    std::string body) {
  AppendRequest req;
  req.FileSystem = fs;
  req.Path = path;
  req.Position = position;
  // The length is read before the body is moved into the request, since a moved-from string no
  // longer has a dependable size.
  req.ContentLength = static_cast<int64_t>(body.size());
  req.Body = std::move(body);
  auto r = client.Append(req);
  DebugReply(r);
  return r;
}

CallResult FlushAt(PathClient& client, const std::string& fs, const std::string& path, int64_t position) {
  FlushRequest req;
  req.FileSystem = fs;
  req.Path = path;
  req.Position = position;
  // Bytes already appended beyond position are kept for a later commit instead of being discarded
  // by this one.
  req.RetainUncommittedData = true;
  auto r = client.Flush(req);
  DebugReply(r);
  return r;
}

}  // namespace

// ---- ADLFile

IOResult ADLFile::Write(const char* p, size_t n) {
  if (auto st = resend(); !st) return {0, st.error()};
  int64_t at;
  {
    // The range is reserved under the lock and sent outside it, so concurrent writes get separate
    // offsets without waiting for each other's request. At Position 100 a write of 50 bytes takes
    // 100 to 149 and the next one starts at 150. Position stays advanced if the append fails,
    // because the range then belongs to the entry in pending.
    std::lock_guard lk(writeLock);
    at = Position;
    Position += static_cast<int64_t>(n);
  }
  if (n == 0) return {0, std::nullopt};
  std::string bytes(p, n);
  auto r = AppendAt(*client, Filesystem, Path, at, bytes);
  if (!r.ok()) {
    sevlog::Errorln("Error writing to ", Filesystem, "/", Path, ": ", r.error->text());
    std::lock_guard lk(writeLock);
    pending.emplace_back(at, std::move(bytes));
    return {0, r.error};
  }
  return {n, std::nullopt};
}

// Sends the failed ranges again at their original offsets, oldest first, and stops sending at the
// first new failure. With ranges at 0, 100 and 200 and a failure at 100, the one at 0 is finished
// while 100 and 200 go back to pending.
platform::Status ADLFile::resend() {
  std::list<std::pair<int64_t, std::string>> todo;
  {
    // Taking the whole list leaves the lock free during the requests, and no other caller can pick
    // up the same ranges meanwhile.
    std::lock_guard lk(writeLock);
    todo.swap(pending);
  }
  std::optional<platform::Error> first;
  std::list<std::pair<int64_t, std::string>> left;
  for (auto& [at, bytes] : todo) {
    if (first) {
      left.emplace_back(at, std::move(bytes));
      continue;
    }
    auto r = AppendAt(*client, Filesystem, Path, at, bytes);
    if (!r.ok()) {
      sevlog::Errorln("Error writing to ", Filesystem, "/", Path, ": ", r.error->text());
      first = r.error;
      left.emplace_back(at, std::move(bytes));
    }
  }
  if (!left.empty()) {
    std::lock_guard lk(writeLock);
    // The leftovers go to the front, ahead of ranges that failed while the lock was free, which
    // keeps the older ones first.
    pending.splice(pending.begin(), left);
  }
  if (first) return std::unexpected(*first);
  return platform::ok();
}

size_t ADLFile::PendingRanges() {
  std::lock_guard lk(writeLock);
  return pending.size();
}

platform::Status ADLFile::Sync() {
  // No commit covers a range whose append is still missing.
  if (auto st = resend(); !st) {
    std::printf("Error flushing %s\n", st.error().text().c_str());
    std::fflush(stdout);
    return st;
  }
  int64_t at;
  {
    std::lock_guard lk(writeLock);
    at = Position;
  }
  auto r = FlushAt(*client, Filesystem, Path, at);
  if (!r.ok()) {
    std::printf("Error flushing %s\n", r.error->text().c_str());
    std::fflush(stdout);
    return std::unexpected(*r.error);
  }
  FlushPosition = at;
  return platform::ok();
}

platform::Result<int64_t> ADLFile::Size() {
  GetPropertiesRequest req;
  req.FileSystem = Filesystem;
  req.PathParameter = Path;
  auto r = client->GetProperties(req);
  if (!r.ok()) return std::unexpected(*r.error);
  // atoll yields 0 when the header text does not start with a number, so that case reads as an
  // empty file.
  return std::atoll(r.reply->Headers.Get("Content-Length").c_str());
}

// ---- writerFlusher

writerFlusher::writerFlusher(std::shared_ptr<PathClient> c, std::string fs, std::string fp, int64_t s)
    : fileSystem(std::move(fs)), filePath(std::move(fp)), client(std::move(c)), start(s) {}

std::optional<platform::Error> writerFlusher::write(const part& p) {
  auto r = AppendAt(*client, fileSystem, filePath, p.position, p.data->substr(p.offset, p.length));
  std::optional<platform::Error> out;
  if (r.ok()) {
    // The count must be raised before flushWG.Done below, because flush reads it as soon as its
    // wait ends and would otherwise commit too short a length.
    written += static_cast<int64_t>(p.length);
  } else {
    sevlog::Errorln("Error writing to ", fileSystem, "/", filePath, ": ", r.error->text());
    out = r.error;
  }
  flushWG.Done();
  return out;
}

// Waits for the chunks counted by begin, then commits at start plus the bytes appended through
// this object. With start 100 and two successful appends of 50, the commit is at 200.
std::optional<platform::Error> writerFlusher::flush() {
  flushWG.Wait();
  int64_t at = start + written.load();
  if (sevlog::V(6)) sevlog::Info("Flush ", fileSystem, "/", filePath, " Position: ", at);
  auto r = FlushAt(*client, fileSystem, filePath, at);
  return r.error;
}

// ---- MultiWriter

MultiWriter::MultiWriter(std::shared_ptr<writerFlusher> w, int64_t pos, WriterOptions o, beforeFirstWriteFunc bf,
                         std::shared_ptr<PathClient> c, std::string fs, std::string p)
    : position(pos), writer(std::move(w)), options(std::move(o)), beforeFirstWrite(std::move(bf)),
      client(std::move(c)), fileSystem(std::move(fs)), path(std::move(p)) {}

MultiWriter::~MultiWriter() { stopWorkers(); }

// Closing the queue makes Recv come back empty, which ends each worker loop, and the threads are
// then joined. It runs from Close and again from the destructor; the cleared list leaves the
// second run nothing to join.
void MultiWriter::stopWorkers() {
  BuffChan.Close();
  for (auto& t : workers)
    if (t.joinable()) t.join();
  workers.clear();
}

void MultiWriter::SpawnWorker() {
  activeWorkers += 1;
  workers.emplace_back([this] {
    worker();
    activeWorkers -= 1;
  });
}

void MultiWriter::worker() {
  for (;;) {
    auto p = BuffChan.Recv();
    if (!p) return;
    auto err = p->flusher->write(*p);
    if (!err) {
      wg.Done();
      continue;
    }
    sevlog::Info("Got write error while writing ", fileSystem, "/", path, " ", err->text());
    {
      // Only the first error is kept. It is stored before wg.Done and before the queue closes, so
      // both a Close that waits on wg and a writer whose Send fails find it.
      std::lock_guard lk(errMu);
      if (!workerError) workerError = err;
    }
    sevlog::Info("Sending error back ", fileSystem, "/", path);
    wg.Done();
    // The writer learns of the failure at its next hand-over: the queue is closed.
    BuffChan.Close();
    return;
  }
}

// Returns a copy and leaves the error in place, so later calls report it again.
std::optional<platform::Error> MultiWriter::takeError() {
  std::lock_guard lk(errMu);
  return workerError;
}

IOResult MultiWriter::Write(const char* p, size_t n) {
  // The bytes are copied because workers may still be reading them after this call has returned
  // and the caller has reused p.
  return WriteShared(std::make_shared<const std::string>(p, n));
}

// Cuts data into chunks and queues each with its file offset and the current committer. The string
// must not change afterwards, as the chunks point into it. With a ChunkSize of 8, 20 bytes at
// position 100 become chunks of 8, 8 and 4 at 100, 108 and 116. ChunkSize must be at least 1 or
// the loop would not advance; NewWriter sees to that.
IOResult MultiWriter::WriteShared(std::shared_ptr<const std::string> data) {
  if (!firstDone) {
    // firstDone is set only after the callback succeeds, so a failed one is run again at the next
    // write.
    if (beforeFirstWrite) {
      if (auto st = beforeFirstWrite(); !st) return {0, st.error()};
    }
    firstDone = true;
  }
  if (closed) return {0, std::nullopt};
  if (auto e = takeError()) {
    (void)Close();
    return {0, e};
  }
  size_t chunk = static_cast<size_t>(options.ChunkSize);
  for (size_t off = 0; off < data->size(); off += chunk) {
    part pt;
    pt.data = data;
    pt.offset = off;
    pt.length = std::min(chunk, data->size() - off);
    pt.position = position;
    {
      std::lock_guard lk(writerMu);
      pt.flusher = writer;
    }
    // Both counters go up before the chunk is queued, so a wait cannot finish while the chunk is
    // on its way. A refused Send takes both back, through the copy in fl because pt has been
    // moved.
    pt.flusher->begin();
    wg.Add();
    auto fl = pt.flusher;
    size_t len = pt.length;
    if (!BuffChan.Send(std::move(pt))) {
      fl->drop();
      wg.Done();
      auto e = takeError();
      return {0, e ? *e : platform::Error("the upload's workers have ended")};
    }
    position += static_cast<int64_t>(len);
  }
  written += static_cast<int64_t>(data->size());
  // Once more than FlushThreshold bytes have gone out since the last commit, the current committer
  // commits and a new one starts at position. With a threshold of 100 and writes of 60 from offset
  // 0, the second write brings 120, so the commit is at 120 and the next committer counts from
  // there.
  if (options.doFlushes && written > options.FlushThreshold) {
    std::lock_guard lk(flushLock);
    std::shared_ptr<writerFlusher> cur;
    {
      std::lock_guard wl(writerMu);
      cur = writer;
    }
    if (auto e = cur->flush()) return {0, e};
    written = 0;
    std::lock_guard wl(writerMu);
    writer = std::make_shared<writerFlusher>(client, fileSystem, path, position);
  }
  return {data->size(), std::nullopt};
}

platform::Status MultiWriter::Close() {
  if (closed) return platform::ok();
  sevlog::Info("Active workers for ", fileSystem, "/", path, " ", activeWorkers.load(), " waiting for them to finish....");
  // The workers store their error before wg.Done, so the check below is reliable only after this
  // wait.
  wg.Wait();
  closed = true;
  if (auto e = takeError()) {
    stopWorkers();
    return std::unexpected(*e);
  }
  // Zero means nothing was handed over since the last commit, so no request is made. Without
  // intermediate flushes the count is never reset, and this is the upload's single commit.
  if (written > 0) {
    std::shared_ptr<writerFlusher> cur;
    {
      std::lock_guard wl(writerMu);
      cur = writer;
    }
    if (auto e = cur->flush()) {
      stopWorkers();
      return std::unexpected(*e);
    }
  }
  stopWorkers();
  return platform::ok();
}

// ---- BufferedWriter

namespace {

// The memory writers' buffers, kept for the next writer of the process once the workers are
// done with them: a fresh 16 MiB buffer is faulted in page by page as it fills (0.1-0.3 s on a
// loaded machine), and the workers wait for a writer's first buffer to fill before anything
// is sent. Idle buffers are kept up to kIdleBytes in all; a fresh one is advised to huge
// pages where the system allows.
class BufferPool {
 public:
  static constexpr size_t kIdleBytes = 32u << 20;

  // An empty buffer with room for at least size bytes; it comes back here when its last
  // holder lets it go.
  std::shared_ptr<std::string> Take(int size) {
    std::unique_ptr<std::string> b;
    {
      std::lock_guard lk(mu_);
      // First fit: the first idle buffer that is large enough is taken, even if a later one
      // matches the size more closely.
      for (auto it = idle_.begin(); it != idle_.end(); ++it)
        if ((*it)->capacity() >= static_cast<size_t>(size)) {
          b = std::move(*it);
          idle_.erase(it);
          idleBytes_ -= b->capacity();
          break;
        }
    }
    if (!b) b = Fresh(size);
    b->clear();
    return std::shared_ptr<std::string>(b.release(), [this](std::string* s) { give(s); });
  }

  static BufferPool& Instance() {
    static BufferPool* pool = new BufferPool();  // outlives every writer
    return *pool;
  }

 private:
  static std::unique_ptr<std::string> Fresh(int size) {
    auto b = std::make_unique<std::string>();
    b->reserve(static_cast<size_t>(size));
    constexpr uintptr_t kHuge = 2u << 20;
    // The start is rounded up and the end down to 2 MiB, so the advice covers only whole huge
    // pages inside the buffer. A 16 MiB buffer at address 5 MiB gives 6 to 20 MiB; a small buffer
    // may contain none and is skipped.
    auto from = (reinterpret_cast<uintptr_t>(b->data()) + kHuge - 1) & ~(kHuge - 1);
    auto to = (reinterpret_cast<uintptr_t>(b->data()) + static_cast<uintptr_t>(size)) & ~(kHuge - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    return b;
  }
  void give(std::string* s) {
    // Ownership is taken first, so a buffer that would exceed kIdleBytes is freed on return. Being
    // declared before the lock, it is freed after the lock is released. Of 16 MiB buffers, at most
    // two stay idle.
    std::unique_ptr<std::string> b(s);
    std::lock_guard lk(mu_);
    if (idleBytes_ + b->capacity() > kIdleBytes) return;
    idleBytes_ += b->capacity();
    idle_.push_back(std::move(b));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> idle_;
  size_t idleBytes_ = 0;
};

std::shared_ptr<std::string> NewBuffer(int size) { return BufferPool::Instance().Take(size); }

}  // namespace

BufferedWriter::BufferedWriter(std::unique_ptr<MultiWriter> w, int bs)
    : writerCloser(std::move(w)), buf(NewBuffer(bs)), buffSize(bs) {}

std::optional<platform::Error> BufferedWriter::handOn() {
  // With nothing buffered the parallel writer is not called, so closing an unused writer does not
  // run beforeFirstWrite.
  if (buf->empty()) return std::nullopt;
  auto r = writerCloser->WriteShared(buf);
  if (r.err) return r.err;  // the buffered bytes stay
  // The workers may still be reading the old buffer, so a different one is needed; the old one
  // returns to the pool when its last chunk is released.
  buf = NewBuffer(buffSize);
  return std::nullopt;
}

// Fills the buffer, hands it on and puts the whole remainder in the next one, which may grow past
// buffSize. With buffSize 10, 7 bytes buffered and n of 25, 3 bytes complete the first buffer and
// 22 go into the second. The next write then finds room at -12 and hands those on first. An
// exactly full buffer also waits for the next write or Close.
IOResult BufferedWriter::Write(const char* p, size_t n) {
  int64_t room = static_cast<int64_t>(buffSize) - static_cast<int64_t>(buf->size());
  if (room < 1) {
    if (auto e = handOn()) return {0, e};
    room = buffSize;
  }
  if (static_cast<int64_t>(n) > room) {
    size_t first = static_cast<size_t>(room);
    buf->append(p, first);
    if (auto e = handOn()) {
      // Removes the bytes of p just added, so the buffer matches the reported count of 0.
      buf->resize(buf->size() - first);
      return {0, e};
    }
    buf->append(p + first, n - first);
  } else {
    buf->append(p, n);
  }
  return {n, std::nullopt};
}

platform::Status BufferedWriter::Close() {
  if (auto e = handOn()) return std::unexpected(*e);
  return writerCloser->Close();
}

// ---- NewWriter

std::unique_ptr<WriteCloser> NewWriter(std::shared_ptr<PathClient> client, std::string fileSystem, std::string pathName,
                                       int64_t position, WriterOptions options, beforeFirstWriteFunc beforeFirstWrite) {
  if (options.FlushThreshold < 1) options.FlushThreshold = 104857600;
  if (options.TargetWorkers < 1) options.TargetWorkers = 1;
  if (options.BufferSize < 1) options.BufferSize = 8388608;
  if (options.ChunkSize < 1) options.ChunkSize = 8388608;
  // Unset means intermediate commits are on; the caller's doFlushes value is overwritten.
  options.doFlushes = options.DoFlushes.value_or(true);
  // The committer and the MultiWriter must start at the same position, since one derives commit
  // offsets from it and the other append offsets.
  auto flusher = std::make_shared<writerFlusher>(client, fileSystem, pathName, position);
  auto mw = std::make_unique<MultiWriter>(flusher, position, options, beforeFirstWrite, client, fileSystem, pathName);
  for (int i = 0; i < options.TargetWorkers; ++i) mw->SpawnWorker();
  if (options.UseDiskBuffer) {
    sevlog::Info("Making disk buffered writer with buffer size of ", options.BufferSize);
    return std::make_unique<BufferedDiskWriter>(pathName, std::move(mw), options.BufferSize, options.ChunkSize,
                                                options.TmpDir, beforeFirstWrite);
  }
  sevlog::Info("Making memory buffered writer with buffer size of ", options.BufferSize);
  return std::make_unique<BufferedWriter>(std::move(mw), options.BufferSize);
}

}  // namespace registry::plugins::azure::azureadl2
