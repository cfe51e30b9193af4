/*
 * Builds the error records of the template operations: each function pairs its own kind with a
 * fixed text, filled in with the template id and other details where it takes them. Nothing is
 * looked up or logged here.
 */
#include "registry/registry_logic/errors.hpp"

#include "platform/gofmt/gofmt.hpp"

namespace registry::registry_logic {

using platform::Error;
using platform::Sprintf;

Error VmNotFoundError(std::string_view vmId) { return Error(kVmNotFoundError, Sprintf("vm %s not found", vmId)); }

Error NoVmVersionsError(std::string_view vmId) {
  return Error(kNoVmVersionsError, Sprintf("there are no versions for vm %s", vmId));
}

Error VersionUploadError(std::string_view vmId) {
  return Error(kVersionUploadError, Sprintf("version upload failed for vm %s", vmId));
}

Error VersionAlreadyExistError(std::string_view vmId, std::string_view versionTag) {
  // The text names the tag first, the reverse of the parameter order.
  return Error(kVersionAlreadyExistError, Sprintf("version with tag %s already exist for vm %s", versionTag, vmId));
}

Error VersionUploadInProgressError(std::string_view vmId) {
  return Error(kVersionUploadInProgressError, Sprintf("version upload in progress for vm %s", vmId));
}

Error FileNotFoundError() { return Error(kFileNotFoundError, "no such file"); }

// A part appears only when its argument holds a value. Tag "x" alone for "a" gives "Did not find
// any versions with tag x ,for VM a"; number 3 alone gives "... with version number 3 for VM a".
Error VMVersionDoesNotExist(std::string_view vmId, std::optional<std::string> tag, std::optional<int> number) {
  std::string text = "Did not find any versions ";
  if (tag) text += Sprintf("with tag %s ,", *tag);
  if (number) text += Sprintf("with version number %v ", *number);
  text += Sprintf("for VM %s", vmId);
  return Error(kVMVersionDoesNotExist, text);
}

}  // namespace registry::registry_logic
