// The disk store of templates and the two content stores.
#include <cerrno>

#include "registry/backend/disk/disk.hpp"
#include "platform/errors/try.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::disk {

// ---- ImageBackend

Status ImageBackend::Delete(std::string_view name) {
  if (auto st = storage::CheckName("file name", name); !st) return st;
  return provider_->DeleteFile({dir_}, name);
}

bool ImageBackend::FileExists(std::string_view name) {
  // A name that CheckName refuses is reported as absent, since a bool leaves no room for the
  // error.
  if (!storage::CheckName("file name", name)) return false;
  return provider_->PathExists({dir_}, name);
}

// The result is relative to the base path and the name is not checked here: directory "images_dir"
// and name "a.img" give "images_dir/a.img".
std::string ImageBackend::GetDownloadPath(std::string_view name) const { return dir_ + "/" + std::string(name); }

Result<int64_t> ImageBackend::GetFileSize(std::string_view name) {
  KOVA_TRY(storage::CheckName("file name", name));
  return provider_->FileSize({dir_}, name);
}

Result<std::unique_ptr<storage::WriteCloser>> ImageBackend::OpenFileForWriting(std::string_view name) {
  KOVA_TRY(storage::CheckName("file name", name));
  sevlog::V(10).Info("Opening file ", dir_, "/", name);
  auto w = provider_->OpenFile({dir_}, name);
  // Only a missing directory leads to a second attempt, and there is just one; other errors go
  // back unchanged. CreateDir accepts an existing directory, so two writers arriving together can
  // both get through.
  if (!w && IsNotExist(w.error())) {
    sevlog::V(10).Info("Got path error while trying to open ", dir_, "/", name);
    KOVA_TRY(provider_->CreateDir({dir_}));
    sevlog::V(10).Info("Created dir ", dir_);
    w = provider_->OpenFile({dir_}, name);
  }
  return w;
}

Result<std::unique_ptr<storage::ReadCloserSize>> ImageBackend::OpenReader(std::string_view name) {
  KOVA_TRY(storage::CheckName("file name", name));
  return provider_->OpenReader({dir_}, name);
}

// Both names are checked because both reach the file system. An existing file under the new name
// is replaced.
Status ImageBackend::Rename(std::string_view oldName, std::string_view newName) {
  if (auto st = storage::CheckName("file name", oldName); !st) return st;
  if (auto st = storage::CheckName("file name", newName); !st) return st;
  return provider_->Rename({dir_}, oldName, newName);
}

// ---- Backend

Result<std::vector<std::shared_ptr<storage::VM>>> Backend::List() {
  auto names = provider_->ListDir({vmDir_}, true);
  std::vector<std::shared_ptr<storage::VM>> out;
  if (!names) {
    // A store that has not been used yet has no template directory; it is created and the list is
    // empty instead of an error.
    if (IsNotExist(names.error())) {
      KOVA_TRY(provider_->CreateDir({vmDir_}));
      return out;
    }
    sevlog::Error(names.error().text());
    return std::unexpected(names.error());
  }
  for (auto& id : *names) out.push_back(std::make_shared<VM>(id, vmDir_, provider_));
  return out;
}

Result<std::shared_ptr<storage::VM>> Backend::Get(std::string_view id) {
  KOVA_TRY(storage::CheckID(id));
  // Opening with create makes an unknown id in a new store end in NotFoundError below and not in a
  // path error about the parent directory.
  auto dir = provider_->OpenDir({vmDir_}, true);
  if (!dir) {
    sevlog::Error("Can't list dir ", vmDir_);
    return std::unexpected(dir.error());
  }
  // The template is a real directory of that name (a link or a file is no template).
  auto st = dir->StatEntry(id);
  if (!st) {
    sevlog::Error("Can't list dir ", vmDir_);
    return std::unexpected(st.error());
  }
  if (!st->is_dir) return std::unexpected(storage::NotFoundError("Could not find VM" + std::string(id)));
  return std::shared_ptr<storage::VM>(std::make_shared<VM>(std::string(id), vmDir_, provider_));
}

// Succeeds for a template that already exists and leaves its content alone, because the directory
// is made only when missing.
Result<std::shared_ptr<storage::VM>> Backend::Create(std::string_view id) {
  KOVA_TRY(storage::CheckID(id));
  KOVA_TRY(provider_->CreateDir({vmDir_, id}));
  return std::shared_ptr<storage::VM>(std::make_shared<VM>(std::string(id), vmDir_, provider_));
}

// Deleting an unknown template succeeds. An existing one is first renamed to a hidden name, so
// List stops showing it before its files are gone.
Status Backend::Delete(std::string_view id) {
  if (auto st = storage::CheckID(id); !st) return st;
  return provider_->DeleteDir({vmDir_}, id);
}

// The directory's time moves when a template is added, removed or renamed, but not when something
// changes deeper inside one. If it can't be read, the current time is returned, which makes the
// store look just changed.
platform::Time Backend::LastUpdated() {
  auto dir = provider_->OpenDir({vmDir_});
  if (dir) {
    if (auto st = dir->StatSelf()) return st->mtime;
  }
  sevlog::Error("Error stating vm dir");
  return platform::Time::Now();
}

Result<std::vector<std::string>> Backend::SplitPath(std::string_view path) const {
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes path.size(), so an empty path or a trailing slash yields an empty element
  // that CheckName gets to judge. "vm1/0/disk.img" is cut at i = 0, 4 and 6, then i becomes 15,
  // past the length of 14. A successful result thus has at least one element, which the callers'
  // back() needs.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view p = path.substr(i, j - i);
    KOVA_TRY(storage::CheckName("path element", p));
    parts.emplace_back(p);
    i = j + 1;
  }
  return parts;
}

// The path is relative to the template directory, such as "vm1/0/disk.img", without that
// directory's own name.
Result<int64_t> Backend::GetFileSize(std::string_view path) {
  auto parts = SplitPath(path);
  if (!parts) return std::unexpected(parts.error());
  auto dir = provider_->OpenDir({vmDir_});
  if (!dir) return std::unexpected(dir.error());
  // Opens each element but the last, one level at a time, so a link in the middle of the path is
  // refused. Writing i + 1 < size avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    auto sub = dir->Sub((*parts)[i]);
    if (!sub) return std::unexpected(sub.error());
    dir = std::move(sub);
  }
  auto st = dir->StatEntry(parts->back());
  if (!st) return std::unexpected(st.error());
  // A directory or a link as the last element is reported as missing, just like a name that does
  // not exist.
  if (!st->is_regular) return std::unexpected(PathError("stat", dir->Child(parts->back()), ENOENT));
  return st->size;
}

// Takes the same path form and the same walk as GetFileSize. The returned reader works on the
// file's own descriptor, so the directory handles may close on return.
Result<std::unique_ptr<storage::ReadCloserSize>> Backend::OpenReader(std::string_view path) {
  auto parts = SplitPath(path);
  if (!parts) return std::unexpected(parts.error());
  auto dir = provider_->OpenDir({vmDir_});
  if (!dir) return std::unexpected(dir.error());
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    auto sub = dir->Sub((*parts)[i]);
    if (!sub) return std::unexpected(sub.error());
    dir = std::move(sub);
  }
  // Reuse the provider's reader over the opened directory chain.
  auto fd = dir->OpenRead(parts->back());
  if (!fd) return std::unexpected(fd.error());
  return MakeReader(*fd, dir->Child(parts->back()));
}

}  // namespace registry::disk
