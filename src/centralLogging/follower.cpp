#include "centralLogging/follower.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "centralLogging/beneath.hpp"
#include "platform/gofmt/gofmt.hpp"

namespace centralLogging {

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

}  // namespace

platform::Status FollowFile(const std::string& dir, const std::string& name, const FollowOptions& options,
                            const std::function<bool(std::string line)>& onLine,
                            const std::function<bool()>& stopped) {
  Fd dfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dfd.fd < 0) return platform::fail(platform::Sprintf("open %s: %s", dir, ErrnoText(errno)));
  Fd file;
  bool first = true;
  {
    int fd = OpenBeneath(dfd.fd, name, O_RDONLY);
    if (fd < 0 && (options.mustExist || -fd != ENOENT)) return std::unexpected(OpenError(dir, name, -fd));
    if (fd >= 0) file.reset(fd);
  }
  Fd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (ino.fd >= 0) {
    std::string p = "/proc/self/fd/" + std::to_string(dfd.fd);
    if (::inotify_add_watch(ino.fd, p.c_str(),
                            IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB) < 0)
      ino.reset();
  }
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
      int fd = OpenBeneath(dfd.fd, name, O_RDONLY);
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
      int pfd = OpenBeneath(dfd.fd, name, O_PATH);
      struct stat now {};
      bool replaced = pfd >= 0 && ::fstat(pfd, &now) == 0 && (now.st_ino != cur.st_ino || now.st_dev != cur.st_dev);
      if (pfd >= 0) ::close(pfd);
      if (replaced) {
        if (!drain()) return platform::ok();
        if (!partial.empty()) {
          std::string line;
          line.swap(partial);
          if (!onLine(std::move(line))) return platform::ok();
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
        char evbuf[4096];
        while (::read(ino.fd, evbuf, sizeof evbuf) > 0) {
        }
      }
    } else {
      ::poll(nullptr, 0, static_cast<int>(options.pollInterval.count()));
    }
  }
}

}  // namespace centralLogging
