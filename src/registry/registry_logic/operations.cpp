// Reading templates and versions, download paths and the file reader.
#include <set>
#include <shared_mutex>

#include "platform/gofmt/gofmt.hpp"
#include "platform/paths/paths.hpp"
#include "registry/backend/disk/disk.hpp"
#include "registry/registry_logic/registry_logic.hpp"
#include "sevlog/sevlog.hpp"

// The quoted keys are independent of the member names: NvRamFile goes under "nvram", so renaming a
// member need not change its key.
KOVA_DEFINE_RECORD(registry::registry_logic::VmVersion, "VmVersion", KOVA_FIELD(Number, "number"),
                   KOVA_FIELD(Tag, "tag"), KOVA_FIELD(ConfigFile, "config_file"), KOVA_FIELD(NvRamFile, "nvram"),
                   KOVA_FIELD(Images, "images", ::platform::reflect::NonNil),
                   KOVA_FIELD(StateFiles, "state_files", ::platform::reflect::NonNil),
                   KOVA_FIELD(Description, "description"), KOVA_FIELD(StateFile, "state_file"),
                   KOVA_FIELD(Size, "size"));
KOVA_DEFINE_RECORD(registry::registry_logic::VM, "VM", KOVA_FIELD(Id, "id"), KOVA_FIELD(Name, "name"),
                   KOVA_FIELD(Versions, "versions", ::platform::reflect::NonNil), KOVA_FIELD(Size, "size"));

namespace registry::registry_logic {

namespace {

// The stores and the reader built over them belong together and are replaced only as a whole set.
struct Handles {
  std::shared_ptr<dao::VMBackend> vms;
  std::shared_ptr<dao::ImageBackend> images;
  std::shared_ptr<dao::ImageBackend> stateFiles;
  std::shared_ptr<FileReaderManager> reader;
};
// Guards the pointers in g_handles, not the work done through them.
std::shared_mutex g_mu;
Handles g_handles;

// Returns a copy, so the lock is held only while four pointers are copied, and a store in use
// stays alive even if InitWithBackend replaces the set meanwhile.
Handles Get() {
  std::shared_lock lk(g_mu);
  return g_handles;
}

// The stores as file stores of the reader.
class ImageFileStore : public FileStore {
 public:
  // Serves both the image and the state file store, which share one interface; BaseName is what
  // tells them apart in the reader's map.
  explicit ImageFileStore(std::shared_ptr<dao::ImageBackend> b) : b_(std::move(b)) {}
  std::string BaseName() const override { return b_->BaseName(); }
  Result<int64_t> GetFileSize(std::string_view path) override { return b_->GetFileSize(path); }
  Result<std::unique_ptr<storage::ReadCloserSize>> OpenReader(std::string_view path) override {
    return b_->OpenReader(path);
  }

 private:
  std::shared_ptr<dao::ImageBackend> b_;
};

class VMFileStore : public FileStore {
 public:
  // The template store is not an ImageBackend, so it needs an adapter of its own although the
  // calls forward in the same way.
  explicit VMFileStore(std::shared_ptr<dao::VMBackend> b) : b_(std::move(b)) {}
  std::string BaseName() const override { return b_->BaseName(); }
  Result<int64_t> GetFileSize(std::string_view path) override { return b_->GetFileSize(path); }
  Result<std::unique_ptr<storage::ReadCloserSize>> OpenReader(std::string_view path) override {
    return b_->OpenReader(path);
  }

