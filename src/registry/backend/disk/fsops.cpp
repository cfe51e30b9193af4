/*
 * Implements file operations relative to open directory descriptors, so that an entry is reached
 * through the directory actually held rather than by resolving a whole path again. OpenRoot gives
 * the first Dir, Sub steps down from it, and the other Dir methods work on single names inside it.
 * TempFile writes under a temporary name and renames on Close, while ReadFile reads from a
 * descriptor such as OpenRead returns. Failures become path errors that carry the errno, which
 * ErrnoOf and IsNotExist read back. Path strings held beside the descriptors serve messages only.
 */
#include "registry/backend/disk/fsops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace registry::disk {

namespace {

// Detail object attached to a path error, so that callers can test the number instead of parsing
// the message.
struct Errno {
  int err;
};

std::string Reason(int err) {
  std::string r = std::strerror(err);
  // Lowers the first letter so the text fits after "op path: ", as in "No such file" to "no such
  // file". A text that starts with two capitals is left alone, since that looks like an
  // abbreviation.
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z')) r[0] = char(r[0] - 'A' + 'a');
  return r;
}

platform::Time TimeOf(const struct timespec& ts) { return platform::Time::Unix(ts.tv_sec, ts.tv_nsec); }

Dir::Stat ToStat(const struct stat& st) {
  Dir::Stat s;
  s.exists = true;
  s.is_regular = S_ISREG(st.st_mode);
  s.is_dir = S_ISDIR(st.st_mode);
  s.size = st.st_size;
  s.mtime = TimeOf(st.st_mtim);
  return s;
}

// The kernel checks for the target and renames in one step; a separate existence test would leave
// a gap in which another process could create the target.
int RenameAt2NoReplace(int dfd, const char* from, const char* to) {
#if defined(__APPLE__)
  return ::renameatx_np(dfd, from, dfd, to, RENAME_EXCL);
#else
  return ::renameat2(dfd, from, dfd, to, RENAME_NOREPLACE);
#endif
}

// Removes everything inside the open directory fd (which it closes), not following links.
Status RemoveContents(int fd, const std::string& path) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return std::unexpected(PathError("open", path, e));
  }
  // Names are collected before anything is deleted, because changing a directory while readdir
  // walks it leaves open which entries are still returned.
  std::vector<std::pair<std::string, bool>> names;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = de->d_type == DT_DIR;
    // Some file systems do not fill in the entry type, so it is looked up without following links:
    // a link to a directory counts as a non-directory and is itself unlinked.
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    names.emplace_back(std::string(n), is_dir);
  }
  // Keeps the first failure but goes on with the remaining entries, so as much as possible is
  // removed. ENOENT is ignored throughout, since an entry that someone else removed is already in
  // the wanted state.
  Status result = platform::ok();
  for (auto& [name, is_dir] : names) {
    std::string child = path + "/" + name;
    if (is_dir) {
      int cfd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        if (errno != ENOENT && result) result = std::unexpected(PathError("open", child, errno));
        continue;
      }
      // The recursive call closes cfd on each of its paths, so it must not be closed here. One
      // directory stays open per level of depth.
      if (auto st = RemoveContents(cfd, child); !st && result) result = st;
      if (::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result)
        result = std::unexpected(PathError("unlinkat", child, errno));
    } else if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0 && errno != ENOENT && result) {
      result = std::unexpected(PathError("unlinkat", child, errno));
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int err) {
  Error e(kPathError, std::string(op) + " " + std::string(path) + ": " + Reason(err));
  e.with_detail(std::make_shared<Errno>(Errno{err}));
  return e;
}

// Returns 0 for an error of another kind or without detail, which matches no errno, so comparisons
// such as the one in IsNotExist simply fail.
int ErrnoOf(const Error& e) {
  if (!e.is(kPathError) || !e.detail()) return 0;
  return e.detail_as<Errno>()->err;
}

bool IsNotExist(const Error& e) { return ErrnoOf(e) == ENOENT; }

std::string TempName() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != ssize_t(sizeof r)) {
    // Unique within the process even without the random source.
    static std::atomic<uint64_t> counter{0};
    // The process id fills the upper 32 bits, and the counter changes the value between calls
    // within the same second.
    r = (uint64_t(::getpid()) << 32) ^ ++counter ^ uint64_t(::time(nullptr));
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(r));
  return std::string(kTmpPrefix) + buf;
}

// Closes the descriptor held so far and takes over the other's. Setting the source to -1 keeps its
// destructor from closing the descriptor now owned here, and the self-check keeps an object from
// closing its own.
Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Dir> Dir::Dup() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(PathError("dup", path_, errno));
  return Dir(fd, path_);
}

