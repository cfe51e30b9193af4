// The storage facade: wraps the store's objects so that every template and version reaches
// the two content stores, caches the list of templates, and computes and caches the sizes of
// templates and versions. PluginManager builds it over the disk store.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/plugins/storage/storage.hpp"

namespace registry::disk {
class DiskProvider;
}

namespace registry::dao {

namespace storage = registry::storage;
using platform::Result;
using platform::Status;

class VM;
class Version;

// One content store, forwarded.
class ImageBackend {
 public:
  explicit ImageBackend(std::shared_ptr<storage::ImageBackend> b) : imgBackend(std::move(b)) {}
  std::string GetDownloadPath(std::string_view name) const { return imgBackend->GetDownloadPath(name); }
  bool FileExists(std::string_view name) { return imgBackend->FileExists(name); }
  Result<std::unique_ptr<storage::WriteCloser>> OpenFileForWriting(std::string_view name) {
    return imgBackend->OpenFileForWriting(name);
  }
  Status Delete(std::string_view name) { return imgBackend->Delete(name); }
  std::string BaseName() const { return imgBackend->BaseName(); }
  Result<std::unique_ptr<storage::ReadCloserSize>> OpenReader(std::string_view name) {
    return imgBackend->OpenReader(name);
  }
  Result<int64_t> GetFileSize(std::string_view name) { return imgBackend->GetFileSize(name); }
  Status Rename(std::string_view oldName, std::string_view newName) { return imgBackend->Rename(oldName, newName); }

  std::shared_ptr<storage::ImageBackend> imgBackend;
};

// One version, with the content stores of its template.
class Version {
 public:
  Version(std::shared_ptr<VM> vm, std::shared_ptr<storage::Version> version)
      : vm(std::move(vm)), version(std::move(version)) {}
  int Number() const { return version->Number(); }
  Result<std::string> Tag() { return version->Tag(); }
  Result<std::string> GetDescription() { return version->GetDescription(); }
  Result<std::string> GetDownloadPath(std::string_view file) { return version->GetDownloadPath(file); }
  Result<bool> IsUploading() { return version->IsUploading(); }
  std::string GetConfigFile() { return version->GetConfigFile(); }
  std::string GetNVRAMFile() { return version->GetNVRAMFile(); }
  std::string GetStateFile() { return version->GetStateFile(); }
  Result<std::vector<std::string>> GetImages() { return version->GetImages(); }
  Result<std::vector<std::string>> GetStateFiles() { return version->GetStateFiles(); }
  Result<platform::Time> LastUpdated() { return version->LastUpdated(); }
  // The cached size when above 0, else computed from the content stores and cached.
  Result<int64_t> GetSize();

  std::shared_ptr<VM> vm;
  std::shared_ptr<storage::Version> version;
};

// One template, with the content stores.
class VM : public std::enable_shared_from_this<VM> {
 public:
  VM(std::shared_ptr<storage::VM> vm, std::shared_ptr<storage::ImageBackend> img,
     std::shared_ptr<storage::ImageBackend> sf)
      : vm(std::move(vm)), imgBackend(std::move(img)), sfBackend(std::move(sf)) {}
  std::string ID() const { return vm->ID(); }
  Result<std::string> Name() { return vm->Name(); }
  // The cached size when at least 1, else computed from the content stores and cached.
  Result<int64_t> Size();
  Status SetSize(int64_t size) { return vm->SetSize(size); }
  std::shared_ptr<Version> GetVersionByNumber(int number);
  Result<std::vector<std::shared_ptr<Version>>> Versions();
  Result<std::shared_ptr<storage::VersionUpload>> NewVersion() { return vm->NewVersion(); }
  Status DeleteVersion(int number) { return vm->DeleteVersion(number); }
  platform::Time LastUpdated() { return vm->LastUpdated(); }

  // The sum of the sizes of the distinct image and state-file names that the template's
  // committed versions list.
  Result<int64_t> CalculateSize();

  std::shared_ptr<storage::VM> vm;
  std::shared_ptr<storage::ImageBackend> imgBackend;
  std::shared_ptr<storage::ImageBackend> sfBackend;
};

struct VMCache {
  std::shared_ptr<VM> vm;
  platform::Time Updated;
};

struct VMCacheManager {
  std::map<std::string, VMCache> CachedVMs;
  std::optional<platform::Time> Updated;  // unset until the first fill
};

// The store of templates, with the list cache.
class VMBackend {
 public:
  VMBackend(std::shared_ptr<storage::VMBackend> vms, std::shared_ptr<storage::ImageBackend> img,
            std::shared_ptr<storage::ImageBackend> sf)
      : vms(std::move(vms)), imgBackend(std::move(img)), sfBackend(std::move(sf)) {}
  Result<std::vector<std::shared_ptr<VM>>> List();
  Result<std::shared_ptr<VM>> Get(std::string_view id);
  Result<std::shared_ptr<VM>> Create(std::string_view id);
  Status Delete(std::string_view id);
  storage::VMBackend::DiskSpace DiskInfo() { return vms->DiskInfo(); }
  std::string BaseName() const { return vms->BaseName(); }
  Result<std::unique_ptr<storage::ReadCloserSize>> OpenReader(std::string_view path) { return vms->OpenReader(path); }
  Result<int64_t> GetFileSize(std::string_view path) { return vms->GetFileSize(path); }

  std::shared_ptr<storage::VMBackend> vms;
  std::shared_ptr<storage::ImageBackend> imgBackend;
  std::shared_ptr<storage::ImageBackend> sfBackend;

 private:
  std::shared_ptr<VM> Wrap(std::shared_ptr<storage::VM> vm) {
    return std::make_shared<VM>(std::move(vm), imgBackend, sfBackend);
  }
  std::mutex mu_;
  VMCacheManager cacheManager_;
};

// What the loader returns.
struct Backend {
  std::shared_ptr<VMBackend> VMs;
  std::shared_ptr<ImageBackend> Images;
  std::shared_ptr<ImageBackend> StateFiles;
};

// Builds the storage: the disk store, or (not supported) a store from a plug-in file.
class PluginManager {
 public:
  explicit PluginManager(std::string pluginPath = "") : pluginPath(std::move(pluginPath)) {}
  Result<Backend> LoadBackend();
  // The disk store under the process's disk provider, with the directory options.
  Result<Backend> LoadDefault();
  Result<Backend> LoadPlugin();

  std::string pluginPath;
};

// The facade over given stores (an empty list cache).
Backend MakeBackend(std::shared_ptr<storage::VMBackend> vms, std::shared_ptr<storage::ImageBackend> img,
                    std::shared_ptr<storage::ImageBackend> sf);

// The disk store under the given provider: checks the directory names, removes the hidden
// leftovers of an earlier process, and builds the facade.
Result<Backend> LoadDisk(std::shared_ptr<disk::DiskProvider> provider, const std::string& vmDir,
                         const std::string& imageDir, const std::string& stateFileDir);

}  // namespace registry::dao
