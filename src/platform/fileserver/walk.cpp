/*
 * Walks a file tree depth-first: WalkDir stats the root and hands it to Walk, which reports each
 * path before its entries and passes errors and skip requests back up as a Status.
 */
#include <algorithm>

#include "platform/fileserver/fs.hpp"

namespace platform::fileserver {

namespace {
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Status Walk(const FileSystem& fs, const std::string& path, const FileInfo& info, const WalkDirFunc& fn) {
  // An error from fn, kSkipDir included, goes back unchanged; the caller's loop decides whether it
  // skips one directory or the remaining siblings.
  if (auto s = fn(path, &info, nullptr); !s) return s;
  if (!info.is_dir) return ok();
  auto f = fs.Open(path);
  Result<std::vector<FileInfo>> entries = f ? (*f)->Readdir(-1) : Result<std::vector<FileInfo>>(fail(f.error()));
  if (!entries) {
    auto s = fn(path, &info, &entries.error());
    if (!s) return s.error().is(kSkipDir) ? ok() : s;
    return ok();
  }
  // Readdir's contract states no order, so the name order of the walk comes from this sort.
  std::sort(entries->begin(), entries->end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  for (const auto& e : *entries) {
    auto s = Walk(fs, Join(path, e.name), e, fn);
    if (!s) {
      if (s.error().is(kSkipDir)) {
        if (e.is_dir) continue;  // skip only that directory
        return ok();             // a file asked to skip the rest of its directory
      }
      return s;
    }
  }
  return ok();
}
}  // namespace

Status WalkDir(const FileSystem& fs, const std::string& root, const WalkDirFunc& fn) {
  auto f = fs.Open(root);
  Result<FileInfo> info = f ? (*f)->Stat() : Result<FileInfo>(fail(f.error()));
  if (!info) {
    auto s = fn(root, nullptr, &info.error());
    if (!s && s.error().is(kSkipDir)) return ok();
    return s;
  }
  auto s = Walk(fs, root, *info, fn);
  // A skip at the root has no parent loop to absorb it, so it ends the walk as a success here.
  if (!s && s.error().is(kSkipDir)) return ok();
  return s;
}

}  // namespace platform::fileserver
