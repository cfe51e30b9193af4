/*
 * Keeps sizes by template id behind one mutex; Get returns a copy, so callers hold nothing that a
 * later change could invalidate.
 */
#include "registry/size_cacher/size_cacher.hpp"

namespace registry::size_cacher {

void SizeCacher::ClearCache(std::string_view id) {
  std::lock_guard lk(lock);
  // The per-version sizes stay, and an unknown id gets no entry.
  if (auto it = Vms.find(id); it != Vms.end()) it->second.Size = 0;
}

void SizeCacher::DeleteFromCache(std::string_view id, std::string_view version) {
  std::lock_guard lk(lock);
  auto it = Vms.find(id);
  if (it == Vms.end()) return;
  if (version.empty()) {
    Vms.erase(it);
  } else {
    it->second.VersionSizes.erase(std::string(version));
  }
}

void SizeCacher::Set(std::string_view id, VmSize size) {
  std::lock_guard lk(lock);
  Vms[std::string(id)] = std::move(size);
}

std::optional<VmSize> SizeCacher::Get(std::string_view id) const {
  std::lock_guard lk(lock);
  if (auto it = Vms.find(id); it != Vms.end()) return it->second;
  return std::nullopt;
}

SizeCacher& GetInstance() {
  // Built on the first call; C++ makes that initialisation happen once even with several threads.
  static SizeCacher c;
  return c;
}

}  // namespace registry::size_cacher