// Tells whether the name in parent still refers to this open directory, which may have been
// renamed or replaced since it was opened. Device and inode are both compared, because inode
// numbers are unique only within one file system.
bool Dir::IsEntrySelf(const Dir& parent, std::string_view name) const {
  struct stat a, b;
  if (::fstat(fd_, &a) != 0) return false;
  if (::fstatat(parent.fd(), std::string(name).c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string Dir::Child(std::string_view name) const { return path_ + "/" + std::string(name); }

Result<Dir> Dir::Sub(std::string_view name, bool create) const {
  std::string n(name);
  // An existing entry is accepted here; whether it is really a directory is decided by the open
  // below.
  if (create && ::mkdirat(fd_, n.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(PathError("mkdir", Child(name), errno));
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // A link where a directory should be is treated as no directory at all.
    if (e == ELOOP || e == ENOTDIR) e = ENOENT;
    return std::unexpected(PathError("open", Child(name), e));
  }
  return Dir(fd, Child(name));
}

Result<std::vector<Dir::Entry>> Dir::Read() const {
  // Opening "." anew gives this listing its own read position. A duplicate of fd_ would share the
  // position, and a second listing would start where the first ended.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path_, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return std::unexpected(PathError("open", path_, e));
  }
  std::vector<Entry> out;
  errno = 0;
  struct dirent* de;
  while ((de = ::readdir(d)) != nullptr) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(n), is_dir});
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared again because the fstatat above may have set it.
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return std::unexpected(PathError("readdirent", path_, e));
  return out;
}

Result<Dir::Stat> Dir::StatEntry(std::string_view name) const {
  struct stat st;
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing entry is a normal answer, returned as a default Stat, so callers have to look at
    // the result and not only at the error.
    if (errno == ENOENT || errno == ENOTDIR) return Stat{};
    return std::unexpected(PathError("lstat", Child(name), errno));
  }
  return ToStat(st);
}

Result<Dir::Stat> Dir::StatSelf() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(PathError("stat", path_, errno));
  return ToStat(st);
}

Result<int> Dir::OpenRead(std::string_view name) const {
  // Non-blocking, so that a planted FIFO cannot hold the caller; links are not followed.
  int fd = ::openat(fd_, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR || e == ENXIO) e = ENOENT;
    return std::unexpected(PathError("open", Child(name), e));
  }
  struct stat st;
  // Checks the type on the open descriptor, so the answer holds for the file that will be read
  // even if the name is changed meanwhile. Anything but a regular file is reported as missing.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(PathError("open", Child(name), ENOENT));
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was needed only for the open; the caller receives an ordinary blocking
  // descriptor and must close it.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Fails with EEXIST if the name is taken in any form, even by a dangling link. TempFile::Create
