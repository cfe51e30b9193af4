// The file operations of the disk store. Every name is checked with the ".." test, cleaned
// relative to the file area and opened with openat2(RESOLVE_BENEATH) from the area's root, so
// neither "..", nor an absolute name, nor a link planted to point outside reaches beyond it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "centralLogging/beneath.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/paths/paths.hpp"
#include "platform/sys/sys.hpp"
#include "registry/backend/disklogserver/backend.hpp"

namespace registry::backend::disklogserver {

using centralLogging::ErrnoText;

namespace {

// Owns one descriptor and closes it when the scope ends. A negative value is kept as it is and
// never closed, so a helper's -errno can be stored here and read back for the error text.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // The descriptor held so far is closed first, so f must not be that same descriptor.
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  // Passes ownership to the caller; the destructor then finds -1 and closes nothing.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

platform::Time ToTime(const struct timespec& ts) { return platform::Time::Unix(ts.tv_sec, ts.tv_nsec); }

// The name comes from the caller because a stat result carries none. For a status read without
// following links, a link is described as itself and IsDir is false.
fl::FileInfo Describe(std::string name, const struct stat& st) {
  fl::FileInfo fi;
  fi.Name = std::move(name);
  fi.Size = st.st_size;
  fi.Mode = st.st_mode;
  fi.ModTime = ToTime(st.st_mtim);
  fi.IsDir = S_ISDIR(st.st_mode);
  return fi;
}

// An empty name is the file area's root and gives "."; "a/b.txt" gives "b.txt", and "b.txt" stays
// whole.
std::string Base(const std::string& rel) {
  if (rel.empty()) return ".";
  auto i = rel.rfind('/');
  return i == std::string::npos ? rel : rel.substr(i + 1);
}

// Expects a positive errno, so callers negate what openRoot and OpenBeneath return. EXDEV is how a
// RESOLVE_BENEATH open reports a path that leaves its root, hence the separate text.
platform::Error PathError(const char* op, const std::string& path, int e) {
  if (e == EXDEV) return platform::Error(platform::Sprintf("%s %s: leads outside the file area", op, path));
  return platform::Error(platform::Sprintf("%s %s: %s", op, path, ErrnoText(e)));
}

// Owns the descriptor that OpenFile releases to it.
class FileReader : public fl::ReadSeekerCloser {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { (void)Close(); }
  platform::Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    // With -1 stored, a second Close or the destructor cannot close a number the system has since
    // given to another file.
    fd_ = -1;
    return platform::ok();
  }
  // Returns 0 at the end of the file and may return fewer than n bytes. A read interrupted by a
  // signal is repeated and not reported.
  platform::Result<size_t> Read(char* dst, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, dst, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return platform::fail(ErrnoText(errno));
    }
  }
  platform::Result<int64_t> Seek(int64_t offset, fl::Whence whence) override {
    int w = whence == fl::Whence::kStart ? SEEK_SET : whence == fl::Whence::kCurrent ? SEEK_CUR : SEEK_END;
    // A position past the end is accepted; one before the start fails.
    off_t r = ::lseek(fd_, offset, w);
    if (r < 0) return platform::fail(ErrnoText(errno));
    return static_cast<int64_t>(r);
  }
  int NativeHandle() const override { return fd_; }

 private:
  int fd_;
};