 private:
  std::shared_ptr<dao::VMBackend> b_;
};

}  // namespace

// Each accessor takes its own snapshot and returns null until InitWithBackend has run. Two calls
// in a row may straddle a replacement, so keep the returned pointer when several steps must use
// the same store.
std::shared_ptr<dao::VMBackend> VMsBackend() { return Get().vms; }
std::shared_ptr<dao::ImageBackend> ImageBackend() { return Get().images; }
std::shared_ptr<dao::ImageBackend> SFBackend() { return Get().stateFiles; }
std::shared_ptr<FileReaderManager> FileReader() { return Get().reader; }

// DeleteVmAndFiles and DeleteVersion hold this for their whole run. The mutex is not recursive, so
// code holding it must not call either of them. The reading functions in this file do not take it,
// so a template can vanish between two of their steps.
std::mutex& StoreLock() {
  static std::mutex mu;
  return mu;
}

// The set is completed before g_mu is taken, so a concurrent Get sees the old set or the new one,
// never a half-filled one. All three stores must be non-null, because Register asks each for its
// BaseName at once.
void InitWithBackend(const dao::Backend& backend) {
  Handles h;
  h.vms = backend.VMs;
  h.images = backend.Images;
  h.stateFiles = backend.StateFiles;
  h.reader = std::make_shared<FileReaderManager>();
  h.reader->Register(std::make_shared<ImageFileStore>(h.images));
  h.reader->Register(std::make_shared<ImageFileStore>(h.stateFiles));
  h.reader->Register(std::make_shared<VMFileStore>(h.vms));
  std::unique_lock lk(g_mu);
  g_handles = std::move(h);
}

Status Init(const Config& config) {
  sevlog::Info("Loading backend");
  dao::PluginManager pm(config.BackendPluginPath);
  auto b = config.UseBackendPlugin ? pm.LoadBackend() : pm.LoadDefault();
  // Leaves g_handles as it was, so a failed load does not disturb stores already in place.
  if (!b) return std::unexpected(b.error());
  InitWithBackend(*b);
  return platform::ok();
}

// ---- file reader

void FileReaderManager::Register(std::shared_ptr<FileStore> store) {
  std::lock_guard lk(mapLock);
  // A second store with the same BaseName replaces the first.
  backends[store->BaseName()] = std::move(store);
}

// Splits a download path into the store named by its first element and a cleaned path inside that
// store: "s/a//b" yields store "s" and "a/b". A leading slash makes the first element empty, and
// that empty name is then looked up as the store.
Result<std::pair<std::shared_ptr<FileStore>, std::string>> FileReaderManager::Resolve(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Empty elements are kept ("a//b" gives "a", "", "b") and at least one element is always pushed,
  // so parts[0] exists even for an empty path.
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      parts.push_back(path.substr(i));
      break;
    }
    parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() < 2) {
    std::vector<std::string> shown(parts.begin(), parts.end());
    return platform::fail(platform::Sprintf("not enough paths in %v", shown));
  }
  // Go's path.Join of the rest (empty elements skipped, "." when nothing is left).
  size_t first = 1;
  while (first < parts.size() && parts[first].empty()) ++first;
  // Leading empty elements were skipped so that the joined text cannot start with a slash: "s//x"
  // gives "x", not the absolute "/x".
  std::string joined;
  for (size_t k = first; k < parts.size(); ++k) {
    if (k > first) joined += '/';
    joined += parts[k];
  }
  // Cleaning has to come before the ".." test below: "a/../b" becomes the harmless "b", while
  // "a/../../x" becomes "../x" and only then shows that it leaves the store.
  std::string rest = platform::paths::Clean(joined);
  std::shared_ptr<FileStore> store;
  {
    // Held for the lookup only; the copied pointer keeps the store alive while the caller opens or
    // measures the file without the lock.
    std::lock_guard lk(mapLock);
    auto it = backends.find(parts[0]);
    if (it == backends.end()) return platform::fail(platform::Sprintf("no such backend/store %s", parts[0]));
    store = it->second;
  }
  // A plain prefix test, so a first element such as "..a" is answered as missing too.
  if (rest.starts_with("..")) return std::unexpected(FileNotFoundError());
  return std::make_pair(store, rest);
}

Result<std::unique_ptr<storage::ReadCloserSize>> FileReaderManager::OpenReader(std::string_view path) {
  auto r = Resolve(path);
  if (!r) return std::unexpected(r.error());
  // The store receives the path without its own name: "a/b" for "s/a/b".
  return r->first->OpenReader(r->second);
}

Result<int64_t> FileReaderManager::GetFileSize(std::string_view path) {
  auto r = Resolve(path);
  if (!r) return std::unexpected(r.error());
  return r->first->GetFileSize(r->second);
}

// ---- records

std::pair<std::vector<std::string>, std::vector<std::string>> VmVersion::GetVersionFiles() const {
  // The sets drop duplicates and sort: images b, a, b come back as a, b. Images are first in the
  // pair, state files second.
  std::set<std::string> img(Images.begin(), Images.end()), sf(StateFiles.begin(), StateFiles.end());
  return {{img.begin(), img.end()}, {sf.begin(), sf.end()}};
}

bool VM::isTagExists(std::string_view tag) const {
  // Without this, an empty tag would match any version whose Tag is empty.
  if (tag.empty()) return false;
  for (const auto& v : Versions) {
    if (v.Tag == tag) return true;
  }
  return false;
}

