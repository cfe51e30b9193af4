// The registry's storage interfaces: the store of templates (VMBackend) with its templates
// (VM), versions (Version) and uploads in progress (VersionUpload), the two content stores of
// image and state files (ImageBackend), and the streams they hand out.
//
// A template is a directory of numbered versions; a version holds VM files, an optional tag
// and the lists of the image and state files it uses, which lie in the shared content stores
// keyed by name. Paths handed to and returned from the stores are relative and slash-separated.
// Every name that reaches a store (template ids, file names, path elements) passes the checks
// below inside the store itself: a refused name is an InvalidNameError, never a file access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"

namespace registry::storage {

using platform::Error;
using platform::Result;
using platform::Status;

// A missing object; the text is the store's message unchanged.
KOVA_ERROR_KIND(kNotFoundError, "NotFoundError");
// An upload in progress without any progress record.
KOVA_ERROR_KIND(kNoProgressError, "NoProgressError");
// A template id, file name or path element that is not a plain name the store may use.
KOVA_ERROR_KIND(kInvalidNameError, "InvalidNameError");

inline Error NotFoundError(std::string msg) { return Error(kNotFoundError, std::move(msg)); }
inline Error NoProgressError(std::string msg) { return Error(kNoProgressError, std::move(msg)); }
// True exactly for a NotFoundError.
bool IsNotFoundError(const Error& err);
template <class T>
bool IsNotFoundError(const Result<T>& r) {
  return !r.has_value() && IsNotFoundError(r.error());
}

// ---- names
// A plain name: one path element, not "." or "..", no "/", "\", NUL or control character,
// 1 to 255 bytes. Stores also refuse what their listings would hide: a leading ".", "size"
// and "tmpsize_...". `what` names the kind in the error ("template id", "image name", ...).
Status CheckName(std::string_view what, std::string_view name);
// A template id.
Status CheckID(std::string_view id);
// A VM file of a version: a plain name that is none of the store's own file names in a
// version directory ("tag", "images", "state_files", "size", ".progress").
Status CheckVMFileName(std::string_view name);

// ---- streams
// A stream of bytes: Read returns 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A stored file open for reading.
class ReadCloserSize : public Reader {
 public:
  enum Whence { kSeekStart = 0, kSeekCurrent = 1, kSeekEnd = 2 };
  virtual Status Close() = 0;
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  virtual bool SeekSupported() const = 0;
  virtual Result<int64_t> Size() = 0;
  // The open descriptor of a file on a local disk (downloads send it without copying through
  // user space); -1 when there is none.
  virtual int NativeHandle() const { return -1; }
};

// A file being written: complete (under its final name) only once Close succeeded. Dropping
// a writer without Close discards what it wrote.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual Result<size_t> Write(std::string_view data) = 0;
  virtual Status Close() = 0;
};

class Version;
class VersionUpload;

// One template.
class VM {
 public:
  virtual ~VM() = default;
  // Removes the version with that number (committed or the upload in progress); a missing one
  // is no error.
  virtual Status DeleteVersion(int number) = 0;
  // The version with that number, without checking that it exists.
  virtual std::shared_ptr<Version> GetVersionByNumber(int number) = 0;
  virtual std::string ID() const = 0;
  virtual platform::Time LastUpdated() = 0;
  // The `name` key of the latest committed version's configuration; "" without one.
  virtual Result<std::string> Name() = 0;
  virtual Result<std::shared_ptr<VersionUpload>> NewVersion() = 0;
  virtual Status SetSize(int64_t size) = 0;
  virtual Result<int64_t> Size() = 0;
  // Every version in number order, an upload in progress last.
  virtual Result<std::vector<std::shared_ptr<Version>>> Versions() = 0;
};

// One version of a template.
class Version {
 public:
  virtual ~Version() = default;
  virtual std::string GetConfigFile() = 0;
  virtual Result<std::string> GetDescription() = 0;
  // The download path of one VM file (store name first); NotFoundError without such a file.
  virtual Result<std::string> GetDownloadPath(std::string_view file) = 0;
  virtual Result<std::vector<std::string>> GetImages() = 0;
  virtual std::string GetNVRAMFile() = 0;
  virtual Result<int64_t> GetSize() = 0;
  virtual std::string GetStateFile() = 0;
  virtual Result<std::vector<std::string>> GetStateFiles() = 0;
  virtual Result<bool> IsUploading() = 0;
  // The upload's last heartbeat.
  virtual Result<platform::Time> LastUpdated() = 0;
  virtual int Number() const = 0;
  virtual Status SetSize(int64_t size) = 0;
  virtual Result<std::string> Tag() = 0;
};

// An upload in progress.
class VersionUpload {
 public:
  virtual ~VersionUpload() = default;
  // Turns the upload into the committed version of the same number.
  virtual Status Commit() = 0;
  virtual Result<std::unique_ptr<WriteCloser>> OpenFileForWriting(std::string_view name) = 0;
  virtual Status Rollback() = 0;
  virtual Status SetTag(std::string_view tag) = 0;
  // A heartbeat: now becomes the upload's LastUpdated.
  virtual Status Touch() = 0;
};

// The store of templates.
class VMBackend {
 public:
  virtual ~VMBackend() = default;
  // The store's name: the first element of the download paths of VM files.
  virtual std::string BaseName() const = 0;
  // Makes an empty template (an existing one is no error).
  virtual Result<std::shared_ptr<VM>> Create(std::string_view id) = 0;
  virtual Status Delete(std::string_view id) = 0;
  struct DiskSpace {
    int64_t total = 0;
    int64_t free = 0;
  };
  virtual DiskSpace DiskInfo() = 0;
  // NotFoundError when no template has that id.
  virtual Result<std::shared_ptr<VM>> Get(std::string_view id) = 0;
  virtual Result<int64_t> GetFileSize(std::string_view path) = 0;
  // Changes whenever a template is added or removed.
  virtual platform::Time LastUpdated() = 0;
  virtual Result<std::vector<std::shared_ptr<VM>>> List() = 0;
  virtual Result<std::unique_ptr<ReadCloserSize>> OpenReader(std::string_view path) = 0;
};

// One content store (image files or state files), keyed by file name.
class ImageBackend {
 public:
  virtual ~ImageBackend() = default;
  virtual std::string BaseName() const = 0;
  virtual Status Delete(std::string_view name) = 0;
  virtual bool FileExists(std::string_view name) = 0;
  // The store's name and the file name joined by a slash; no existence check.
  virtual std::string GetDownloadPath(std::string_view name) const = 0;
  virtual Result<int64_t> GetFileSize(std::string_view name) = 0;
  // A writer that creates or replaces the file once closed.
  virtual Result<std::unique_ptr<WriteCloser>> OpenFileForWriting(std::string_view name) = 0;
  virtual Result<std::unique_ptr<ReadCloserSize>> OpenReader(std::string_view name) = 0;
  virtual Status Rename(std::string_view oldName, std::string_view newName) = 0;
};

}  // namespace registry::storage
