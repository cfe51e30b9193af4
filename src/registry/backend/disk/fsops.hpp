// File operations confined beneath a directory: every path is a root (which may be a link,
// such as a store kept on another disk) followed by plain names, and no name below the root is
// followed when it is a symbolic link. Whatever is planted in a store, an open, a listing, a
// rename or a removal never leaves it.
//
// Errors carry Go's path-error text ("open /b/vm_dir/x: no such file or directory") with the
// kind kPathError and the errno as detail, so callers can tell a missing file apart.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"

namespace registry::disk {

using platform::Error;
using platform::Result;
using platform::Status;

KOVA_ERROR_KIND(kPathError, "PathError");

// "op path: reason" with the errno kept for IsNotExist.
Error PathError(std::string_view op, std::string_view path, int err);
// The errno behind a path error, 0 for other errors.
int ErrnoOf(const Error& e);
// A path error saying the file does not exist.
bool IsNotExist(const Error& e);

// The prefix of every temporary name the store makes: hidden, so listings skip it, and
// removed by the start-up sweep.
inline constexpr std::string_view kTmpPrefix = ".tmp.";
// A fresh temporary name (the prefix and 16 random hexadecimal digits).
std::string TempName();

// A directory open for operations on its entries. Movable, closes on destruction.
class Dir {
 public:
  Dir() = default;
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Dir(Dir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  int fd() const { return fd_; }
  // Hands the descriptor over; the object is then closed.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // A second handle on the same directory.
  Result<Dir> Dup() const;
  // Whether the entry `name` is this very directory (same device and inode).
  bool IsEntrySelf(const Dir& parent, std::string_view name) const;
  // The directory's path (for error texts).
  const std::string& path() const { return path_; }
  std::string Child(std::string_view name) const;

  // Opens the sub-directory `name` (not followed when it is a link); with create, makes it
  // first when missing (mode 0777 before the umask).
  Result<Dir> Sub(std::string_view name, bool create = false) const;

  struct Entry {
    std::string name;
    bool is_dir = false;  // a real directory (a link to one is not)
  };
  // Every entry but "." and "..", in no particular order.
  Result<std::vector<Entry>> Read() const;

  struct Stat {
    bool exists = false;
    bool is_regular = false;
    bool is_dir = false;
    int64_t size = 0;
    platform::Time mtime;
  };
  // The entry itself (a link is reported as a link: neither regular nor a directory). A
  // missing entry is exists=false without error.
  Result<Stat> StatEntry(std::string_view name) const;
  // The directory itself.
  Result<Stat> StatSelf() const;

  // Opens a regular file for reading; a link, a directory or anything else that is not a
  // regular file is reported as not existing.
  Result<int> OpenRead(std::string_view name) const;
  // Creates the file exclusively for writing (mode 0666 before the umask).
  Result<int> CreateExclusive(std::string_view name) const;
  // Creates an empty file when none exists, else sets its times to now.
  Status Touch(std::string_view name) const;
  Status Unlink(std::string_view name) const;
  // Renames within this directory, replacing a file of the new name.
  Status Rename(std::string_view from, std::string_view to) const;
  // Renames within this directory; fails with EEXIST when the new name exists.
  Status RenameNoReplace(std::string_view from, std::string_view to) const;
  // Removes the entry and, for a directory, everything in it (links are removed, never
  // followed). A missing entry is no error.
  Status RemoveAll(std::string_view name) const;
  // Renames the entry to a fresh temporary name in one step, then removes it: a crash in
  // between leaves a hidden leftover, never a half-removed entry under its name. A missing
  // entry is no error.
  Status RemoveAllAtomically(std::string_view name) const;
  Status MakeDir(std::string_view name) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens a root directory (following links), optionally creating it and its parents.
Result<Dir> OpenRoot(const std::string& path, bool create);

// A file being written under a temporary name in a directory; Close renames it to its final
// name. Destroying it without a successful Close removes the temporary file.
class TempFile {
 public:
  static Result<std::unique_ptr<TempFile>> Create(Dir dir, std::string final_name);
  ~TempFile();
  Result<size_t> Write(std::string_view data);
  Status Close();

 private:
  TempFile(Dir dir, std::string final_name, std::string tmp_name, int fd)
      : dir_(std::move(dir)), final_(std::move(final_name)), tmp_(std::move(tmp_name)), fd_(fd) {}
  Dir dir_;
  std::string final_;
  std::string tmp_;
  int fd_;
  bool done_ = false;
};

// An open regular file for reading.
class ReadFile {
 public:
  ReadFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~ReadFile();
  Result<size_t> Read(char* buf, size_t n);
  Result<int64_t> Seek(int64_t offset, int whence);
  Result<int64_t> Size();
  Status Close();
  // The whole rest of the file.
  Result<std::string> ReadAll();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace registry::disk
