// The disk store: templates, versions and the two content stores as directories and plain
// files under one base path.
//
//   B/V/id/                 one template      B/V/id/size        its cached size
//   B/V/id/n/               a version         B/V/id/m.upload/   an upload in progress
//   version/tag, images, state_files, size, *.yaml, nvram, other VM files
//   version/.progress       uploads: its modification time is the last heartbeat
//   B/I/name, B/S/name      image files, state files
//
// Every file is written under a hidden temporary name and renamed over its final name when
// complete, so readers never see a half-written file and a crash leaves only hidden leftovers,
// which the start-up sweep removes. Listings leave out names beginning with ".", "size" and
// names beginning with "tmpsize_". Every name is checked (storage::CheckName and friends) and
// every open stays beneath its store's directory (see fsops.hpp).
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "registry/backend/disk/fsops.hpp"
#include "registry/plugins/storage/storage.hpp"
#include "platform/flag/flag.hpp"

namespace registry::disk {

namespace storage = registry::storage;

// ---- options
extern platform::flag::Cell<std::string> basePath;
extern platform::flag::Cell<std::string> vmDirPath;
extern platform::flag::Cell<std::string> imageDirPath;
extern platform::flag::Cell<std::string> stateFileDirPath;
// Registers base-path, vm-dir-path, image-dir-path and state-file-dir-path on the set (the
// process's option set when none is given). The program entry calls it before its first parse.
void RegisterFlags(platform::flag::FlagSet* set = nullptr);
// Refuses directory names that are not single plain path elements.
Status CheckDirOptions(std::string_view vmDir, std::string_view imageDir, std::string_view stateFileDir);

// Names as the versions' order sees them: numeric names (optional sign, digits) first in
// increasing value, the others (upload directories) after them.
struct ByIntValue {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Go's strconv.ParseInt(s, 10, 64): whether the text is a whole decimal integer (an optional
// sign, then digits) that fits, its value in *out.
bool ParseInt(std::string_view s, int64_t* out);

// Total and free bytes of the file system holding the path: df first, then the file-system
// statistics, then 0 and 0.
storage::VMBackend::DiskSpace GetDiskInfo(const std::string& path);
// The df step alone (a line of df's output, shaped as five blank-ended fields).
bool ParseDfOutput(std::string_view out, int64_t* total, int64_t* free);

// Every file operation of the store. A path is a list of elements: the first names a store
// directory under the base path (followed when it is a link), the rest are plain names that
// are never followed.
class DiskProvider {
 public:
  explicit DiskProvider(std::string base) : BasePath(std::move(base)) {}
  std::string BasePath;
  std::string SizeFileName = "size";
  std::string TmpSizeFilePrefix = "tmpsize_";

  using Path = std::initializer_list<std::string_view>;
  // The directory at the path; with create, missing ones are made (mode 0777).
  Result<Dir> OpenDir(Path elems, bool create = false) const;
  Status CreateDir(Path elems) const;
  // The names in the directory (only real sub-directories with the flag) minus the hidden
  // ones, in ascending byte order.
  Result<std::vector<std::string>> ListDir(Path dir, bool onlyDirs) const;
  // A writer of the file dir/name that replaces it on Close.
  Result<std::unique_ptr<storage::WriteCloser>> OpenFile(Path dir, std::string_view name) const;
  Result<std::unique_ptr<storage::ReadCloserSize>> OpenReader(Path dir, std::string_view name) const;
  Result<int64_t> FileSize(Path dir, std::string_view name) const;
  Status DeleteFile(Path dir, std::string_view name) const;
  // Removes dir/name with everything in it, renamed away first; a missing one is no error.
  Status DeleteDir(Path dir, std::string_view name) const;
  // Whether dir/name is a regular file.
  bool PathExists(Path dir, std::string_view name) const;
  Status Rename(Path dir, std::string_view name, std::string_view newName) const;
  Status Touch(Path dir, std::string_view name) const;
  storage::VMBackend::DiskSpace DiskInfo() const { return GetDiskInfo(BasePath); }

  // The whole content of a small file.
  Result<std::string> ReadWhole(Path dir, std::string_view name) const;
  // Writes a small file whole (under a temporary name, renamed over the old one).
  Status WriteWhole(Path dir, std::string_view name, std::string_view content) const;
  // Size files: decimal digits, no line end.
  Result<int64_t> ReadSize(Path dir) const;
  Status WriteSize(Path dir, int64_t size) const;

  // Removes the hidden temporary leftovers of an earlier process from the given stores: in
  // each store directory, in every template directory and in every version directory.
  void SweepTemporaries(std::string_view vmDir, std::initializer_list<std::string_view> contentDirs) const;

  // The display form of a path (for logs and errors).
  std::string Join(Path elems) const;
};

// A writer of a temporary file that Close puts in place.
std::unique_ptr<storage::WriteCloser> MakeWriter(std::unique_ptr<TempFile> f);
// A reader over an open regular file (which it owns).
std::unique_ptr<storage::ReadCloserSize> MakeReader(int fd, std::string path);

// The process's provider, made on first use from base-path.
std::shared_ptr<DiskProvider> GetDiskProvider();

class Backend;
class VM;

// One content store (image files or state files).
class ImageBackend : public storage::ImageBackend {
 public:
  ImageBackend(std::string dir, std::shared_ptr<DiskProvider> provider)
      : dir_(std::move(dir)), provider_(std::move(provider)) {}
  std::string BaseName() const override { return dir_; }
  Status Delete(std::string_view name) override;
  bool FileExists(std::string_view name) override;
  std::string GetDownloadPath(std::string_view name) const override;
  Result<int64_t> GetFileSize(std::string_view name) override;
  Result<std::unique_ptr<storage::WriteCloser>> OpenFileForWriting(std::string_view name) override;
  Result<std::unique_ptr<storage::ReadCloserSize>> OpenReader(std::string_view name) override;
  Status Rename(std::string_view oldName, std::string_view newName) override;