// relies on this to notice a clash and try another name.
Result<int> Dir::CreateExclusive(std::string_view name) const {
  int fd = ::openat(fd_, std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(PathError("open", Child(name), errno));
  return fd;
}

// Creates the file if it is missing and keeps existing content, as nothing is truncated. The null
// argument sets both access and modification time to now.
Status Dir::Touch(std::string_view name) const {
  int fd = ::openat(fd_, std::string(name).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(PathError("open", Child(name), errno));
  int rc = ::futimens(fd, nullptr);
  int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(PathError("chtimes", Child(name), e));
  return platform::ok();
}

Status Dir::Unlink(std::string_view name) const {
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return std::unexpected(PathError("remove", Child(name), errno));
  return platform::ok();
}

// Replaces an existing target file in one step, which is what lets TempFile::Close swap in new
// content without a moment when the name is missing.
Status Dir::Rename(std::string_view from, std::string_view to) const {
  if (::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) != 0)
    return std::unexpected(PathError("rename", Child(from) + " " + Child(to), errno));
  return platform::ok();
}

Status Dir::RenameNoReplace(std::string_view from, std::string_view to) const {
  if (RenameAt2NoReplace(fd_, std::string(from).c_str(), std::string(to).c_str()) != 0)
    return std::unexpected(PathError("rename", Child(from) + " " + Child(to), errno));
  return platform::ok();
}

// Removes a file, a link or a whole tree; a missing name counts as success. A link is unlinked,
// and its target stays untouched.
Status Dir::RemoveAll(std::string_view name) const {
  std::string n(name);
  struct stat st;
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return platform::ok();
    return std::unexpected(PathError("lstat", Child(name), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(fd_, n.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(PathError("remove", Child(name), errno));
    return platform::ok();
  }
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return platform::ok();
    return std::unexpected(PathError("open", Child(name), errno));
  }
  Status inner = RemoveContents(fd, Child(name));
  if (::unlinkat(fd_, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    // An entry that could not be removed makes the directory removal fail as not empty, so the
    // inner error is returned as the real cause.
    if (!inner) return inner;
    return std::unexpected(PathError("remove", Child(name), errno));
  }
  return inner;
}

// The rename makes the tree vanish from its name at once, so nobody finds it half deleted under
// that name. If the removal then stops midway, the rest remains under a temporary name.
Status Dir::RemoveAllAtomically(std::string_view name) const {
  std::string hidden = TempName();
  if (::renameat(fd_, std::string(name).c_str(), fd_, hidden.c_str()) != 0) {
    if (errno == ENOENT) return platform::ok();
    return std::unexpected(PathError("rename", Child(name) + " " + Child(hidden), errno));
  }
  return RemoveAll(hidden);
}

Status Dir::MakeDir(std::string_view name) const {
  if (::mkdirat(fd_, std::string(name).c_str(), 0777) != 0) return std::unexpected(PathError("mkdir", Child(name), errno));
  return platform::ok();
}

Result<Dir> OpenRoot(const std::string& path, bool create) {
  std::string p = path.empty() ? "." : path;
  if (create) {
    // Make every missing parent, as mkdir -p does.
    std::string cur;
    size_t i = 0;
    // Each round makes the prefix that ends before the next slash: "/a/b" gives an empty prefix,
    // which is skipped, then "/a", then "/a/b".
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      cur = p.substr(0, j);
      if (!cur.empty() && ::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) {
        int e = errno;
        struct stat st;
        // mkdir may fail for a reason other than EEXIST, such as a read-only file system, although
        // the directory is there; that is accepted. The saved errno is reported because stat may
        // overwrite it.
        if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(PathError("mkdir", cur, e));
      }
      i = j + 1;
    }
  }
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", p, errno));
  return Dir(fd, path);
}

Result<std::unique_ptr<TempFile>> TempFile::Create(Dir dir, std::string final_name) {
  for (int attempt = 0;; ++attempt) {
    std::string tmp = TempName();
    auto fd = dir.CreateExclusive(tmp);
    if (fd) return std::unique_ptr<TempFile>(new TempFile(std::move(dir), std::move(final_name), tmp, *fd));
    // Only a name clash is retried, with a fresh name, for at most four attempts. The directory is
    // moved from only on success, so it is still valid for the next round.
    if (ErrnoOf(fd.error()) != EEXIST || attempt >= 3) return std::unexpected(fd.error());
  }
}

// Dropping the object without a successful Close discards the temporary file and leaves the final
// name as it was.
TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlinkat(dir_.fd(), tmp_.c_str(), 0);
}

// write may take only part of the data, so the loop goes on from where it stopped. Success
// therefore means that all bytes were accepted, and the result equals data.size().
Result<size_t> TempFile::Write(std::string_view data) {
  if (fd_ < 0) return std::unexpected(PathError("write", dir_.Child(tmp_), EBADF));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("write", dir_.Child(tmp_), errno));
    }
    done += size_t(n);
  }
  return done;
}

Status TempFile::Close() {
  if (fd_ < 0) return std::unexpected(PathError("close", dir_.Child(tmp_), EBADF));
  int rc = ::close(fd_);
  int e = errno;
  // Cleared even when close failed, since the number may soon belong to another file and must not
  // be closed twice. Later calls get EBADF.
  fd_ = -1;
  if (rc != 0) return std::unexpected(PathError("close", dir_.Child(tmp_), e));
  // The rename comes after the close, so a write error reported only at close keeps the old file
  // in place. If the rename fails, done_ stays false and the destructor removes the temporary
  // file.
  if (auto st = dir_.Rename(tmp_, final_); !st) return st;
  done_ = true;
  return platform::ok();
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 at the end of the file, and possibly fewer than n bytes before it; an interrupted read
// is repeated.
Result<size_t> ReadFile::Read(char* buf, size_t n) {
  if (fd_ < 0) return std::unexpected(PathError("read", path_, EBADF));
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return size_t(r);
    if (errno != EINTR) return std::unexpected(PathError("read", path_, errno));
  }
}

Result<int64_t> ReadFile::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return std::unexpected(PathError("seek", path_, EBADF));
  off_t r = ::lseek(fd_, off_t(offset), whence);
  if (r < 0) return std::unexpected(PathError("seek", path_, errno));
  return int64_t(r);
}

Result<int64_t> ReadFile::Size() {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::unexpected(PathError("stat", path_, fd_ < 0 ? EBADF : errno));
  return int64_t(st.st_size);
}

Status ReadFile::Close() {
  if (fd_ < 0) return std::unexpected(PathError("close", path_, EBADF));
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return std::unexpected(PathError("close", path_, errno));
  return platform::ok();
}

// Reads from the current position, not from the start, until Read returns 0. With full reads,
// 40000 bytes arrive as 16384, 16384 and 7232. On an error the part already read is dropped.
Result<std::string> ReadFile::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace registry::disk
