// A service's log files as a gzip-compressed tar archive, written straight to the caller.
#include <archive.h>
#include <archive_entry.h>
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

namespace registry::backend::disklogserver {

using centralLogging::ErrnoText;

namespace {

struct Sink {
  fl::ByteWriter* dst;
  std::optional<platform::Error> err;
};

la_ssize_t WriteCb(struct archive*, void* data, const void* buf, size_t n) {
  auto* s = static_cast<Sink*>(data);
  auto r = s->dst->Write(std::string_view(static_cast<const char*>(buf), n));
  if (!r) {
    if (!s->err) s->err = r.error();
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

struct Archive {
  struct archive* a = archive_write_new();
  ~Archive() { archive_write_free(a); }
};

// Writes every regular file below dirfd (relative names under prefix), entries of each
// directory in name order; links and other entries are left out.
platform::Status AddTree(struct archive* a, Sink& sink, int dirfd, const std::string& prefix,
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
      result = AddTree(a, sink, sub, rel, path);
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
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, rel.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, st.st_mode & 07777);
    archive_entry_set_uid(entry, st.st_uid);
    archive_entry_set_gid(entry, st.st_gid);
    archive_entry_set_size(entry, st.st_size);
    archive_entry_set_mtime(entry, st.st_mtim.tv_sec, 0);
    int rc = archive_write_header(a, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) {
      ::close(f);
      result = sink.err ? platform::Status(std::unexpected(*sink.err))
                        : platform::fail(platform::Sprintf("archive/tar: %s", archive_error_string(a)));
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
      if (archive_write_data(a, buf.data(), static_cast<size_t>(r)) < 0) {
        result = sink.err ? platform::Status(std::unexpected(*sink.err))
                          : platform::fail(platform::Sprintf("archive/tar: %s", archive_error_string(a)));
        break;
      }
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
  if (platform::paths::ContainsDotDot(service)) return platform::fail("contains too many dots");
  std::string dir = logDir + "/" + service;
  if (!centralLogging::ValidServiceName(service))
    return platform::fail(platform::Sprintf("Unable to tar files - stat %s: invalid service name", dir));
  int dfd = platform::sys::OpenDirectoryHandle(dir.c_str(), true);
  if (dfd < 0) return platform::fail(platform::Sprintf("Unable to tar files - stat %s: %s", dir, ErrnoText(errno)));
  Sink sink{&destination, std::nullopt};
  Archive ar;
  archive_write_add_filter_gzip(ar.a);
  archive_write_set_format_pax_restricted(ar.a);
  archive_write_set_bytes_in_last_block(ar.a, 1);
  if (archive_write_open(ar.a, &sink, nullptr, WriteCb, nullptr) != ARCHIVE_OK) {
    ::close(dfd);
    return platform::fail(platform::Sprintf("archive: %s", archive_error_string(ar.a)));
  }
  auto st = AddTree(ar.a, sink, dfd, "", dir);
  ::close(dfd);
  // The tar end and the gzip trailer are written in every case.
  int rc = archive_write_close(ar.a);
  if (st && rc != ARCHIVE_OK) {
    if (sink.err) return std::unexpected(*sink.err);
    return platform::fail(platform::Sprintf("archive: %s", archive_error_string(ar.a)));
  }
  return st;
}

}  // namespace registry::backend::disklogserver
