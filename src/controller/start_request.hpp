// The body of a user's start request, as the REST API decodes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cent_common/records.hpp"
#include "cent_common/tasks.hpp"
#include "platform/reflect/reflect.hpp"

namespace controller {

struct StartVMRequest {
  std::string VmID;
  std::optional<uint64_t> Count;
  std::optional<std::string> Tag;
  std::optional<uint64_t> Version;
  std::optional<std::string> NodeID;
  std::optional<std::string> NameTemplate;
  std::optional<std::string> Script;
  std::optional<int64_t> ScriptRunCondition;
  std::optional<int64_t> Priority;
  std::optional<std::string> GroupId;
  std::optional<std::string> USBDevice;
  std::optional<std::string> ExternalID;
  std::optional<std::string> Name;
  std::optional<int64_t> VCPU;
  std::optional<int64_t> VRAM;
  cent_common::InstanceMetadata Metadata;
  std::optional<std::string> MacAddress;

  // The node's start request with the fields taken over from the user's; StartVM fills in
  // the rest.
  cent_common::StartVmRequest ToCommonRequest() const;
};

}  // namespace controller

KOVA_DECLARE_TYPE(controller::StartVMRequest);