// Has three outcomes: an error, an empty optional for an upload in progress, or a filled record.
// Callers must test both the Result and the optional before using the value.
Result<std::optional<VmVersion>> ToVmVersion(dao::Version& v) {
  auto up = v.IsUploading();
  if (!up) return std::unexpected(up.error());
  // Has to precede the reads below, since an upload in progress has no readable image and state
  // lists and would come back as an error.
  if (*up) return std::optional<VmVersion>();
  VmVersion out;
  int n = v.Number();
  auto tag = v.Tag();
  if (!tag) {
    sevlog::Error("Could not get tag for ", n, " error: ", tag.error().text());
    return std::unexpected(tag.error());
  }
  out.Number = n;
  out.Tag = *tag;
  out.ConfigFile = v.GetConfigFile();
  out.NvRamFile = v.GetNVRAMFile();
  out.StateFile = v.GetStateFile();
  auto images = v.GetImages();
  if (!images) {
    sevlog::Error("Could not get images for ", n, " error: ", images.error().text());
    return std::unexpected(images.error());
  }
  out.Images = std::move(*images);
  auto states = v.GetStateFiles();
  if (!states) {
    sevlog::Error("Could not get state files for ", n, " error: ", states.error().text());
    return std::unexpected(states.error());
  }
  out.StateFiles = std::move(*states);
  auto desc = v.GetDescription();
  if (!desc) {
    sevlog::Error("Could not get description for ", n, " error: ", desc.error().text());
    return std::unexpected(desc.error());
  }
  out.Description = std::move(*desc);
  auto size = v.GetSize();
  if (!size) {
    sevlog::Error("Could not get size for ", n, " error: ", size.error().text());
    return std::unexpected(size.error());
  }
  out.Size = *size;
  return std::optional<VmVersion>(std::move(out));
}

// ---- operations

Result<std::vector<std::map<std::string, std::string>>> ListVms() {
  std::vector<std::map<std::string, std::string>> out;
  auto vms = VMsBackend()->List();
  if (!vms) return std::unexpected(vms.error());
  for (auto& vm : *vms) {
    auto name = vm->Name();
    if (!name) {
      // A template removed since List returned is left out; any other failure ends the listing.
      if (storage::IsNotFoundError(name.error())) continue;
      sevlog::Error("Can't get VM name");
      return std::unexpected(name.error());
    }
    // An empty name is what a template without a committed version reports, for instance during
    // its first upload.
    if (name->empty()) {
      sevlog::Warning("VM name is empty for ", vm->ID());
      continue;
    }
    // Each element is a map with a single entry, from id to name.
    out.push_back({{vm->ID(), *name}});
  }
  return out;
}

Result<std::vector<cent_common::VMListItem>> GetListVms() {
  std::vector<cent_common::VMListItem> out;
  auto vms = VMsBackend()->List();
  if (!vms) return std::unexpected(vms.error());
  for (auto& vm : *vms) {
    auto name = vm->Name();
    // Stricter than ListVms: a NotFoundError here ends the listing as well.
    if (!name) return std::unexpected(name.error());
    // Skipped before Size is asked for, so a template without a name cannot fail the listing
    // through its size.
    if (name->empty()) continue;
    auto size = vm->Size();
    if (!size) return std::unexpected(size.error());
    cent_common::VMListItem item;
    item.Id = vm->ID();
    item.Name = *name;
    item.Size = *size;
    out.push_back(std::move(item));
  }
  return out;
}

