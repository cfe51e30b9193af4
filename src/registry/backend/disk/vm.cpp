// Templates, versions and uploads of the disk store.
#include <algorithm>
#include <cerrno>

#include "registry/backend/disk/disk.hpp"
#include "platform/errors/try.hpp"
#include "registry/common/common.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::disk {

namespace {
constexpr std::string_view kUploadSuffix = ".upload";
constexpr std::string_view kProgressFile = ".progress";
constexpr size_t kMaxListLine = 64 * 1024 - 1;

std::string Joined(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

// Reads a version's configuration file: an open failure or a YAML error is an error, a read
// failure gives an empty record.
Result<common::VersionConfigFile> ReadConfig(const DiskProvider& p, DiskProvider::Path dir, std::string_view file) {
  auto r = p.OpenReader(dir, file);
  if (!r) return std::unexpected(r.error());
  std::string text;
  char buf[16384];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    if (!n) return common::VersionConfigFile{};
    if (*n == 0) break;
    text.append(buf, *n);
  }
  (void)(*r)->Close();
  return common::ParseVersionConfigFile(text);
}
}  // namespace

// ---- VM

Result<std::vector<std::string>> VM::VersionDirs() {
  auto dirs = provider_->ListDir({vmDir_, id_}, true);
  if (!dirs) return dirs;
  std::sort(dirs->begin(), dirs->end(), ByIntValue());
  sevlog::V(10).Info("VM dir ", provider_->Join({vmDir_, id_}), " dirs are ", Joined(*dirs, ", "));
  return dirs;
}

Result<std::vector<std::shared_ptr<storage::Version>>> VM::Versions() {
  auto dirs = VersionDirs();
  if (!dirs) return std::unexpected(dirs.error());
  sevlog::Info(int64_t(dirs->size()), " Version dirs for VM ", id_, " ", Joined(*dirs, ", "));
  std::vector<std::shared_ptr<storage::Version>> out;
  int n = 0;
  for (auto& d : *dirs) {
    sevlog::Info(id_, " Creating version ", d);
    out.push_back(std::make_shared<Version>(shared_from_this(), d, n++));
  }
  return out;
}

std::shared_ptr<storage::Version> VM::GetVersionByNumber(int number) {
  return std::make_shared<Version>(shared_from_this(), std::to_string(number), number);
}

Status VM::DeleteVersion(int number) {
  // The directory at that position of the listing: the upload directory there, or the
  // version's own directory (the number in decimal while the numbering has no gap).
  std::string dir = std::to_string(number);
  if (auto dirs = VersionDirs(); dirs && number >= 0 && size_t(number) < dirs->size()) dir = (*dirs)[size_t(number)];
  return provider_->DeleteDir({vmDir_, id_}, dir);
}

Result<std::string> VM::Name() {
  auto dirs = VersionDirs();
  if (!dirs) return std::unexpected(dirs.error());
  for (size_t i = dirs->size(); i-- > 0;) {
    if ((*dirs)[i].ends_with(kUploadSuffix)) continue;
    Version v(shared_from_this(), (*dirs)[i], int(i));
    auto cfg = ReadConfig(*provider_, {vmDir_, id_, (*dirs)[i]}, v.GetConfigFile());
    if (!cfg) return std::unexpected(cfg.error());
    return cfg->Name;
  }
  return std::string();
}

Result<std::shared_ptr<storage::VersionUpload>> VM::NewVersion() {
  auto dirs = VersionDirs();
  if (!dirs) return std::unexpected(dirs.error());
  std::string name = std::to_string(dirs->size()) + std::string(kUploadSuffix);
  auto vmd = provider_->OpenDir({vmDir_, id_});
  if (!vmd) return std::unexpected(vmd.error());
  // The upload directory appears with its progress file already in it, and only when no
  // directory of its name exists: of two uploads that start together, one gets it.
  std::string tmp = TempName();
  KOVA_TRY(vmd->MakeDir(tmp));
  auto made = vmd->Sub(tmp);
  Status st = made ? made->Touch(kProgressFile) : Status(std::unexpected(made.error()));
  if (st) st = vmd->RenameNoReplace(tmp, name);
  if (!st) {
    (void)vmd->RemoveAll(tmp);
    return std::unexpected(st.error());
  }
  Dir own(made->Release(), vmd->Child(name));
  return std::shared_ptr<storage::VersionUpload>(
      std::make_shared<VersionUpload>(shared_from_this(), name, std::move(own)));
}

Result<int64_t> VM::Size() { return provider_->ReadSize({vmDir_, id_}); }

Status VM::SetSize(int64_t size) { return provider_->WriteSize({vmDir_, id_}, size); }

// ---- Version

std::string Version::GetConfigFile() {
  const auto& p = *vm_->provider();
  auto names = p.ListDir({vm_->vmDir(), vm_->ID(), versionNumberString_}, false);
  if (!names) {
    sevlog::Error(names.error().text());
    return "";
  }
  for (const auto& n : *names) {
    sevlog::V(10).Info("Version file for VM ", vm_->ID(), " ", n);
    if (n.ends_with(".yaml")) {
      sevlog::V(10).Info("config file ", n, " chosen as config file for vm ", vm_->ID(), " from version ",
                         versionNumberString_);
      return n;
    }
  }
  return vm_->ID() + ".yaml";
}

