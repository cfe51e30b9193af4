#include "centralLogging/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace centralLogging {

namespace {
// Kernels without openat2: resolve the name and check that the result stays below the root.
// Racy against a concurrent swap of a link, which openat2 is not, but never follows a name
// that resolves outside at the time of the check.
int OpenBeneathFallback(int dirfd, const std::string& name, int flags, unsigned mode) {
  char root[PATH_MAX], full[PATH_MAX];
  std::string self = "/proc/self/fd/" + std::to_string(dirfd);
  ssize_t n = ::readlink(self.c_str(), root, sizeof root - 1);
  if (n < 0) return -errno;
  root[n] = 0;
  std::string path = std::string(root) + "/" + name;
  if (!::realpath(path.c_str(), full)) {
    if (errno != ENOENT || !(flags & O_CREAT)) return -errno;
    std::string dir = path.substr(0, path.rfind('/'));
    if (!::realpath(dir.c_str(), full)) return -errno;
  }
  std::string r(root), f(full);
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
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, n.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS) return OpenBeneathFallback(dirfd, n, flags, mode);
    return -errno;
  }
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(c);
      continue;
    }
    parts.push_back(c);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string CleanRelative(std::string_view name) {
  std::string c = CleanPath("/" + std::string(name));
  if (c == "/") return "";
  return c.substr(1);
}

std::string ErrnoText(int e) {
  char buf[256];
  const char* s = ::strerror_r(e, buf, sizeof buf);
  std::string t(s);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

}  // namespace centralLogging
