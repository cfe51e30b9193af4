/*
 * Wraps Linux system calls for pipes, directory handles, confined opens and directory watches.
 * OpenBeneath asks the kernel to keep the lookup under the root and turns to OpenBeneathFallback
 * when openat2 is absent. For watches, WatchDirectory turns the caller's change bits into an
 * inotify mask, and ReadDirectoryChanges drains the descriptor and turns the masks back, both
 * through the kMasks table. No state is held between calls apart from the descriptors, which the
 * caller owns and closes.
 */
#include "platform/sys/sys.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace platform::sys {

int Pipe(int fds[2], bool nonblock) { return ::pipe2(fds, O_CLOEXEC | (nonblock ? O_NONBLOCK : 0)); }

int OpenDirectoryHandle(const char* path, bool nofollow) {
  return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
}

int OpenDirectoryHandleAt(int dirfd, const char* name, bool nofollow) {
  return ::openat(dirfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
}

const int kHandleOnly = O_PATH;

namespace {
// Kernels without openat2: resolve the name and check that the result stays below the root.
// Racy against a concurrent swap of a link, which openat2 is not, but never follows a name
// that resolves outside at the time of the check.
int OpenBeneathFallback(int dirfd, const std::string& name, int flags, unsigned mode) {
  char root[PATH_MAX], full[PATH_MAX];
  std::string self = "/proc/self/fd/" + std::to_string(dirfd);
  // readlink writes no terminator, so one byte is kept back for the zero added below.
  ssize_t n = ::readlink(self.c_str(), root, sizeof root - 1);
  if (n < 0) return -errno;
  root[n] = 0;
  std::string path = std::string(root) + "/" + name;
  if (!::realpath(path.c_str(), full)) {
    // A file about to be created has no real path yet, so its parent is checked instead: for root
    // /srv and name a/new, /srv/a is resolved.
    if (errno != ENOENT || !(flags & O_CREAT)) return -errno;
    std::string dir = path.substr(0, path.rfind('/'));
    if (!::realpath(dir.c_str(), full)) return -errno;
  }
  std::string r(root), f(full);
  // The slash is part of the comparison so that /srv2/x does not pass as being below /srv.
  if (f != r && f.compare(0, r.size() + 1, r + "/") != 0) return -EXDEV;
  int fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
  return fd < 0 ? -errno : fd;
}
}  // namespace

int OpenBeneath(int dirfd, std::string_view name, int flags, unsigned mode) {
  std::string n = name.empty() ? std::string(".") : std::string(name);
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2, unlike open, rejects a non-zero mode when nothing is to be created.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, n.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN means that a rename or mount during the lookup kept the kernel from vouching for a
    // ".." step; trying again settles it.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS) return OpenBeneathFallback(dirfd, n, flags, mode);
    return -errno;
  }
}

namespace {
// Our change bits and inotify's, one to one.
constexpr std::pair<uint32_t, uint32_t> kMasks[] = {
    {kCreated, IN_CREATE},          {kMovedIn, IN_MOVED_TO},  {kModified, IN_MODIFY},
    {kClosedWritten, IN_CLOSE_WRITE}, {kRemoved, IN_DELETE},    {kMovedOut, IN_MOVED_FROM},
    {kAttributes, IN_ATTRIB},       {kSelfRemoved, IN_DELETE_SELF}, {kSelfMoved, IN_MOVE_SELF},
};

// For example, kCreated | kRemoved (0x11) gives IN_CREATE | IN_DELETE.
uint32_t ToMask(uint32_t changes) {
  uint32_t m = 0;
  for (auto [c, in] : kMasks)
    if (changes & c) m |= in;
  return m;
}

uint32_t FromMask(uint32_t mask) {
  uint32_t c = 0;
  for (auto [ch, in] : kMasks)
    if (mask & in) c |= ch;
  return c;
}
}  // namespace

int WatchDirectory(const char* path, uint32_t changes) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  if (::inotify_add_watch(fd, path, ToMask(changes)) < 0) {
    // close may overwrite errno, and the caller needs the reason the watch failed.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int WatchDirectoryAt(int dirfd, uint32_t changes) {
  // inotify takes only paths; the /proc link leads to the directory the handle names, even after a
  // rename.
  std::string p = "/proc/self/fd/" + std::to_string(dirfd);
  return WatchDirectory(p.c_str(), changes);
}

void ReadDirectoryChanges(int fd, const std::function<void(std::string_view, uint32_t)>& fn) {
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Ends on an empty queue (EAGAIN), end of file or a real error alike.
    if (n <= 0) return;
    for (char* ptr = buf; ptr < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(ptr);
      // Records vary in length: a fixed header, then len bytes of name padded with zeros. The
      // pointer moves on before the callback and before any skip.
      ptr += sizeof(inotify_event) + ev->len;
      uint32_t c = FromMask(ev->mask);
      // Kernel notices without a Change bit, such as IN_IGNORED after a watch ends, are not passed
      // on.
      if (c == 0) continue;
      fn(ev->len ? std::string_view(ev->name) : std::string_view(), c);
    }
  }
}

}  // namespace platform::sys