Result<std::string> Version::GetDescription() {
  auto cfg = ReadConfig(*vm_->provider(), {vm_->vmDir(), vm_->ID(), versionNumberString_}, GetConfigFile());
  if (!cfg) return std::unexpected(cfg.error());
  return cfg->Description;
}

std::string Version::GetStateFile() {
  auto cfg = ReadConfig(*vm_->provider(), {vm_->vmDir(), vm_->ID(), versionNumberString_}, GetConfigFile());
  return cfg ? cfg->StateFile : "";
}

Result<std::string> Version::GetDownloadPath(std::string_view file) {
  KOVA_TRY(storage::CheckName("file name", file));
  if (!vm_->provider()->PathExists({vm_->vmDir(), vm_->ID(), versionNumberString_}, file))
    return std::unexpected(storage::NotFoundError(""));
  return vm_->vmDir() + "/" + vm_->ID() + "/" + versionNumberString_ + "/" + std::string(file);
}

Result<std::vector<std::string>> Version::ReadList(std::string_view file) {
  auto text = vm_->provider()->ReadWhole({vm_->vmDir(), vm_->ID(), versionNumberString_}, file);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> names;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxListLine) break;  // an overlong line ends the list
    if (line.ends_with('\r')) line.remove_suffix(1);
    names.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return names;
}

Result<int64_t> Version::GetSize() { return vm_->provider()->ReadSize({vm_->vmDir(), vm_->ID(), versionNumberString_}); }

Status Version::SetSize(int64_t size) {
  return vm_->provider()->WriteSize({vm_->vmDir(), vm_->ID(), versionNumberString_}, size);
}

Result<bool> Version::IsUploading() { return versionNumberString_.ends_with(kUploadSuffix); }

Result<platform::Time> Version::LastUpdated() {
  auto dir = vm_->provider()->OpenDir({vm_->vmDir(), vm_->ID(), versionNumberString_});
  if (!dir) return std::unexpected(dir.error());
  auto st = dir->StatEntry(kProgressFile);
  if (!st) return std::unexpected(st.error());
  if (st->exists) return st->mtime;
  // An upload directory whose progress file is gone counts from the directory's own time.
  auto self = dir->StatSelf();
  if (!self) return std::unexpected(self.error());
  return self->mtime;
}

Result<std::string> Version::Tag() {
  return vm_->provider()->ReadWhole({vm_->vmDir(), vm_->ID(), versionNumberString_}, "tag");
}

// ---- VersionUpload

Result<Dir> VersionUpload::Parent(bool* own) const {
  auto vmd = vm_->provider()->OpenDir({vm_->vmDir(), vm_->ID()});
  if (!vmd) return vmd;
  *own = dir_.IsEntrySelf(*vmd, versionDirName_);
  return vmd;
}

Status VersionUpload::Commit() {
  const auto& id = vm_->ID();
  sevlog::Info("Commiting ", id, " version ", versionDirName_);
  sevlog::Info("Commiting ", id, " version ", versionDirName_, " Deleting progress file");
  std::string newName = versionDirName_;
  for (size_t pos; (pos = newName.find(kUploadSuffix)) != std::string::npos;) newName.erase(pos, kUploadSuffix.size());
  sevlog::Info("renaming ", id, " version ", versionDirName_, " to ", newName);
  bool own = false;
  auto vmd = Parent(&own);
  if (!vmd) return std::unexpected(vmd.error());
  // An upload that a later one took over (its heartbeat had stopped) has no directory left.
  if (!own) return std::unexpected(PathError("rename", vmd->Child(versionDirName_), ENOENT));
  // The directory is renamed first: until then it stays an upload with its heartbeat, so a
  // crash never leaves an upload without one. The progress file of a committed version is
  // hidden and harmless; it is removed right after.
  if (auto st = vmd->RenameNoReplace(versionDirName_, newName); !st) return st;
  (void)dir_.Unlink(kProgressFile);
  return platform::ok();
}

Result<std::unique_ptr<storage::WriteCloser>> VersionUpload::OpenFileForWriting(std::string_view name) {
  // A plain name; the upload builder also keeps clients off the store's own names.
  KOVA_TRY(storage::CheckName("file name", name));
  return OpenFileForWritingUnchecked(name);
}

Result<std::unique_ptr<storage::WriteCloser>> VersionUpload::OpenFileForWritingUnchecked(std::string_view name) {
  auto d = dir_.Dup();
  if (!d) return std::unexpected(d.error());
  auto f = TempFile::Create(std::move(*d), std::string(name));
  if (!f) return std::unexpected(f.error());
  return MakeWriter(std::move(*f));
}

Status VersionUpload::Rollback() {
  bool own = false;
  auto vmd = Parent(&own);
  if (!vmd) return IsNotExist(vmd.error()) ? Status(platform::ok()) : Status(std::unexpected(vmd.error()));
  // Taken over: the later upload removed this one's directory already.
  if (!own) return platform::ok();
  return vmd->RemoveAllAtomically(versionDirName_);
}

Status VersionUpload::SetTag(std::string_view tag) {
  auto w = OpenFileForWritingUnchecked("tag");
  if (!w) return std::unexpected(w.error());
  KOVA_TRY((*w)->Write(tag));
  return (*w)->Close();
}

Status VersionUpload::Touch() { return dir_.Touch(kProgressFile); }

}  // namespace registry::disk
