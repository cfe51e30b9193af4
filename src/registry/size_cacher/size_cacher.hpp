// The process-wide cache of template and version sizes. Nothing fills it today: the sizes
// live in the store's size files. The operations that change templates clear it, so an entry
// added later can never outlive the change that made it wrong.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace registry::size_cacher {

struct VmSize {
  std::map<std::string, int64_t> VersionSizes;  // version number (decimal) to size
  int64_t Size = 0;
};

class SizeCacher {
 public:
  // Sets the template's size to 0 when it has an entry.
  void ClearCache(std::string_view id);
  // With an empty version removes the template's entry, else that version's entry.
  void DeleteFromCache(std::string_view id, std::string_view version);
  void Set(std::string_view id, VmSize size);
  std::optional<VmSize> Get(std::string_view id) const;

 private:
  std::map<std::string, VmSize, std::less<>> Vms;
  mutable std::mutex lock;
};

SizeCacher& GetInstance();

}  // namespace registry::size_cacher
