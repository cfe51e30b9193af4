/*
 * Reads and writes the store's files on the local disk through open directory handles. A caller
 * names a directory as a list of path elements; OpenDir turns the list into an open Dir, and the
 * file operations then act on a plain name inside it. Writes go through a TempFile, so new content
 * appears under its final name when Close succeeds, and SweepTemporaries clears what a crash left
 * behind. The flag cells hold the configured paths, of which GetDiskProvider reads the base path
 * once, when it builds the shared provider. Disk space comes from df, with statvfs as the
 * fallback.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/errors/try.hpp"
#include "platform/strconv/strconv.hpp"
#include "platform/sys/sys.hpp"
#include "registry/backend/disk/disk.hpp"
#include "sevlog/sevlog.hpp"

extern char** environ;

namespace registry::disk {

platform::flag::Cell<std::string> basePath{std::string(".")};
platform::flag::Cell<std::string> vmDirPath{std::string("vm_dir")};
platform::flag::Cell<std::string> imageDirPath{std::string("images_dir")};
platform::flag::Cell<std::string> stateFileDirPath{std::string("state_file_dir")};

// A null set registers the flags on the set that CommandLine() returns. The defaults repeat the
// cells' initial values, so both places have to change together.
void RegisterFlags(platform::flag::FlagSet* set) {
  auto& s = set ? *set : platform::flag::CommandLine();
  s.StringVar(&basePath, "base-path", ".", "select the base path for registry's data");
  s.StringVar(&vmDirPath, "vm-dir-path", "vm_dir", "select the path to put vm directory (relative to base)");
  s.StringVar(&imageDirPath, "image-dir-path", "images_dir", "select the path to put images directory (relative to base)");
  s.StringVar(&stateFileDirPath, "state-file-dir-path", "state_file_dir",
              "select the path to put the state files directory (relative to base)");
}

Status CheckDirOptions(std::string_view vmDir, std::string_view imageDir, std::string_view stateFileDir) {
  struct Opt {
    const char* name;
    std::string_view value;
  };
  for (auto [name, value] : {Opt{"vm-dir-path", vmDir}, Opt{"image-dir-path", imageDir},
                             Opt{"state-file-dir-path", stateFileDir}}) {
    if (auto st = storage::CheckName(name, value); !st) return st;
  }
  // Equal names would put two kinds of data into one directory, where a deletion or rename in one
  // store could hit an entry of the other.
  if (vmDir == imageDir || vmDir == stateFileDir || imageDir == stateFileDir)
    return platform::fail(storage::kInvalidNameError, "vm-dir-path, image-dir-path and state-file-dir-path must differ");
  return platform::ok();
}

// Go's strconv.ParseInt(s, 10, 64), the value in *out.
bool ParseInt(std::string_view s, int64_t* out) {
  auto r = platform::strconv::ParseInt(s, 10, 64);
  // On failure *out keeps its old value.
  if (r) *out = *r;
  return r.has_value();
}

// Numbers come first in numeric order, then the other names in text order: "9", "10", "2.upload".
// Equal values fall back to the text, so "01" sorts before "1" and two different names are never
// treated as equal. VM::DeleteVersion relies on this order to turn a version number into a
// position.
bool ByIntValue::operator()(const std::string& a, const std::string& b) const {
  int64_t x = 0, y = 0;
  bool xa = ParseInt(a, &x), yb = ParseInt(b, &y);
  if (xa && yb) return x < y || (x == y && a < b);
  if (xa != yb) return xa;
  return a < b;
}

// Skips df's header line and reads the second line, which must itself end in a newline. The
// outputs are written only after both numbers parse, so a false return leaves them as they were.
bool ParseDfOutput(std::string_view out, int64_t* total, int64_t* free) {
  size_t nl = out.find('\n');
  if (nl == std::string_view::npos) return false;
  std::string_view line = out.substr(nl + 1);
  size_t nl2 = line.find('\n');
  if (nl2 == std::string_view::npos) return false;  // fewer than two lines
  line = line.substr(0, nl2);
  // A field is a run of non-blanks followed by a blank: the last field (the mount point)
  // never counts.
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i && j < line.size()) fields.push_back(line.substr(i, j - i));
    i = j;
  }
  // For "/dev/sda1 1000 400 600 40% /" the five fields end at "40%", giving total 1000 * 1024 =
  // 1024000 and free 600 * 1024 = 614400. A blank inside the device name or mount point changes
  // the count, and the output is then refused.
  if (fields.size() != 5) return false;
  int64_t t = 0, f = 0;
  if (!ParseInt(fields[1], &t) || !ParseInt(fields[3], &f)) return false;
  *total = t * 1024;
  *free = f * 1024;
  return true;
}

namespace {
// Runs df with the path as its only argument (no shell) and returns its standard output.
bool RunDf(const std::string& path, std::string* out) {
  int fds[2];
  if (platform::sys::Pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string arg = path.empty() ? "." : path;
  // "--" keeps a base path that begins with "-" from being read as an option.
  const char* argv[] = {"df", "--", arg.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "df", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  char buf[4096];
  // End of file arrives once the child is done, because the parent has closed its own write end
  // above; with that end open this read would block forever.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // Past 1 MiB the output is still read but dropped, so that df does not block on a full pipe
      // and can exit.
      if (out->size() < (1 << 20)) out->append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  // Waiting also reaps the child; a wait interrupted by a signal is started again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

storage::VMBackend::DiskSpace GetDiskInfo(const std::string& path) {
  storage::VMBackend::DiskSpace d;
  std::string out;
  // A df that is missing, fails or prints something unexpected leads to statvfs. When that fails
  // too, the caller gets a default DiskSpace and no error.
  if (RunDf(path, &out) && ParseDfOutput(out, &d.total, &d.free)) return d;
  struct statvfs st;
  if (::statvfs(path.empty() ? "." : path.c_str(), &st) == 0) {
    // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes give 4096000. Widening
    // before the multiplication keeps the product in 64 bits.
    d.total = int64_t(st.f_blocks) * int64_t(st.f_frsize);
    d.free = int64_t(st.f_bfree) * int64_t(st.f_frsize);
    return d;
  }
  return {};
}

// Builds text for log lines; files are opened through OpenDir instead. With base "/b" the elements
// "vm_dir" and "x" give "/b/vm_dir/x", and an empty base counts as ".".
std::string DiskProvider::Join(Path elems) const {
  std::string p = BasePath.empty() ? "." : BasePath;
  for (auto e : elems) {
    p += "/";
    p += e;
  }
  return p;
}

// The first element is joined to the base and opened as a root, so it may be a link to another
// disk; later elements go through Sub, which refuses links. With create, levels made before a
// failure stay in place.
Result<Dir> DiskProvider::OpenDir(Path elems, bool create) const {
  auto it = elems.begin();
  if (it == elems.end()) return OpenRoot(BasePath, create);
  std::string root = (BasePath.empty() ? std::string(".") : BasePath) + "/" + std::string(*it);
  auto dir = OpenRoot(root, create);
  if (!dir) return dir;
  for (++it; it != elems.end(); ++it) {
    auto sub = dir->Sub(*it, create);
    if (!sub) return sub;
    dir = std::move(sub);
  }
  return dir;
}

// The opened handle is dropped at once. A directory that already exists counts as success.
Status DiskProvider::CreateDir(Path elems) const {
  KOVA_TRY(OpenDir(elems, true));
  return platform::ok();
}

Result<std::vector<std::string>> DiskProvider::ListDir(Path dir, bool onlyDirs) const {
  sevlog::V(7).Info("Listing dir ", Join(dir));
  auto d = OpenDir(dir);
  if (!d) return std::unexpected(d.error());
  auto entries = d->Read();
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (onlyDirs && !e.is_dir) continue;
    // The leading-dot test hides temporary names and the ".progress" file of an upload; the size
    // files are bookkeeping and not content.
    if (e.name.starts_with(".") || e.name == SizeFileName || e.name.starts_with(TmpSizeFilePrefix)) continue;
    names.push_back(std::move(e.name));
  }
  // Read gives no order. This one is by text, so "10" comes before "2", and VM::VersionDirs sorts
  // again by value.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
// Owns the TempFile, so dropping the writer without a successful Close discards the temporary file
// and leaves the final name untouched.
class FileWrapper : public storage::WriteCloser {
 public:
  explicit FileWrapper(std::unique_ptr<TempFile> f) : f_(std::move(f)) {}
  Result<size_t> Write(std::string_view data) override { return f_->Write(data); }
  Status Close() override { return f_->Close(); }

 private:
  std::unique_ptr<TempFile> f_;
};

class ReadWrapper : public storage::ReadCloserSize {
 public:
  ReadWrapper(int fd, std::string path) : f_(fd, std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override { return f_.Read(buf, n); }
  Status Close() override { return f_.Close(); }
  // The enum goes through as a plain integer, so Whence must be numbered the way ReadFile::Seek
  // expects.
  Result<int64_t> Seek(int64_t offset, Whence whence) override { return f_.Seek(offset, int(whence)); }
  bool SeekSupported() const override { return true; }
  Result<int64_t> Size() override { return f_.Size(); }
  int NativeHandle() const override { return f_.fd(); }

 private:
  ReadFile f_;
};
}  // namespace

// Lets the upload code in vm.cpp build the same writer, since the wrapper class is local to this
// file.
std::unique_ptr<storage::WriteCloser> MakeWriter(std::unique_ptr<TempFile> f) {
  return std::make_unique<FileWrapper>(std::move(f));
}

std::unique_ptr<storage::ReadCloserSize> MakeReader(int fd, std::string path) {
  return std::make_unique<ReadWrapper>(fd, std::move(path));
}

// Does not create a missing directory but returns the not-exist error, which
// ImageBackend::OpenFileForWriting uses as its cue to create it and try again.
Result<std::unique_ptr<storage::WriteCloser>> DiskProvider::OpenFile(Path dir, std::string_view name) const {
  auto d = OpenDir(dir);
  if (!d) return std::unexpected(d.error());
  // A directory of that name could never be replaced by the finished file.
  auto st = d->StatEntry(name);
  if (!st) return std::unexpected(st.error());
  if (st->is_dir) return std::unexpected(PathError("open", d->Child(name), EISDIR));
  // The directory handle moves into the TempFile, which needs it later for the rename in Close.
  auto f = TempFile::Create(std::move(*d), std::string(name));
  if (!f) return std::unexpected(f.error());
  return MakeWriter(std::move(*f));
}

Result<std::unique_ptr<storage::ReadCloserSize>> DiskProvider::OpenReader(Path dir, std::string_view name) const {
  auto d = OpenDir(dir);
  if (!d) return std::unexpected(d.error());
  auto fd = d->OpenRead(name);
  if (!fd) return std::unexpected(fd.error());
  return MakeReader(*fd, d->Child(name));
}

Result<int64_t> DiskProvider::FileSize(Path dir, std::string_view name) const {
  auto d = OpenDir(dir);
  if (!d) return std::unexpected(d.error());
  auto st = d->StatEntry(name);
  if (!st) return std::unexpected(st.error());
  // StatEntry reports a missing entry without an error, so it is turned into ENOENT here, together
  // with links and directories.
  if (!st->is_regular) return std::unexpected(PathError("stat", d->Child(name), ENOENT));
  return st->size;
}

Status DiskProvider::DeleteFile(Path dir, std::string_view name) const {
  auto d = OpenDir(dir);
  if (!d) return std::unexpected(d.error());
  return d->Unlink(name);
}

// A missing parent means there is nothing to delete, so repeating a deletion succeeds.
Status DiskProvider::DeleteDir(Path dir, std::string_view name) const {
  auto d = OpenDir(dir);
  if (!d) {
    if (IsNotExist(d.error())) return platform::ok();
    return std::unexpected(d.error());
  }
  return d->RemoveAllAtomically(name);
}

// Errors also come back as false, so false does not prove that the name is free; a directory or a
// link gives false as well.
bool DiskProvider::PathExists(Path dir, std::string_view name) const {
  std::string shown = Join(dir) + "/" + std::string(name);
  sevlog::V(5).Info("checking if ", shown, " exists");
  auto d = OpenDir(dir);
  if (!d) return false;
  auto st = d->StatEntry(name);
  return st && st->is_regular;
}

Status DiskProvider::Rename(Path dir, std::string_view name, std::string_view newName) const {
  auto d = OpenDir(dir);
  if (!d) return std::unexpected(d.error());
  return d->Rename(name, newName);
}

Status DiskProvider::Touch(Path dir, std::string_view name) const {
  auto d = OpenDir(dir);
  if (!d) return std::unexpected(d.error());
  return d->Touch(name);
}

Result<std::string> DiskProvider::ReadWhole(Path dir, std::string_view name) const {
  auto d = OpenDir(dir);
  if (!d) return std::unexpected(d.error());
  auto fd = d->OpenRead(name);
  if (!fd) return std::unexpected(fd.error());
  ReadFile f(*fd, d->Child(name));
  return f.ReadAll();
}

Status DiskProvider::WriteWhole(Path dir, std::string_view name, std::string_view content) const {
  auto w = OpenFile(dir, name);
  if (!w) return std::unexpected(w.error());
  // A failed write returns before Close, and destroying the writer removes the temporary file, so
  // the old content stays.
  KOVA_TRY((*w)->Write(content));
  return (*w)->Close();
}

// The text must be a bare decimal number, as WriteSize stores it; even a trailing newline makes
// the parse fail.
Result<int64_t> DiskProvider::ReadSize(Path dir) const {
  auto text = ReadWhole(dir, SizeFileName);
  if (!text) return std::unexpected(text.error());
  return platform::strconv::ParseInt(*text, 10, 64);
}

Status DiskProvider::WriteSize(Path dir, int64_t size) const {
  return WriteWhole(dir, SizeFileName, std::to_string(size));
}

// Sweeps the content directories, the template directory, each template and each version. It goes
// by the name prefix alone and cannot tell a leftover from a file being written, so it must finish
// before writers start. Failures are logged or skipped.
void DiskProvider::SweepTemporaries(std::string_view vmDir, std::initializer_list<std::string_view> contentDirs) const {
  auto sweep = [&](const Dir& d) {
    auto entries = d.Read();
    if (!entries) return;
    for (const auto& e : *entries) {
      if (!e.name.starts_with(kTmpPrefix)) continue;
      // Plain RemoveAll is enough here: if it is interrupted, the rest still carries the temporary
      // prefix and the next sweep finds it.
      if (auto st = d.RemoveAll(e.name); !st) {
        sevlog::Warning("Could not remove leftover ", d.Child(e.name), ": ", st.error().text());
      } else {
        sevlog::Info("Removed leftover ", d.Child(e.name));
      }
    }
  };
  for (auto c : contentDirs) {
    if (auto d = OpenDir({c})) sweep(*d);
  }
  auto vms = OpenDir({vmDir});
  if (!vms) return;
  sweep(*vms);
  auto ids = vms->Read();
  if (!ids) return;
  for (const auto& id : *ids) {
    if (!id.is_dir || id.name.starts_with(".")) continue;
    auto vd = vms->Sub(id.name);
    if (!vd) continue;
    sweep(*vd);
    auto versions = vd->Read();
    if (!versions) continue;
    for (const auto& v : *versions) {
      if (!v.is_dir || v.name.starts_with(".")) continue;
      if (auto d = vd->Sub(v.name)) sweep(*d);
    }
  }
}

// The flags must be parsed before the first call, because later changes to basePath do not reach
// the provider already built. call_once lets concurrent first callers share one instance.
std::shared_ptr<DiskProvider> GetDiskProvider() {
  static std::once_flag once;
  static std::shared_ptr<DiskProvider> provider;
  std::call_once(once, [] {
    provider = std::make_shared<DiskProvider>(basePath.Get());
    sevlog::Info("Initializing disk provider. basePath: ", provider->BasePath);
  });
  return provider;
}

}  // namespace registry::disk
