// The progress of a template distribution on one node.
#include "controller/controller.hpp"
#include "controller/instance_keys.hpp"
#include "sevlog/sevlog.hpp"

namespace controller {

// Called by processProgressUpdate for a report whose request is no start request. The
// distribution records are not kept yet: a report for one is logged and completed.
Status Controller::processPullTemplateProgress(const cent_common::RequestProgressUpdate& update) {
  auto found = dao->Get(std::string(kDistRequestPrefix) + update.OrigRequestID,
                        platform::reflect::Ref(platform::reflect::type_of<std::string>(), nullptr));
  if (!found) return std::unexpected(found.error());
  if (*found && sevlog::V(1))
    sevlog::Infof("processProgressUpdate for PullTemplate: %s, progress %.2f (not recorded)\n", update.OrigRequestID,
                  update.Progress);
  return platform::ok();
}

}  // namespace controller