 private:
  std::string dir_;
  std::shared_ptr<DiskProvider> provider_;
};

// The store of templates.
class Backend : public storage::VMBackend {
 public:
  Backend(std::shared_ptr<DiskProvider> provider, std::shared_ptr<storage::ImageBackend> imgBackend,
          std::shared_ptr<storage::ImageBackend> sfBackend, std::string vmDir)
      : provider_(std::move(provider)),
        imgBackend_(std::move(imgBackend)),
        sfBackend_(std::move(sfBackend)),
        vmDir_(std::move(vmDir)) {}
  std::string BaseName() const override { return vmDir_; }
  Result<std::shared_ptr<storage::VM>> Create(std::string_view id) override;
  Status Delete(std::string_view id) override;
  DiskSpace DiskInfo() override { return provider_->DiskInfo(); }
  Result<std::shared_ptr<storage::VM>> Get(std::string_view id) override;
  Result<int64_t> GetFileSize(std::string_view path) override;
  platform::Time LastUpdated() override;
  Result<std::vector<std::shared_ptr<storage::VM>>> List() override;
  Result<std::unique_ptr<storage::ReadCloserSize>> OpenReader(std::string_view path) override;

 private:
  // Splits a path relative to the store into checked plain names (at least one).
  Result<std::vector<std::string>> SplitPath(std::string_view path) const;
  std::shared_ptr<DiskProvider> provider_;
  std::shared_ptr<storage::ImageBackend> imgBackend_;
  std::shared_ptr<storage::ImageBackend> sfBackend_;
  std::string vmDir_;
};

class VM : public storage::VM, public std::enable_shared_from_this<VM> {
 public:
  VM(std::string id, std::string vmDir, std::shared_ptr<DiskProvider> provider)
      : id_(std::move(id)), vmDir_(std::move(vmDir)), provider_(std::move(provider)) {}
  Status DeleteVersion(int number) override;
  std::shared_ptr<storage::Version> GetVersionByNumber(int number) override;
  std::string ID() const override { return id_; }
  platform::Time LastUpdated() override { return platform::Time::Now(); }
  Result<std::string> Name() override;
  Result<std::shared_ptr<storage::VersionUpload>> NewVersion() override;
  Status SetSize(int64_t size) override;
  Result<int64_t> Size() override;
  Result<std::vector<std::shared_ptr<storage::Version>>> Versions() override;

  const std::string& vmDir() const { return vmDir_; }
  const std::shared_ptr<DiskProvider>& provider() const { return provider_; }

 private:
  // The version directory names in ByIntValue order.
  Result<std::vector<std::string>> VersionDirs();
  std::string id_;
  std::string vmDir_;
  std::shared_ptr<DiskProvider> provider_;
};

class Version : public storage::Version {
 public:
  Version(std::shared_ptr<VM> vm, std::string dirName, int number)
      : vm_(std::move(vm)), versionNumberString_(std::move(dirName)), number_(number) {}
  std::string GetConfigFile() override;
  Result<std::string> GetDescription() override;
  Result<std::string> GetDownloadPath(std::string_view file) override;
  Result<std::vector<std::string>> GetImages() override { return ReadList("images"); }
  std::string GetNVRAMFile() override { return "nvram"; }
  Result<int64_t> GetSize() override;
  std::string GetStateFile() override;
  Result<std::vector<std::string>> GetStateFiles() override { return ReadList("state_files"); }
  Result<bool> IsUploading() override;
  Result<platform::Time> LastUpdated() override;
  int Number() const override { return number_; }
  Status SetSize(int64_t size) override;
  Result<std::string> Tag() override;

  const std::string& DirName() const { return versionNumberString_; }

 private:
  Result<std::vector<std::string>> ReadList(std::string_view file);
  std::shared_ptr<VM> vm_;
  std::string versionNumberString_;
  int number_;
};

class VersionUpload : public storage::VersionUpload {
 public:
  // dir: the upload directory itself, held open, so that every file of the upload goes into
  // this very directory even if a later upload took its name over.
  VersionUpload(std::shared_ptr<VM> vm, std::string dirName, Dir dir)
      : vm_(std::move(vm)), versionDirName_(std::move(dirName)), dir_(std::move(dir)) {}
  Status Commit() override;
  Result<std::unique_ptr<storage::WriteCloser>> OpenFileForWriting(std::string_view name) override;
  Status Rollback() override;
  Status SetTag(std::string_view tag) override;
  Status Touch() override;

  const std::string& DirName() const { return versionDirName_; }

 private:
  Result<std::unique_ptr<storage::WriteCloser>> OpenFileForWritingUnchecked(std::string_view name);
  // The template directory, and whether the upload's name still names this upload.
  Result<Dir> Parent(bool* own) const;
  std::shared_ptr<VM> vm_;
  std::string versionDirName_;
  Dir dir_;
};

}  // namespace registry::disk
