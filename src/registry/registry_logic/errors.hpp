// The error records of the template operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"

namespace registry::registry_logic {

KOVA_ERROR_KIND(kVmNotFoundError, "VmNotFoundError");
KOVA_ERROR_KIND(kNoVmVersionsError, "NoVmVersionsError");
KOVA_ERROR_KIND(kVersionUploadError, "VersionUploadError");
KOVA_ERROR_KIND(kVersionAlreadyExistError, "VersionAlreadyExistError");
KOVA_ERROR_KIND(kVersionUploadInProgressError, "VersionUploadInProgressError");
KOVA_ERROR_KIND(kFileNotFoundError, "FileNotFoundError");
KOVA_ERROR_KIND(kVMVersionDoesNotExist, "VMVersionDoesNotExist");

// "vm %s not found"
platform::Error VmNotFoundError(std::string_view vmId);
// "there are no versions for vm %s"
platform::Error NoVmVersionsError(std::string_view vmId);
// "version upload failed for vm %s"
platform::Error VersionUploadError(std::string_view vmId);
// "version with tag %s already exist for vm %s"
platform::Error VersionAlreadyExistError(std::string_view vmId, std::string_view versionTag);
// "version upload in progress for vm %s"
platform::Error VersionUploadInProgressError(std::string_view vmId);
// "no such file"
platform::Error FileNotFoundError();
// "Did not find any versions ", "with tag %s ," when a tag is given, "with version number %v "
// when a number is given, "for VM %s".
platform::Error VMVersionDoesNotExist(std::string_view vmId, std::optional<std::string> tag, std::optional<int> number);

}  // namespace registry::registry_logic
