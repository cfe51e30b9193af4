/*
 * Keeps each identifier's texts as numbered files in a directory of its own and returns the newest
 * on request. Write puts a complete file in place and then queues prune on the work pool; Latest
 * lists the directory afresh on each call, so no text is cached in memory. The mutex guards just
 * the count of unfinished prunes, which Write raises, the task lowers and WaitPruned waits on.
 * Readers, writers and prunes otherwise meet only in the file system. Open must come first, as it
 * sets the base path and the message texts.
 */
#include "tap/keys/versioned_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/credentials.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/workpool/workpool.hpp"
#include "sevlog/sevlog.hpp"

namespace tap::keys {

namespace fs = std::filesystem;

namespace {

// A version file's name: decimal digits only (temporary files of a write in progress are not).
bool isVersion(const std::string& name) {
  // all_of is true for an empty range, hence the separate test for an empty name.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The entries of a directory sorted by name; errno of the failure otherwise.
std::optional<std::vector<std::string>> listDir(const std::string& dir, int& err) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // Saved at once, before another library call can change errno.
    err = errno;
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // The order is textual, which equals numeric order while the names have the same number of
  // digits; Unix times in nanoseconds have had 19 since 2001.
  std::sort(names.begin(), names.end());
  return names;
}

void makeDir(const std::string& dir) {
  // With an error code create_directories does not throw. The code is dropped here, so a failure
  // shows up when a file is opened in the directory.
  std::error_code ec;
  fs::create_directories(dir, ec);
  (void)::chmod(dir.c_str(), 0700);
}

platform::Status writeAll(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    // write may accept fewer bytes than asked: if 60 of 100 go out, the next round starts at
    // offset 60 and asks for 40. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail("write " + path + ": " + std::strerror(errno));
    }
    off += size_t(n);
  }
  return {};
}

}  // namespace

platform::Result<std::shared_ptr<VersionedFiles>> VersionedFiles::Open(const std::string& basePath,
                                                                       const char* openFailed, Texts texts) {
  struct stat st;
  if (::stat(basePath.c_str(), &st) != 0) {
    // Only a missing path is created; another failure, such as denied permission, is returned to
    // the caller.
    if (errno != ENOENT)
      return platform::fail(platform::Sprintf(openFailed, basePath, std::string(std::strerror(errno))));
    makeDir(basePath);
  }
  auto v = std::make_shared<VersionedFiles>();
  v->base_ = basePath;
  v->texts_ = texts;
  return v;
}

platform::Result<std::optional<std::string>> VersionedFiles::Latest(const std::string& id) {
  // Write refuses the same identifiers, so none of them can have a version, and the answer is that
  // nothing is stored.
  if (!auth::IsSinglePathElement(id)) return std::optional<std::string>();
  std::string dir = base_ + "/" + id;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      sevlog::Errorf(texts_.missingDir, id);
      return std::optional<std::string>();
    }
    return platform::fail("stat " + dir + ": " + std::strerror(errno));
  }
  int err = 0;
  auto names = listDir(dir, err);
  if (!names) {
    // Remove can delete the directory between the stat above and this listing; that counts as
    // nothing stored.
    if (err == ENOENT) {
      sevlog::Infof(texts_.vanished, id);
      return std::optional<std::string>();
    }
    return platform::fail("open " + dir + ": " + std::strerror(err));
  }
  // Filtering comes before back() is used, so a directory holding just the temporary file of a
  // first write counts as empty.
  std::erase_if(*names, [](const std::string& n) { return !isVersion(n); });
  if (names->empty()) return std::optional<std::string>();
  std::string path = dir + "/" + names->back();
  std::ifstream f(path, std::ios::binary);
  if (!f) return platform::fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  return std::optional<std::string>(ss.str());
}

platform::Status VersionedFiles::Write(const std::string& id, const std::string& text) {
  // Latest and Remove treat such an identifier as absent, but here success would hide that the
  // text was not stored.
  if (!auth::IsSinglePathElement(id)) return platform::fail("key store: identifier is not a single path element");
  std::string dir = base_ + "/" + id;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) makeDir(dir);
  // Written under a temporary name, then linked to its version name: a reader never sees half
  // a version, and two writes in one nanosecond take consecutive names.
  int64_t version = platform::Time::Now().UnixNano();
  // The thread id keeps the temporary files of two threads apart when they read the same
  // nanosecond.
  std::string tmp = dir + "/.tmp-" + std::to_string(version) + "-" + std::to_string(::gettid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return platform::fail("open " + tmp + ": " + std::strerror(errno));
  (void)::fchmod(fd, 0600);
  auto wrote = writeAll(fd, text, tmp);
  ::close(fd);
  if (!wrote) {
    ::unlink(tmp.c_str());
    return wrote;
  }
  platform::Status linked;
  // link fails with EEXIST instead of replacing a file, so a taken name moves the writer on: of
  // two writers at ...500, one gets ...500 and the other ...501. The loop gives up after about a
  // thousand taken names.
  for (int attempt = 0;; ++attempt, ++version) {
    std::string path = dir + "/" + std::to_string(version);
    if (::link(tmp.c_str(), path.c_str()) == 0) break;
    if (errno != EEXIST || attempt > 1000) {
      linked = platform::fail("link " + path + ": " + std::strerror(errno));
      break;
    }
  }
  ::unlink(tmp.c_str());
  if (!linked) return linked;
  {
    // Counted before the task is submitted; a fast task could otherwise lower the count before it
    // was raised.
    std::lock_guard lk(mu_);
    ++pending_;
  }
  // The store outlives its tasks: owners wait for them (WaitPruned) or live for the process.
  platform::workpool::Submit([this, id] {
    // The file work runs without the lock, so it does not hold up a Write or WaitPruned. The task
    // that brings the count to zero wakes the waiters.
    prune(id);
    std::lock_guard lk(mu_);
    if (--pending_ == 0) idle_.notify_all();
  });
  return {};
}

void VersionedFiles::prune(const std::string& id) {
  std::string dir = base_ + "/" + id;
  struct stat st;
  // The directory may have been removed since the write, which leaves nothing to prune.
  if (::stat(dir.c_str(), &st) != 0) return;
  int err = 0;
  auto names = listDir(dir, err);
  if (!names) {
    sevlog::Error(std::string(std::strerror(err)));
    return;
  }
  std::erase_if(*names, [](const std::string& n) { return !isVersion(n); });
  // Written as i + 2 < size because size() - 2 would wrap around for zero or one name. Of five
  // names, indexes 0, 1 and 2 are removed. ENOENT means something else, such as another prune,
  // removed the file first.
  for (size_t i = 0; i + 2 < names->size(); ++i)
    if (::unlink((dir + "/" + (*names)[i]).c_str()) != 0 && errno != ENOENT) sevlog::Warningf(texts_.pruneFailed, id);
}

platform::Status VersionedFiles::Remove(const std::string& id) {
  if (!auth::IsSinglePathElement(id)) return {};
  std::error_code ec;
  fs::remove_all(base_ + "/" + id, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return platform::fail(ec.message());
  return {};
}

platform::Result<std::vector<std::string>> VersionedFiles::List() {
  int err = 0;
  auto names = listDir(base_, err);
  if (!names) return platform::fail("open " + base_ + ": " + std::strerror(err));
  return *names;
}

void VersionedFiles::WaitPruned() {
  std::unique_lock lk(mu_);
  // The condition makes the call return at once when nothing is pending and guards against
  // spurious wake-ups.
  idle_.wait(lk, [this] { return pending_ == 0; });
}

}  // namespace tap::keys
