// The spooled upload writer. Each writer spools into a directory of its own, made fresh under
// the temporary root (named after the target's last path element plus a unique suffix), so two
// uploads of one name never share part files and no name can make it the root or its parent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/gofmt/gofmt.hpp"
#include "registry/plugins/azure/azureadl2/writers.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::plugins::azure::azureadl2 {

namespace {

// A spool directory name made only of safe characters.
std::string SafeName(const std::string& n) {
  // "report 1.csv" becomes "report_1_csv" and ".." becomes "__", so the name cannot climb out of
  // the temporary root. The cast to unsigned char matters because std::isalnum is undefined for
  // negative values. At most 64 characters are kept, leaving room for the unique suffix.
  std::string out;
  for (char c : n) out.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_');
  if (out.empty()) out = "upload";
  return out.substr(0, 64);
}

platform::Error Errno(const char* op, const std::string& path, int e) {
  return platform::Error(platform::Sprintf("%s %s: %s", op, path, std::strerror(e)));
}

}  // namespace

// A part size or chunk size below 1 selects the default: 134217728 bytes (128 MiB) per part and
// 8388608 bytes (8 MiB) per piece read back. Nothing touches the disk until the first Write.
BufferedDiskWriter::BufferedDiskWriter(std::string fn, std::unique_ptr<MultiWriter> w, int64_t ps, int cs,
                                       std::string td, beforeFirstWriteFunc hook)
    : tmpDir(td.empty() ? std::filesystem::temp_directory_path().string() : std::move(td)),
      partSize(ps < 1 ? 134217728 : ps),
      chunkSize(cs < 1 ? 8388608 : cs),
      writerCloser(std::move(w)),
      filename(LastElement(fn)),
      bf(std::move(hook)) {}

// The upload thread works on this object, so it is joined before the members go away. An open part
// and the spool directory remain here only if Close did not deal with them.
BufferedDiskWriter::~BufferedDiskWriter() {
  if (queue) queue->Close();
  if (uploadTask.joinable()) uploadTask.join();
  if (curr >= 0) ::close(curr);
  if (!spoolDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(spoolDir, ec);
  }
}

// Returns a copy and leaves the error in place, so later calls keep seeing it.
std::optional<platform::Error> BufferedDiskWriter::takeError() {
  std::lock_guard lk(errMu);
  return uploadError;
}

// Errors of the background upload reach the caller here or in Close, at the earliest on the call
// after the failing part was handed over.
IOResult BufferedDiskWriter::Write(const char* p, size_t n) {
  if (auto e = takeError()) {
    (void)Close();
    return {0, e};
  }
  // The setup is repeated on the next Write if it fails, since firstDone is set only after the
  // thread has started; the hook then runs again too.
  if (!firstDone) {
    if (bf) {
      if (auto st = bf(); !st) return {0, st.error()};
    }
    std::error_code ec;
    std::filesystem::create_directories(tmpDir, ec);
    std::string tmpl = tmpDir + "/" + SafeName(filename) + ".XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable, NUL-terminated copy. A
    // failure of create_directories is not looked at because it shows up here.
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back('\0');
    if (!::mkdtemp(t.data())) return {0, Errno("mkdir", tmpl, errno)};
    spoolDir = t.data();
    ::chmod(spoolDir.c_str(), 0775);
    if (auto st = openPart(); !st) {
      std::error_code ec2;
      std::filesystem::remove_all(spoolDir, ec2);
      spoolDir.clear();
      return {0, st.error()};
    }
    // The queue must exist before the thread starts, as uploader reads it at once.
    queue = std::make_shared<platform::Channel<std::string>>(1 << 20);
    uploadTask = std::thread([this] { uploader(); });
    firstDone = true;
    auto r = steadyWrite(p, n);
    if (r.err) {
      std::printf("first write err\n");
      std::fflush(stdout);
    }
    return r;
  }
  return steadyWrite(p, n);
}

platform::Status BufferedDiskWriter::openPart() {
  // The number comes from the stream position. With partSize 100, location 0 gives 101-less 1 /
  // 100 = 0 and location 100 gives 101 / 100 = 1. Later parts get higher numbers, so a new part
  // does not truncate one still waiting for upload.
  part = static_cast<int>((location + 1) / partSize);
  sevlog::Info("bw.location +1:  ", location + 1, "  int((bw.location+1)/bw.partSize):  ", part);
  currentFileName = platform::Sprintf("%s/%v.part", spoolDir, part);
  sevlog::Info("Opening local tmp file ", currentFileName);
  int fd = ::open(currentFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0775);
  if (fd < 0) {
    std::printf("open error 2\n");
    std::fflush(stdout);
    return std::unexpected(Errno("open", currentFileName, errno));
  }
  curr = fd;
  ++openedFiles;
  written = 0;
  return platform::ok();
}

platform::Status BufferedDiskWriter::nextPart() {
  if (::close(curr) != 0) {
    curr = -1;
    return std::unexpected(Errno("close", currentFileName, errno));
  }
  curr = -1;
  ++closedFiles;
  // Counted before it is sent, so that Close cannot pass wg.Wait while this part is on its way. A
  // refused Send takes the count back.
  wg.Add();
  if (!queue->Send(currentFileName)) {
    wg.Done();
    return platform::fail("the upload has ended");
  }
  return openPart();
}

