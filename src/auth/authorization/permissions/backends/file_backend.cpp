/*
 * Stores each group as a directory under basePath holding one JSON file per version, named by its
 * stamp. Set writes a new file and queues a prune; Get reads the file whose name sorts last, and
 * List calls Get for each entry of basePath. Files are written under a .tmp name and then renamed,
 * and listDir skips that ending, so a reader does not pick up a half-written version. Watch starts
 * a thread per call that turns directory changes into channel events, and the destructor joins
 * those threads.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/authorization/permissions/backends/backends.hpp"
#include "auth/credentials.hpp"
#include "platform/json/json.hpp"
#include "platform/sys/sys.hpp"
#include "sevlog/sevlog.hpp"

namespace auth::authorization::permissions::backends {

namespace fs = std::filesystem;

namespace {

// Entry names of a directory in name order (temporary files of unfinished writes left out).
platform::Result<std::vector<std::string>> listDir(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> out;
  // Passing ec to both the constructor and increment reports failures through it instead of
  // throwing; the loop then ends and the check below returns the error.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.ends_with(".tmp")) continue;
    out.push_back(std::move(n));
  }
  if (ec) return platform::fail("open " + dir + ": " + ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

namespace sys = platform::sys;

// Several changes join with a bar: kCreated with kAttributes gives CREATE|CHMOD. Bits without a
// name here give an empty text, which Watch drops.
std::string opText(uint32_t changes) {
  std::string out;
  auto add = [&](const char* s) { out += out.empty() ? s : std::string("|") + s; };
  if (changes & (sys::kCreated | sys::kMovedIn)) add("CREATE");
  if (changes & (sys::kModified | sys::kClosedWritten)) add("WRITE");
  if (changes & (sys::kRemoved | sys::kSelfRemoved)) add("REMOVE");
  if (changes & (sys::kMovedOut | sys::kSelfMoved)) add("RENAME");
  if (changes & sys::kAttributes) add("CHMOD");
  return out;
}

}  // namespace

FileBackend::~FileBackend() {
  pool_.Stop();
  stop_ = true;
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(watchMu_);
    for (auto& c : channels_) c->Close();
    // Taken out under the lock and joined after its release; the threads use this, so the joins
    // must finish before the object goes.
    ts.swap(watchers_);
  }
  for (auto& t : ts) t.join();
}

platform::Result<std::vector<Group>> FileBackend::List() {
  std::error_code ec;
  // No directory yet means no groups, not an error.
  if (!fs::exists(basePath, ec)) return std::vector<Group>{};
  auto names = listDir(basePath);
  if (!names) {
    sevlog::Error(names.error().text());
    return platform::fail(names.error());
  }
  std::vector<Group> out;
  for (auto& n : *names) {
    sevlog::Info("name: ", n);
    auto g = Get(n);
    if (!g) return platform::fail(g.error());
    if (*g) out.push_back(std::move(**g));
  }
  return out;
}

platform::Result<std::optional<Group>> FileBackend::Get(const std::string& name) {
  if (!auth::IsSinglePathElement(name)) return std::optional<Group>();
  std::string dir = basePath + "/" + name;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      sevlog::Info("groupDir: ", dir);
      return std::optional<Group>();
    }
    return platform::fail("stat " + dir + ": " + std::strerror(errno));
  }
  auto files = listDir(dir);
  if (!files) {
    sevlog::Error(files.error().text());
    return platform::fail(files.error());
  }
  if (files->empty()) return std::optional<Group>();
  std::string path = dir + "/" + files->back();
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    sevlog::Error("open ", path, ": ", std::string(std::strerror(errno)));
    return std::optional<Group>();
  }
  std::stringstream ss;
  ss << f.rdbuf();
  Group g;
  // Text that does not parse reads as no group, as does a file that cannot be opened.
  if (!platform::json::Unmarshal(ss.str(), g)) return std::optional<Group>();
  return std::optional<Group>(std::move(g));
}

platform::Status FileBackend::Set(const Group& group) {
  if (!auth::IsSinglePathElement(group.Name)) return platform::fail(backend::InvalidGroupName(group.Name));
  // Encoded before anything touches the disk, so a failure here leaves no empty directory behind.
  auto text = platform::json::Marshal(group);
  if (!text) return platform::fail(text.error());
  std::string dir = basePath + "/" + group.Name;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    (void)::chmod(basePath.c_str(), 0700);
    (void)::chmod(dir.c_str(), 0700);
  }
  if (auto st = WriteFileAtomic(dir + "/" + std::to_string(NextVersionStamp()), *text); !st) return st;
  pool_.Submit([this, dir] { prune(dir); });
  return {};
}

void FileBackend::prune(const std::string& dir) {
  auto files = listDir(dir);
  if (!files || files->size() <= kMaxGroupVersions) return;
  for (size_t i = 0; i + kMaxGroupVersions < files->size(); ++i) {
    std::string path = dir + "/" + (*files)[i];
    // A failed unlink is logged and the loop goes on, where DBBackend's prune stops at its first
    // failure.
    if (::unlink(path.c_str()) != 0)
      sevlog::Errorf("Silently ignoring error while deleting oldest group %s: %s", path, std::string(std::strerror(errno)));
  }
}

platform::Status FileBackend::Delete(const std::string& name) {
  if (!auth::IsSinglePathElement(name)) return platform::fail(backend::InvalidGroupName(name));
  std::error_code ec;
  // Needs the name check above: an empty name or .. would point this at basePath or its parent. A
  // group that does not exist counts as deleted.
  fs::remove_all(basePath + "/" + name, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return platform::fail(ec.message());
  return {};
}

std::shared_ptr<platform::Channel<cent_common::DBEvent>> FileBackend::Watch() {
  std::error_code ec;
  if (!fs::exists(basePath, ec)) {
    fs::create_directories(basePath, ec);
    (void)::chmod(basePath.c_str(), 0700);
  }
  int fd = sys::WatchDirectory(basePath.c_str(), sys::kCreated | sys::kRemoved | sys::kModified | sys::kMovedOut |
                                                    sys::kMovedIn | sys::kAttributes | sys::kSelfRemoved |
                                                    sys::kSelfMoved);
  // GroupController takes null as having no change stream and runs without a listener.
  if (fd < 0) {
    sevlog::Error("watch ", basePath, ": ", std::string(std::strerror(errno)));
    return nullptr;
  }
  auto ch = std::make_shared<platform::Channel<cent_common::DBEvent>>(64);
  std::lock_guard lk(watchMu_);
  channels_.push_back(ch);
  watchers_.emplace_back([this, fd, ch] {
    while (!stop_ && !ch->Closed()) {
      pollfd p{fd, POLLIN, 0};
      // The 200 ms limit lets the loop look at stop_ and the channel again even when nothing
      // changes; an interrupted wait also just retries.
      if (::poll(&p, 1, 200) <= 0) continue;
      bool closed = false;
      sys::ReadDirectoryChanges(fd, [&](std::string_view name, uint32_t changes) {
        std::string op = opText(changes);
        if (op.empty() || closed) return;
        std::string path = basePath + (name.empty() ? std::string() : "/" + std::string(name));
        // A refused event is tried again with Send unless the channel is closed; in that case the
        // closed flag makes the rest of this batch return early.
        if (!ch->TrySend(cent_common::DBEvent{op, path, platform::Any(op)})) {
          if (ch->Closed()) {
            closed = true;
            return;
          }
          (void)ch->Send(cent_common::DBEvent{op, path, platform::Any(op)});
        }
      });
    }
    ::close(fd);
    ch->Close();
  });
  return ch;
}

}  // namespace auth::authorization::permissions::backends
