// A read-only file system as the static file server reads it (Go's http.FileSystem).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"

namespace platform::fileserver {

KOVA_ERROR_KIND(kNotExist, "ErrNotExist");
KOVA_ERROR_KIND(kPermission, "ErrPermission");
KOVA_ERROR_KIND(kEOF, "EOF");
KOVA_ERROR_KIND(kFileError, "PathError");

struct FileInfo {
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits
  platform::Time mod_time;
  bool is_dir = false;
};

enum class Whence { kStart = 0, kCurrent = 1, kEnd = 2 };

class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at the current position; 0 at the end of the file.
  virtual Result<size_t> Read(char* dst, size_t n) = 0;
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // Directory entries from the current position: all remaining for count < 1, else at most
  // count (a kEOF error when none remain).
  virtual Result<std::vector<FileInfo>> Readdir(int count) = 0;
  virtual Result<FileInfo> Stat() = 0;
  virtual Status Close() = 0;
  // The open descriptor behind the file, when it is a plain file the kernel can copy from
  // (answers then go out without passing through user space); -1 otherwise.
  virtual int NativeHandle() const { return -1; }
  // The whole content as one complete gzip member when the file is stored that way (sent as
  // it is to clients that accept gzip, instead of inflating it per request); empty otherwise.
  virtual std::string_view GzipMember() const { return {}; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

}  // namespace platform::fileserver

#include <functional>
#include <optional>

namespace platform::fileserver {

// Returned by a walk function to skip the directory it was given (or the rest of the
// directory holding the file it was given).
KOVA_ERROR_KIND(kSkipDir, "SkipDir");

// fn(path, info, error): info is set when error is not; a directory whose entries cannot be
// read is reported a second time with the error.
using WalkDirFunc =
    std::function<Status(const std::string& path, const FileInfo* info, const platform::Error* err)>;

// Go's fs.WalkDir: visits root, then depth-first every entry, directory entries in name order.
// A walk function's error (other than kSkipDir) ends the walk and is returned.
Status WalkDir(const FileSystem& fs, const std::string& root, const WalkDirFunc& fn);

}  // namespace platform::fileserver
