// Deleting templates and reverting them, with the content files nothing else lists.
//
// Order of a removal, so that neither a failure nor a crash loses data that a remaining
// version needs: first gather every reference (any failure ends the call before anything is
// removed), then remove the versions or the template (each directory renamed to a hidden name
// in one step, newest version first, so the numbering never has a gap), and only then the
// content files that nothing lists any more. Every failure is reported.
#include <cerrno>
#include <set>

#include "registry/backend/disk/fsops.hpp"
#include "registry/registry_logic/registry_logic.hpp"
#include "registry/size_cacher/size_cacher.hpp"
#include "sevlog/sevlog.hpp"
#include "utils/utils.hpp"

namespace registry::registry_logic {

namespace {

struct Names {
  std::set<std::string> images;
  std::set<std::string> states;
};

Status AddVersionNames(dao::Version& v, Names& into) {
  auto images = v.GetImages();
  if (!images) return std::unexpected(images.error());
  auto states = v.GetStateFiles();
  if (!states) return std::unexpected(states.error());
  into.images.insert(images->begin(), images->end());
  into.states.insert(states->begin(), states->end());
  return platform::ok();
}

// The names listed by every version (committed or an upload in progress) of every template
// but the one left out. An upload in progress has no readable lists, so gathering fails
// while one runs anywhere.
Result<Names> getReferencedFiles(std::string_view exclude) {
  Names out;
  auto vms = VMsBackend()->List();
  if (!vms) return std::unexpected(vms.error());
  for (auto& vm : *vms) {
    if (vm->ID() == exclude) continue;
    auto versions = vm->Versions();
    if (!versions) return std::unexpected(versions.error());
    for (auto& v : *versions) {
      if (auto st = AddVersionNames(*v, out); !st) return std::unexpected(st.error());
    }
  }
  return out;
}

// Deletes each candidate that is not kept; a file already gone is only logged.
void deleteFiles(const std::set<std::string>& candidates, const std::set<std::string>& kept, dao::ImageBackend& store,
                 std::vector<Error>& errors) {
  for (const auto& name : candidates) {
    if (name.empty() || kept.contains(name)) continue;
    if (auto st = store.Delete(name); !st) {
      sevlog::Error("Error deleting file: ", st.error().text());
      if (disk::ErrnoOf(st.error()) != ENOENT) errors.push_back(st.error());
    }
  }
}

Status Joined(std::vector<Error> errors) {
  if (errors.empty()) return platform::ok();
  if (errors.size() == 1) return std::unexpected(std::move(errors[0]));
  return std::unexpected(utils::NewMultiError(errors).ToError());
}

}  // namespace

Status DeleteVmAndFiles(std::string_view id) {
  std::lock_guard lk(StoreLock());
  auto vm = VMsBackend()->Get(id);
  if (!vm) return std::unexpected(vm.error());
  auto versions = (*vm)->Versions();
  if (!versions) return std::unexpected(versions.error());
  Names candidates;
  for (auto& v : *versions) {
    if (auto st = AddVersionNames(*v, candidates); !st) return st;
  }
  auto kept = getReferencedFiles(id);
  if (!kept) return std::unexpected(kept.error());

  std::vector<Error> errors;
  auto removed = VMsBackend()->Delete(id);
  size_cacher::GetInstance().DeleteFromCache(id, "");
  if (!removed) {
    errors.push_back(removed.error());
    // The removal renames the template away first: when that failed, its versions still list
    // their files and none may go.
    auto still = VMsBackend()->Get(id);
    if (still || !storage::IsNotFoundError(still.error())) return Joined(std::move(errors));
  }
  deleteFiles(candidates.images, kept->images, *ImageBackend(), errors);
  deleteFiles(candidates.states, kept->states, *SFBackend(), errors);
  return Joined(std::move(errors));
}

Status DeleteVersion(std::string_view id, std::string_view tag, int number) {
  std::lock_guard lk(StoreLock());
  auto vm = VMsBackend()->Get(id);
  if (!vm) return std::unexpected(vm.error());
  sevlog::Info("vm: ", id);
  auto versions = (*vm)->Versions();
  if (!versions) return std::unexpected(versions.error());
  if (versions->empty()) return std::unexpected(VMVersionDoesNotExist(id, std::string(tag), std::nullopt));

  std::shared_ptr<dao::Version> chosen;
  bool byTag = false, byNumber = false;
  for (auto& v : *versions) {
    auto t = v->Tag();
    if (!t) return std::unexpected(t.error());
    if (!tag.empty() && *t == tag) {
      chosen = v;
      byTag = true;
      break;
    }
    if (number >= 0 && v->Number() == number) {
      chosen = v;
      byNumber = true;
      break;
    }
  }
  if (!chosen) chosen = versions->back();
  if (!tag.empty() && !byTag) {
    sevlog::Info("No such tag: ", tag);
    return std::unexpected(VMVersionDoesNotExist(id, std::string(tag), std::nullopt));
  }
  // Given both, the walk settles on one of them and the other counts as missing: a revert
  // given a tag and a number never removes anything.
  if (number >= 0 && !byNumber) {
    sevlog::Info("No such version: ", number);
    return std::unexpected(VMVersionDoesNotExist(id, std::nullopt, number));
  }

  int k = chosen->Number();
  // The names of each version, and those of every other template: any failure here ends the
  // revert before anything is removed.
  std::vector<Names> perVersion(versions->size());
  for (size_t i = 0; i < versions->size(); ++i) {
    if (auto st = AddVersionNames(*(*versions)[i], perVersion[i]); !st) return st;
  }
  auto others = getReferencedFiles(id);
  if (!others) return std::unexpected(others.error());

  std::vector<Error> errors;
  auto& cache = size_cacher::GetInstance();
  // Newest first, so that a failure leaves the numbering without a gap; the versions below
  // the one that failed stay, and so do the files they list.
  size_t remaining = versions->size();
  while (remaining > 0 && (*versions)[remaining - 1]->Number() >= k) {
    int n = (*versions)[remaining - 1]->Number();
    if (auto st = (*vm)->DeleteVersion(n); !st) {
      errors.push_back(st.error());
      break;
    }
    --remaining;
    cache.DeleteFromCache(id, std::to_string(n));
    cache.DeleteFromCache(id, "");
    (void)(*vm)->SetSize(0);
  }
  Names candidates, kept = std::move(*others);
  for (size_t i = 0; i < versions->size(); ++i) {
    auto& into = i < remaining ? kept : candidates;
    into.images.insert(perVersion[i].images.begin(), perVersion[i].images.end());
    into.states.insert(perVersion[i].states.begin(), perVersion[i].states.end());
  }
  deleteFiles(candidates.images, kept.images, *ImageBackend(), errors);
  deleteFiles(candidates.states, kept.states, *SFBackend(), errors);
  return Joined(std::move(errors));
}

}  // namespace registry::registry_logic