// Fills the current part and moves to the next when it is full. With partSize 100, written 90 and
// n 25, ten bytes finish the part and fifteen open the next, leaving written at 15.
IOResult BufferedDiskWriter::steadyWrite(const char* p, size_t n) {
  auto writeAll = [&](const char* d, size_t len) -> std::optional<platform::Error> {
    size_t done = 0;
    while (done < len) {
      ssize_t w = ::write(curr, d + done, len - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Errno("write", currentFileName, errno);
      }
      done += static_cast<size_t>(w);
    }
    return std::nullopt;
  };
  int64_t room = partSize - written;
  // A full part is handed over only when another Write arrives, so the last part, even an exactly
  // full one, stays for Close. A remainder larger than a part is written whole, which makes room
  // negative here on the next call.
  if (room < 1) {
    if (auto st = nextPart(); !st) return {0, st.error()};
    room = partSize;
  }
  if (static_cast<int64_t>(n) > room) {
    size_t first = static_cast<size_t>(room);
    if (auto e = writeAll(p, first)) return {0, e};
    location += static_cast<int64_t>(first);
    written += static_cast<int64_t>(first);
    // The first bytes are already on disk and counted in location, so the failure reports them as
    // written.
    if (auto st = nextPart(); !st) return {first, st.error()};
    if (auto e = writeAll(p + first, n - first)) return {first, e};
    location += static_cast<int64_t>(n - first);
    written = static_cast<int64_t>(n - first);
    return {n, std::nullopt};
  }
  if (auto e = writeAll(p, n)) {
    std::printf("write error\n");
    std::fflush(stdout);
    return {0, e};
  }
  location += static_cast<int64_t>(n);
  written += static_cast<int64_t>(n);
  return {n, std::nullopt};
}

// Sends one spooled part through the parallel writer in pieces of chunkSize, then deletes it. On
// failure the file stays until the spool directory is removed.
platform::Status BufferedDiskWriter::upload(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Open err\n");
    std::fflush(stdout);
    return std::unexpected(Errno("open", file, errno));
  }
  for (;;) {
    // A fresh buffer for every piece: the parallel writer keeps referring to it until it is sent.
    auto piece = std::make_shared<std::string>(static_cast<size_t>(chunkSize), '\0');
    ssize_t r = ::read(fd, piece->data(), piece->size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Saved first, because close and the output calls may change errno.
      int e = errno;
      ::close(fd);
      std::printf("Copy err\n");
      std::fflush(stdout);
      return std::unexpected(Errno("read", file, e));
    }
    if (r == 0) break;
    piece->resize(static_cast<size_t>(r));
    auto w = writerCloser->WriteShared(piece);
    if (w.err) {
      ::close(fd);
      std::printf("Copy err\n");
      std::fflush(stdout);
      return std::unexpected(*w.err);
    }
  }
  ::close(fd);
  if (::unlink(file.c_str()) != 0) return std::unexpected(Errno("remove", file, errno));
  return platform::ok();
}

void BufferedDiskWriter::uploader() {
  // One thread takes the parts in queue order, which keeps the stream in order. After a failure it
  // goes on receiving without uploading, so that each queued part still reaches wg.Done and Close
  // does not wait forever.
  while (auto f = queue->Recv()) {
    bool failed;
    {
      std::lock_guard lk(errMu);
      failed = uploadError.has_value();
    }
    if (!failed) {
      if (auto st = upload(*f); !st) {
        std::lock_guard lk(errMu);
        if (!uploadError) uploadError = st.error();
      }
    }
    wg.Done();
  }
}

// The order matters: queued parts finish first, then the last part is uploaded on the calling
// thread so its bytes follow theirs, then the thread and spool directory go, and the parallel
// writer is closed last.
platform::Status BufferedDiskWriter::Close() {
  sevlog::Info("Close ", filename);
  auto finish = [&](platform::Status st) -> platform::Status {
    if (queue) queue->Close();
    if (uploadTask.joinable()) uploadTask.join();
    if (!spoolDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(spoolDir, ec);
      // A removal failure is reported only when there is no earlier error to hide.
      if (ec && st) st = platform::fail(platform::Sprintf("remove %s: %s", spoolDir, ec.message()));
      spoolDir.clear();
    }
    return st;
  };
  if (auto e = takeError()) {
    (void)writerCloser->Close();
    return finish(std::unexpected(*e));
  }
  wg.Wait();
  // Checked again because a part may have failed during the wait.
  if (auto e = takeError()) {
    (void)writerCloser->Close();
    return finish(std::unexpected(*e));
  }
  sevlog::Info("Close after wait... flushing", currentFileName, " ", filename, " position ", location);
  if (curr >= 0) {
    ::close(curr);
    curr = -1;
    if (auto st = upload(currentFileName); !st) {
      sevlog::Info("Close error", currentFileName, " ", filename, " ", st.error().text());
      (void)writerCloser->Close();
      return finish(st);
    }
  }
  auto st = finish(platform::ok());
  if (!st) return st;
  return writerCloser->Close();
}

}  // namespace registry::plugins::azure::azureadl2