Result<VM> GetVm(std::string_view id) {
  // Logs the failing step and translates the error: a NotFoundError from any step becomes
  // VmNotFoundError, while other errors pass through unchanged.
  auto fail = [&](std::string_view what, const Error& err) -> std::unexpected<Error> {
    sevlog::Error("Error while getting VM ", id, what, err.text());
    if (storage::IsNotFoundError(err)) return std::unexpected(VmNotFoundError(id));
    return std::unexpected(err);
  };
  auto vm = VMsBackend()->Get(id);
  if (!vm) return fail(" from backend: ", vm.error());
  auto versions = (*vm)->Versions();
  if (!versions) return fail(" versions from backend: ", versions.error());
  auto name = (*vm)->Name();
  if (!name) return fail(" Name from backend: ", name.error());
  int64_t size = 0;
  if (!name->empty()) {
    auto s = (*vm)->Size();
    if (!s) return fail(" Size from backend: ", s.error());
    size = *s;
  }
  // A template with no name counts as not found, even though its directory exists.
  if (name->empty()) {
    sevlog::Error("Error while getting VM ", id, " No name found");
    return std::unexpected(VmNotFoundError(id));
  }
  VM out;
  out.Id = std::string(id);
  out.Name = *name;
  out.Size = size;
  for (auto& v : *versions) {
    auto conv = ToVmVersion(*v);
    if (!conv) {
      sevlog::Error("Error while getting VM ", id, " version ", v->Number(), ": ", conv.error().text());
      // The versions converted so far are still returned: with 1, 2 and 3 where 2 cannot be read,
      // the record holds only 1.
      break;
    }
    // An empty optional is an upload in progress; it is left out and the loop goes on.
    if (*conv) out.Versions.push_back(std::move(**conv));
  }
  return out;
}

// Selects by number if it is not negative, ignoring the tag; otherwise by tag; otherwise the
// newest committed version. A tag that matches nothing also ends at the newest one, so a caller
// needing an exact match must compare the returned Tag.
Result<VmVersion> GetVersion(std::string_view id, std::string_view tag, int number) {
  auto vm = VMsBackend()->Get(id);
  if (!vm) return std::unexpected(vm.error());
  auto convert = [&](dao::Version& v) -> Result<VmVersion> {
    auto c = ToVmVersion(v);
    if (!c) return std::unexpected(c.error());
    // An upload in progress asked for by number is reported as no version.
    if (!*c) return std::unexpected(NoVmVersionsError(id));
    return std::move(**c);
  };
  // Zero is a real version number; only negative values mean that none was given.
  // GetVersionByNumber does not check existence, so a missing version can show only in convert.
  if (number >= 0) {
    auto v = (*vm)->GetVersionByNumber(number);
    return convert(*v);
  }
  auto versions = (*vm)->Versions();
  if (!versions) return std::unexpected(versions.error());
  if (versions->empty()) return std::unexpected(NoVmVersionsError(id));
  // A failed check counts as not uploading, so the version is not skipped silently; convert asks
  // again and returns the error if it persists.
  auto uploading = [](dao::Version& v) {
    auto up = v.IsUploading();
    return up && *up;
  };
  if (!tag.empty()) {
    sevlog::Info("Searching for tag ", tag);
    for (auto& v : *versions) {
      // An upload in progress is no version yet, whatever its tag.
      if (uploading(*v)) continue;
      auto t = v->Tag();
      // The store's own error is dropped here in favour of NoVmVersionsError.
      if (!t) return std::unexpected(NoVmVersionsError(id));
      if (*t == tag) return convert(*v);
    }
  }
  // Versions come in number order, so walking from the back finds the newest first. The decrement
  // follows the test: size 3 visits 2, 1, 0 and stops without wrapping the unsigned index.
  for (size_t i = versions->size(); i-- > 0;) {
    if (!uploading(*(*versions)[i])) return convert(*(*versions)[i]);
  }
  return std::unexpected(NoVmVersionsError(id));
}

Result<std::string> GetDownloadPath(std::string_view type, std::string_view file, std::string_view id, int number) {
  std::string path;
  if (type == "vm_file") {
    auto vm = VMsBackend()->Get(id);
    if (!vm) return std::unexpected(vm.error());
    // The number is used as given; unlike in GetVersion, a negative one does not select the newest
    // version.
    auto p = (*vm)->GetVersionByNumber(number)->GetDownloadPath(file);
    if (!p) return std::unexpected(p.error());
    path = *p;
  } else if (type == "image_file" || type == "state_file") {
    // The content stores join names into a path without looking at the disk, so the name is
    // checked here. A path for a file that does not exist is still returned.
    if (auto st = storage::CheckName("file name", file); !st) return std::unexpected(st.error());
    // The temporary pointer lives to the end of the statement, which keeps the store alive during
    // the call.
    path = (type == "image_file" ? ImageBackend() : SFBackend())->GetDownloadPath(file);
  } else {
    return std::unexpected(FileNotFoundError());
  }
  if (path.empty()) return std::unexpected(FileNotFoundError());
  return path;
}

storage::VMBackend::DiskSpace GetDiskInfo() { return VMsBackend()->DiskInfo(); }

}  // namespace registry::registry_logic
