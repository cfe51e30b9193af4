// The registry's records as the controller reads them: the reply envelope, the status and disk
// payloads, and one template with its versions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cent_common/records.hpp"
#include "platform/reflect/reflect.hpp"

namespace registry_client {

// The envelope of every registry reply. Only Status decides success ("OK"); Body is decoded
// straight into the operation's own record.
template <class T>
struct RegistryResponse {
  std::string Status;
  T Body{};
  std::string Message;
};

struct RegistryStatusResponse {
  std::string Status;
  std::string Version;
};

// Byte counts of the registry's storage file system.
struct RegistryDiskResponse {
  uint64_t Total = 0;
  uint64_t Free = 0;
};

// One version of a template, as the registry describes it; handed on unchanged.
struct VmVersion {
  int64_t Number = 0;  // position among the template's versions, from 0
  std::string Tag;     // empty when untagged
  std::string ConfigFile;
  std::string NvRamFile;
  std::vector<std::string> Images;
  std::vector<std::string> StateFiles;
  std::string Description;
  std::string StateFile;
  int64_t Size = 0;  // bytes
};

// One template. A version the registry sends as null stays an absent entry.
struct VM {
  std::string Id;
  std::string Name;
  std::vector<std::optional<VmVersion>> Versions;

  // True when a version carries exactly this tag (the empty tag matches an untagged version).
  bool HasTag(const std::string& tag) const;
  bool HasVersionNumber(uint64_t number) const;
};

// The payloads of the routes, one envelope each.
using FirstFormList = std::vector<std::map<std::string, std::string>>;  // [{id: name}, ...]
using SecondFormList = std::optional<std::vector<cent_common::VMListItem>>;
using ApiVersionBody = std::map<std::string, std::string>;  // {"version": ...}

}  // namespace registry_client

KOVA_DECLARE_TYPE(registry_client::RegistryStatusResponse);
KOVA_DECLARE_TYPE(registry_client::RegistryDiskResponse);
KOVA_DECLARE_TYPE(registry_client::VmVersion);
KOVA_DECLARE_TYPE(registry_client::VM);
KOVA_DECLARE_TYPE(registry_client::RegistryResponse<registry_client::RegistryStatusResponse>);
KOVA_DECLARE_TYPE(registry_client::RegistryResponse<registry_client::VM>);
KOVA_DECLARE_TYPE(registry_client::RegistryResponse<registry_client::FirstFormList>);
KOVA_DECLARE_TYPE(registry_client::RegistryResponse<registry_client::SecondFormList>);
KOVA_DECLARE_TYPE(registry_client::RegistryResponse<registry_client::RegistryDiskResponse>);
KOVA_DECLARE_TYPE(registry_client::RegistryResponse<platform::Any>);
KOVA_DECLARE_TYPE(registry_client::RegistryResponse<registry_client::ApiVersionBody>);
