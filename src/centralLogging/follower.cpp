#include "centralLogging/follower.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "centralLogging/beneath.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/sys/sys.hpp"

namespace centralLogging {

namespace sys = platform::sys;

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

platform::Error OpenError(const std::string& dir, const std::string& name, int e) {
  if (e == EXDEV) return platform::Error(kOutsideError, platform::Sprintf("%s/%s leads outside %s", dir, name, dir));
  return platform::Error(platform::Sprintf("open %s/%s: %s", dir, name, ErrnoText(e)));
}

// The bare file name a link names, or "" when name is no link (or names a path).
std::string LinkTarget(int dfd, const std::string& name) {
  char buf[4096];
  ssize_t n = ::readlinkat(dfd, name.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string t(buf, static_cast<size_t>(n));
  return t.find('/') == std::string::npos ? t : "";
}

// The files of one family that came between two of its files. Rotated files differ only in
// the time stamp (and process) at the end of their names, which sort in creation order, so a
// link that moved on twice while the follower was still reading does not skip a file.
std::vector<std::string> Between(int dfd, const std::string& from, const std::string& to) {
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  size_t dot = from.rfind('.', common == 0 ? 0 : common - 1);
  std::vector<std::string> out;
  if (dot == std::string::npos || from >= to) return out;
  std::string family = from.substr(0, dot + 1);
  int fd = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return out;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.compare(0, family.size(), family) != 0 || n <= from || n >= to) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

platform::Status FollowFile(const std::string& dir, const std::string& name, const FollowOptions& options,
                            const std::function<bool(std::string line)>& onLine,
                            const std::function<bool()>& stopped) {
  Fd dfd(sys::OpenDirectoryHandle(dir.c_str(), false));
  if (dfd.fd < 0) return platform::fail(platform::Sprintf("open %s: %s", dir, ErrnoText(errno)));
  Fd file;
  bool first = true;
  std::string target;  // the file the link named when it was opened ("" without a link)
  auto openCurrent = [&]() {
    target = LinkTarget(dfd.fd, name);
    int fd = sys::OpenBeneath(dfd.fd, target.empty() ? name : target, O_RDONLY);
    if (fd < 0 && !target.empty() && -fd == ENOENT) {  // the link moved on meanwhile
      target = LinkTarget(dfd.fd, name);
      fd = sys::OpenBeneath(dfd.fd, target.empty() ? name : target, O_RDONLY);
    }
    return fd;
  };
  {
    int fd = openCurrent();
    if (fd < 0 && (options.mustExist || -fd != ENOENT)) return std::unexpected(OpenError(dir, name, -fd));
    if (fd >= 0) file.reset(fd);
  }
  // Changes only wake the loop up; the polling below is what is relied on.
  Fd ino(sys::WatchDirectoryAt(dfd.fd, sys::kModified | sys::kCreated | sys::kMovedIn | sys::kRemoved |
                                           sys::kClosedWritten | sys::kAttributes));
  struct stat cur {};
  int64_t offset = 0;
  std::string partial;
  std::vector<char> buf(65536);

  auto openedNow = [&]() {
    ::fstat(file.fd, &cur);
    offset = 0;
    if (first) {
      first = false;
      int64_t start = options.startOffset;
      if (start < 0) start = cur.st_size + start > 0 ? cur.st_size + start : 0;
      if (start > 0) offset = ::lseek(file.fd, start, SEEK_SET);
      if (offset < 0) offset = 0;
    }
  };
  if (file.fd >= 0) openedNow();

  // Reads what is there; false when onLine asked to stop.
  auto drain = [&]() -> bool {
    for (;;) {
      ssize_t n = ::read(file.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      offset += n;
      size_t s = 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') continue;
        partial.append(buf.data() + s, static_cast<size_t>(i) - s);
        s = static_cast<size_t>(i) + 1;
        std::string line;
        line.swap(partial);
        if (!onLine(std::move(line))) return false;
      }
      partial.append(buf.data() + s, static_cast<size_t>(n) - s);
    }
  };

  for (;;) {
    if (stopped()) return platform::ok();
    if (file.fd < 0) {
      int fd = openCurrent();
      if (fd >= 0) {
        file.reset(fd);
        openedNow();
      }
    }
    if (file.fd >= 0) {
      struct stat st {};
      if (::fstat(file.fd, &st) == 0 && st.st_size < offset) {  // truncated: read it again
        ::lseek(file.fd, 0, SEEK_SET);
        offset = 0;
        partial.clear();
      }
      if (!drain()) return platform::ok();
      // Replaced? The writer finishes the old file before the name points elsewhere, so the
      // old file is read to its end once more before moving on.
      bool replaced = false;
      std::string now_target = LinkTarget(dfd.fd, name);
      if (!target.empty()) {
        replaced = !now_target.empty() && now_target != target;
      } else {
        int pfd = sys::OpenBeneath(dfd.fd, name, sys::kHandleOnly);
        struct stat now {};
        replaced = pfd >= 0 && ::fstat(pfd, &now) == 0 && (now.st_ino != cur.st_ino || now.st_dev != cur.st_dev);
        if (pfd >= 0) ::close(pfd);
      }
      if (replaced) {
        auto finish = [&]() -> bool {
          if (!drain()) return false;
          if (!partial.empty()) {
            std::string line;
            line.swap(partial);
            if (!onLine(std::move(line))) return false;
          }
          return true;
        };
        if (!finish()) return platform::ok();
        if (!target.empty()) {
          for (const auto& mid : Between(dfd.fd, target, now_target)) {
            int fd = sys::OpenBeneath(dfd.fd, mid, O_RDONLY);
            if (fd < 0) continue;
            file.reset(fd);
            offset = 0;
            if (!finish()) return platform::ok();
          }
        }
        // On to the file the link named at the check: opening the link again could skip a
        // file when it has moved on once more meanwhile.
        if (!target.empty()) {
          int fd = sys::OpenBeneath(dfd.fd, now_target, O_RDONLY);
          if (fd >= 0) {
            file.reset(fd);
            target = now_target;
            openedNow();
            continue;
          }
        }
        file.reset();
        continue;
      }
    }
    struct pollfd p {};
    p.fd = ino.fd;
    p.events = POLLIN;
    if (ino.fd >= 0) {
      if (::poll(&p, 1, static_cast<int>(options.pollInterval.count())) > 0) {
        sys::ReadDirectoryChanges(ino.fd, [](std::string_view, uint32_t) {});
      }
    } else {
      ::poll(nullptr, 0, static_cast<int>(options.pollInterval.count()));
    }
  }
}

}  // namespace centralLogging
