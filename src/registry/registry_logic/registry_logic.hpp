// The template operations: listing templates, reading one with its versions, choosing a
// version by number, tag or recency, download paths and reading files by them, disk space,
// deleting a template and reverting one to an earlier version. Deletions remove the image and
// state files that no remaining version of any template lists.
//
// One lock of the process orders the operations that decide what content files are still
// referenced against those that start an upload or remove files: a deletion or revert never
// removes a file that an upload starting at the same time is about to list.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/records.hpp"
#include "platform/gotime/gotime.hpp"
#include "registry/backend/dao/dao.hpp"
#include "registry/registry_logic/errors.hpp"

namespace registry::registry_logic {

using platform::Error;
using platform::Result;
using platform::Status;

// A store that files can be downloaded from.
class FileStore {
 public:
  virtual ~FileStore() = default;
  virtual std::string BaseName() const = 0;
  virtual Result<int64_t> GetFileSize(std::string_view path) = 0;
  virtual Result<std::unique_ptr<storage::ReadCloserSize>> OpenReader(std::string_view path) = 0;
};

// Resolves download paths ("store/path within the store") to the registered stores.
class FileReaderManager {
 public:
  // Maps the store's name to it; a later store of the same name replaces the earlier.
  void Register(std::shared_ptr<FileStore> store);
  Result<std::unique_ptr<storage::ReadCloserSize>> OpenReader(std::string_view path);
  Result<int64_t> GetFileSize(std::string_view path);

 private:
  Result<std::pair<std::shared_ptr<FileStore>, std::string>> Resolve(std::string_view path);
  std::map<std::string, std::shared_ptr<FileStore>, std::less<>> backends;
  std::mutex mapLock;
};

// One committed version as the API shows it.
struct VmVersion {
  int64_t Number = 0;
  std::string Tag;
  std::string ConfigFile;
  std::string NvRamFile;
  std::vector<std::string> Images;
  std::vector<std::string> StateFiles;
  std::string Description;
  std::string StateFile;
  int64_t Size = 0;

  // The version's image names and state-file names as two sets.
  std::pair<std::vector<std::string>, std::vector<std::string>> GetVersionFiles() const;
};

// One template as the API shows it: only committed versions, in number order.
struct VM {
  std::string Id;
  std::string Name;
  std::vector<VmVersion> Versions;
  int64_t Size = 0;

  // Whether a committed version has exactly this tag (never for the empty tag).
  bool isTagExists(std::string_view tag) const;
  // Whether the template's newest version is an upload whose last heartbeat is at most 2·H old.
  Result<bool> HasVersionUploadInProgress(platform::Duration heartbeat) const;
};

struct Config {
  std::string BackendPluginPath;
  bool UseBackendPlugin = false;
};

// Loads the storage (the disk store unless a plug-in is asked for) and sets the handles.
Status Init(const Config& config);
// Sets the handles over an already loaded storage.
void InitWithBackend(const dao::Backend& backend);

// The process-wide handles that Init sets.
std::shared_ptr<dao::VMBackend> VMsBackend();
std::shared_ptr<dao::ImageBackend> ImageBackend();
std::shared_ptr<dao::ImageBackend> SFBackend();
std::shared_ptr<FileReaderManager> FileReader();

// The lock that orders reference-gathering deletions against starting uploads.
std::mutex& StoreLock();

// Every template with a name, as one-entry maps id to name.
Result<std::vector<std::map<std::string, std::string>>> ListVms();
// Every template with a name, with its size.
Result<std::vector<cent_common::VMListItem>> GetListVms();
Result<VM> GetVm(std::string_view id);
// The version with that number (number >= 0), else the first committed one with that tag,
// else the newest committed one.
Result<VmVersion> GetVersion(std::string_view id, std::string_view tag, int number);
// type "vm_file" (uses id and number), "image_file" or "state_file".
Result<std::string> GetDownloadPath(std::string_view type, std::string_view file, std::string_view id, int number);
storage::VMBackend::DiskSpace GetDiskInfo();
// Removes the template and the content files that no other template lists.
Status DeleteVmAndFiles(std::string_view id);
// The revert: removes the chosen version (by tag, else number, else the newest) and every
// later one, and the content files nothing else lists.
Status DeleteVersion(std::string_view id, std::string_view tag, int number);

// The conversion of one stored version; nullopt for an upload in progress.
Result<std::optional<VmVersion>> ToVmVersion(dao::Version& v);

}  // namespace registry::registry_logic

KOVA_DECLARE_TYPE(registry::registry_logic::VmVersion);
KOVA_DECLARE_TYPE(registry::registry_logic::VM);
