// A service's log files as a gzip-compressed tar archive, written straight to the caller.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "centralLogging/beneath.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/paths/paths.hpp"
#include "platform/sys/sys.hpp"
#include "registry/backend/disklogserver/backend.hpp"
#include "registry/backend/logarchive/tar_gz.hpp"

namespace registry::backend::disklogserver {

using centralLogging::ErrnoText;

namespace {

// Writes every regular file below dirfd (relative names under prefix), entries of each
// directory in name order; links and other entries are left out.
platform::Status AddTree(logarchive::TarGzWriter& ar, int dirfd, const std::string& prefix,
                         const std::string& shown) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return platform::fail(platform::Sprintf("open %s: %s", shown, ErrnoText(errno)));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return platform::fail(platform::Sprintf("open %s: %s", shown, ErrnoText(errno)));
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  platform::Status result = platform::ok();
  for (const auto& n : names) {
    std::string rel = prefix.empty() ? n : prefix + "/" + n;
    std::string path = shown + "/" + n;
    struct stat st {};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = platform::fail(platform::Sprintf("lstat %s: %s", path, ErrnoText(errno)));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = platform::sys::OpenDirectoryHandleAt(::dirfd(d), n.c_str(), true);
      if (sub < 0) {
        result = platform::fail(platform::Sprintf("open %s: %s", path, ErrnoText(errno)));
        break;
      }
      result = AddTree(ar, sub, rel, path);
      ::close(sub);
      if (!result) break;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    int f = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) {
      result = platform::fail(platform::Sprintf("open %s: %s", path, ErrnoText(errno)));
      break;
    }
    // The header is made from the open file's status, and exactly that many bytes follow it:
    // a file that grows meanwhile is cut at that size, one that shrinks fails the archive.
    ::fstat(f, &st);
    result = ar.WriteHeader({.Name = rel,
                             .Perm = uint32_t(st.st_mode & 07777),
                             .Uid = st.st_uid,
                             .Gid = st.st_gid,
                             .Size = st.st_size,
                             .MTime = st.st_mtim.tv_sec});
    if (!result) {
      ::close(f);
      break;
    }
    std::vector<char> buf(1 << 16);
    int64_t left = st.st_size;
    while (left > 0) {
      ssize_t r = ::read(f, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        result = platform::fail(r < 0 ? platform::Sprintf("read %s: %s", path, ErrnoText(errno))
                                      : platform::Sprintf("archive/tar: %s shrank while being archived", path));
        break;
      }
      result = ar.WriteData(buf.data(), static_cast<size_t>(r));
      if (!result) break;
      left -= r;
    }
    ::close(f);
    if (!result) break;
  }
  ::closedir(d);
  return result;
}

}  // namespace

platform::Status Backend::Compress(const std::string& service, fl::ByteWriter& destination) {
  std::string dir = logDir + "/" + service;
  if (auto st = centralLogging::CheckServiceName(service, "Unable to tar files - stat %s: invalid service name", dir);
      !st)
    return st;
  int dfd = platform::sys::OpenDirectoryHandle(dir.c_str(), true);
  if (dfd < 0) return platform::fail(platform::Sprintf("Unable to tar files - stat %s: %s", dir, ErrnoText(errno)));
  logarchive::TarGzWriter ar(destination);
  if (auto st = ar.Open(); !st) {
    ::close(dfd);
    return st;
  }
  auto st = AddTree(ar, dfd, "", dir);
  ::close(dfd);
  // The tar end and the gzip trailer are written in every case.
  auto closed = ar.Close("archive: ");
  if (st && !closed) return closed;
  return st;
}

}  // namespace registry::backend::disklogserver