// Writes into a file; with `replace`, into a hidden temporary beside it that Close renames
// over the name, so a failed upload leaves the earlier file whole.
class FileWriter : public fl::WriteCloser {
 public:
  // Takes ownership of both descriptors. An empty tmp means the data goes straight into the named
  // file, and dirfd is then -1.
  FileWriter(int dirfd, int fd, std::string tmp, std::string name, std::string path)
      : dirfd_(dirfd), fd_(fd), tmp_(std::move(tmp)), name_(std::move(name)), path_(std::move(path)) {}
  ~FileWriter() override {
    if (fd_ >= 0) {  // never closed: the temporary is dropped, the old file stays
      ::close(fd_);
      if (!tmp_.empty()) ::unlinkat(dirfd_, tmp_.c_str(), 0);
    }
    // The directory stays open until here because Close needs it for the rename and the unlink.
    if (dirfd_ >= 0) ::close(dirfd_);
  }
  platform::Result<size_t> Write(std::string_view data) override {
    if (fd_ < 0) return platform::fail(platform::Sprintf("write %s: file already closed", path_));
    size_t done = 0;
    // write may take only part of the data: if 6 of 10 bytes are taken, the next round offers the
    // last 4.
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Remembered because a caller may still call Close after a failed write; Close then fails
        // with EIO and does not rename the incomplete temporary.
        failed_ = true;
        return platform::fail(PathError("write", path_, errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
  platform::Status Close() override {
    if (fd_ < 0) return platform::fail(platform::Sprintf("close %s: file already closed", path_));
    int fd = fd_;
    // Cleared before any step that can fail, so a second Close is refused and the destructor does
    // not close or unlink again.
    fd_ = -1;
    int e = 0;
    // The content is forced to disk before the rename, so that after a crash the name does not
    // stand for data that was never stored. The first error is the one kept.
    if (!tmp_.empty() && ::fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && !e) e = errno;
    if (tmp_.empty()) {
      if (e) return platform::fail(PathError("close", path_, e));
      return platform::ok();
    }
    if (!e && failed_) e = EIO;
    // Both names are in the same directory, so the rename replaces the old file in one step and
    // readers see either the old content or the new.
    if (!e && ::renameat(dirfd_, tmp_.c_str(), dirfd_, name_.c_str()) != 0) e = errno;
    if (e) {
      ::unlinkat(dirfd_, tmp_.c_str(), 0);
      return platform::fail(PathError("close", path_, e));
    }
    return platform::ok();
  }

 private:
  int dirfd_;
  int fd_;
  std::string tmp_, name_, path_;
  bool failed_ = false;
};

}  // namespace

// Returns the negated errno so that one int carries either the descriptor or the reason for
// failure.
int Backend::openRoot() const {
  int fd = platform::sys::OpenDirectoryHandle(filesDir.c_str(), false);
  return fd < 0 ? -errno : fd;
}

// Returns from the calling function, so it stands first in each operation and tests the name as
// given, before CleanBeneath changes it.
#define KOVA_CHECK_NAME(name)                                                       \
  if (platform::paths::ContainsDotDot(name)) return platform::fail("contains too many dots")

platform::Result<fl::FileInfo> Backend::FileProperties(const std::string& name) {
  KOVA_CHECK_NAME(name);
  std::string rel = platform::paths::CleanBeneath(name);
  std::string path = filesDir + (rel.empty() ? "" : "/" + rel);
  Fd root(openRoot());
  if (root.fd < 0) return std::unexpected(PathError("stat", path, -root.fd));
  Fd f(platform::sys::OpenBeneath(root.fd, rel, platform::sys::kHandleOnly));
  if (f.fd < 0) return std::unexpected(PathError("stat", path, -f.fd));
  struct stat st {};
  // The status comes from the open handle, not from a second lookup by path, so it describes the
  // very object that OpenBeneath reached.
  if (::fstat(f.fd, &st) != 0) return std::unexpected(PathError("stat", path, errno));
  return Describe(Base(rel), st);
}

platform::Result<std::vector<fl::FileInfo>> Backend::ListFiles(const std::string& dirname) {
  KOVA_CHECK_NAME(dirname);
  std::string rel = platform::paths::CleanBeneath(dirname);
  std::string path = filesDir + (rel.empty() ? "" : "/" + rel);
  Fd root(openRoot());
  if (root.fd < 0) return std::unexpected(PathError("open", path, -root.fd));
  int fd = platform::sys::OpenBeneath(root.fd, rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::unexpected(PathError("open", path, -fd));
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(PathError("readdirent", path, e));
  }
  std::vector<fl::FileInfo> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    out.push_back(Describe(n, st));
  }
  ::closedir(d);
  // Newest first; entries with equal times keep the order in which the directory gave them.
  std::stable_sort(out.begin(), out.end(), [](const fl::FileInfo& a, const fl::FileInfo& b) {
    return b.ModTime.Before(a.ModTime);
  });
  return out;
}

// An empty name means the root itself and succeeds without making anything. Directories made
// before a failure are left in place.
platform::Status Backend::MkdirAll(const std::string& dirname) {
  KOVA_CHECK_NAME(dirname);
  std::string rel = platform::paths::CleanBeneath(dirname);
  std::string path = filesDir + (rel.empty() ? "" : "/" + rel);
  Fd root(openRoot());
  if (root.fd < 0) return std::unexpected(PathError("mkdir", path, -root.fd));
  // One component at a time, each opened below the root before the next is made inside it.
  Fd cur(::dup(root.fd));
  size_t i = 0;
  // For "a/b/c" the rounds take "a", "b" and "c", while sofar grows from "a" to "a/b" to "a/b/c".
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string comp = rel.substr(i, j - i);
    i = j + 1;
    // EEXIST is accepted so that existing directories are passed through; if the entry is a plain
    // file, the O_DIRECTORY open below fails.
    if (::mkdirat(cur.fd, comp.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(PathError("mkdir", path, errno));
    int next = platform::sys::OpenBeneath(cur.fd, comp, platform::sys::kHandleOnly | O_DIRECTORY);
    if (next < 0) return std::unexpected(PathError("mkdir", path, -next == ENOTDIR ? ENOTDIR : -next));
    // The component must also stay below the file area's root as a whole.
    std::string sofar = rel.substr(0, j);
    int check = platform::sys::OpenBeneath(root.fd, sofar, platform::sys::kHandleOnly | O_DIRECTORY);
    if (check < 0) {
      ::close(next);
      return std::unexpected(PathError("mkdir", path, -check));
    }
    ::close(check);
    // Steps down one level and closes the parent's descriptor.
    cur.reset(next);
  }
  return platform::ok();
}

platform::Result<fl::OpenedFile> Backend::OpenFile(const std::string& name) {
  KOVA_CHECK_NAME(name);
  std::string rel = platform::paths::CleanBeneath(name);
  Fd root(openRoot());
  // A failed root open is carried on as the same negative value, so one test below handles both
  // failures.
  Fd f(root.fd < 0 ? root.fd : platform::sys::OpenBeneath(root.fd, rel, O_RDONLY));
  struct stat st {};
  if (f.fd < 0) {
    if (-f.fd == EISDIR) return platform::fail(platform::Sprintf("%s is a directory", name));
    if (-f.fd == EXDEV) return platform::fail(platform::Sprintf("not found: %s (leads outside the file area)", name));
    return platform::fail(platform::Sprintf("not found: %s", name));
  }
  if (::fstat(f.fd, &st) != 0) return platform::fail(platform::Sprintf("not found: %s", name));
  // Opening a directory with O_RDONLY succeeds, so directories are caught here by their status.
  if (S_ISDIR(st.st_mode)) return platform::fail(platform::Sprintf("%s is a directory", name));
  fl::OpenedFile out;
  out.File = std::make_unique<FileReader>(f.release());
  out.ModTime = ToTime(st.st_mtim);
  return out;
}

platform::Result<std::unique_ptr<fl::WriteCloser>> Backend::OpenFileForWriting(const std::string& name, int flags) {
  KOVA_CHECK_NAME(name);
  std::string rel = platform::paths::CleanBeneath(name);
  std::string path = filesDir + (rel.empty() ? "" : "/" + rel);
  if (rel.empty()) return std::unexpected(PathError("open", path, EISDIR));
  Fd root(openRoot());
  if (root.fd < 0) return std::unexpected(PathError("open", path, -root.fd));
  // "a/b/c.txt" splits into "a/b" and "c.txt"; "c.txt" has an empty parent, the root.
  auto slash = rel.rfind('/');
  std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
  std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
  Fd dir(platform::sys::OpenBeneath(root.fd, parent, platform::sys::kHandleOnly | O_DIRECTORY));
  if (dir.fd < 0) return std::unexpected(PathError("open", path, -dir.fd));
  // Only these four flags are taken from the caller; the access mode is set here and O_CREAT is
  // always added.
  flags &= (O_CREAT | O_TRUNC | O_APPEND | O_EXCL);
  flags |= O_CREAT;
  // Only a plain truncating write replaces the whole content and goes through a temporary.
  // Appending must keep the old content, and O_EXCL demands that no file exists, so both open the
  // target directly.
  if ((flags & O_TRUNC) && !(flags & O_APPEND) && !(flags & O_EXCL)) {
    // The target must be a file below the area (or not exist yet) ...
    int probe = platform::sys::OpenBeneath(dir.fd, base, platform::sys::kHandleOnly);
    if (probe >= 0) {
      struct stat st {};
      ::fstat(probe, &st);
      ::close(probe);
      if (S_ISDIR(st.st_mode)) return std::unexpected(PathError("open", path, EISDIR));
    } else if (-probe != ENOENT) {
      return std::unexpected(PathError("open", path, -probe));
    }
    // ... and the new content goes to a hidden temporary until Close.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // Only a name collision leads to another attempt, 16 at most; any other error ends the call.
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string tmp = platform::Sprintf(".%s.upload-%016x", base, rng());
      int fd = ::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
      if (fd >= 0) {
        // The writer takes over the directory descriptor, which it needs after this function has
        // returned.
        std::unique_ptr<fl::WriteCloser> w = std::make_unique<FileWriter>(dir.release(), fd, tmp, base, path);
        return w;
      }
      if (errno != EEXIST) return std::unexpected(PathError("open", path, errno));
    }
    return std::unexpected(PathError("open", path, EEXIST));
  }
  int fd = platform::sys::OpenBeneath(dir.fd, base, O_WRONLY | flags, 0660);
  if (fd < 0) return std::unexpected(PathError("open", path, -fd));
  std::unique_ptr<fl::WriteCloser> w = std::make_unique<FileWriter>(-1, fd, "", base, path);
  return w;
}

int64_t Backend::GetFreeDiskSpaceInBytes() {
  struct statvfs s {};
  // A failed query gives 0, the same answer as a full disk.
  if (::statvfs(filesDir.c_str(), &s) != 0) return 0;
  return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_bsize);
}

}  // namespace registry::backend::disklogserver
