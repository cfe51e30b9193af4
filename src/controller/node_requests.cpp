// Node configuration, agent upgrade and unregistering: the operations that change a node's
// configuration, the pending-request markers, the handlers of the nodes' replies, the forced
// upgrade of every agent and the listener of the queue "node-unregister".
//
// A marker `/nodeConfig/N/R` or `/nodeAgentUpgrade/N/R` says that request R is on its way to
// node N. It is always written in one transaction with a write of the node record, so a
// handler that read the record before and is about to send the same request finds the record
// changed, reads again and sees the marker.
#include "controller/node_requests.hpp"

#include "controller/controller.hpp"
#include "eventLog/eventLog.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"
#include "utils/utils.hpp"

namespace controller {

using cent_common::NodeConfigRequest;
using cent_common::PKGInstallRequest;

// Edits node records and exchanges requests and replies with the nodes. Record edits go through
// editNodeRecord, which decodes the record, lets a callback change it and commits the result
// together with any marker writes or deletes. ConfigNode and SetNodeLogging only store a higher
// configuration version; the node's next report then shows a different version, and the report
// handler sends the configuration. An upgrade is committed first and posted afterwards, and the
// node's reply sets the state back and drops the marker. Unregistering runs in its own listener
// loop.
std::string NodeConfigMarkerPrefix(const std::string& nodeId) {
  return std::string(kNodeConfigPrefix) + nodeId + "/";
}

std::string NodeUpgradeMarkerPrefix(const std::string& nodeId) {
  return std::string(kNodeAgentUpgradePrefix) + nodeId + "/";
}

// Only encodes the request and pairs it with its key and lifetime. Nothing is stored until the
// caller adds the result to update.Puts and that edit commits.
Result<cent_common::RecordUpdate::LeasedPut> MarkerPut(cent_common::DAO& dao, std::string key,
                                                       platform::reflect::CRef request, Duration ttl) {
  auto enc = dao.Encode(request);
  if (!enc) return std::unexpected(enc.error());
  return cent_common::RecordUpdate::LeasedPut{std::move(key), std::move(*enc), ttl};
}

// The callback's result steers the write: an error abandons the edit, false gives an empty update,
// which also drops any Puts or Deletes it had added, and true encodes the node and commits it with
// them. The callback may run again on a fresh read, so it must reset whatever it keeps outside
// itself.
Result<bool> Controller::editNodeRecord(const std::string& nodeId, const NodeRecordEdit& edit) {
  return dao->GetAndUpdateRecord(
      std::string(kNodesPrefix) + nodeId,
      [&](const std::optional<std::string>& stored,
          const cent_common::PrefixCount& count) -> Result<cent_common::RecordUpdate> {
        // Built anew in each run, so changes made by an earlier run never leak into the next.
        Node node;
        bool found = false;
        if (stored) {
          if (auto d = dao->Decode(*stored, node); d)
            found = true;
          else {
            sevlog::Errorf("node record %s does not decode: %v", sevlog::Untrusted(nodeId), d.error());
            // A failed decode may have filled some fields, so they are cleared. With found still
            // false the callback treats the record as absent: ConfigNode refuses it, while a
            // status report builds a new one over it.
            node = Node{};
          }
        }
        cent_common::RecordUpdate update;
        auto write = edit(node, found, count, update);
        if (!write) return std::unexpected(write.error());
        if (!*write) return cent_common::RecordUpdate{};
        auto enc = dao->Encode(node);
        if (!enc) return std::unexpected(enc.error());
        update.Value = std::move(*enc);
        return update;
      });
}

// The node's identifier is also its queue's name. A missing queue manager or queue comes back as
// an error, and no marker is written or removed here.
Status Controller::postToNode(const std::string& nodeId, std::shared_ptr<cent_common::Task> task) {
  auto queue = queueManager ? queueManager->GetQueue(nodeId) : nullptr;
  if (!queue) return platform::fail(platform::Sprintf("no queue for node %q", nodeId));
  auto posted = queue->Post(cent_common::PostRequest{std::move(task), Duration{}});
  if (!posted) return std::unexpected(posted.error());
  return platform::ok();
}

// Expects the marker to be committed already. The node's state is left as it is on failure; with
// the marker gone, the next report no longer counts an upgrade as pending and is processed
// normally.
Status Controller::postUpgradeRequest(const std::string& nodeId, std::shared_ptr<PKGInstallRequest> request) {
  sevlog::Info("Sending node upgrade request to " + nodeId);
  std::string marker = NodeUpgradeMarkerPrefix(nodeId) + request->RequestId;
  if (auto s = postToNode(nodeId, request); !s) {
    sevlog::Error("Error posting PKGInstallRequest: ", s.error());
    // Without this removal the undelivered upgrade would count as pending until the marker
    // expired. If the removal fails too, its error is returned in place of the posting error.
    if (auto r = dao->Remove(marker); !r) return r;
    return s;
  }
  sevlog::Info("Sent node upgrade request to " + nodeId);
  return platform::ok();
}

Status Controller::postConfigRequest(const std::string& nodeId, std::shared_ptr<NodeConfigRequest> request) {
  if (auto s = postToNode(nodeId, request); !s) return s;
  sevlog::Infof("sendNodeConfigRequest: reqID %s\n", request->RequestId);
  return platform::ok();
}

// Zero, empty or unset fields mean "leave as stored", so MaxVMCount cannot be set to 0 this way.
// No request is posted here: if the stored version goes from 4 to 5, a report that still carries
// ConfigVersion 4 makes the report handler send the configuration.
Status Controller::ConfigNode(const std::string& nodeId, const cent_common::ConfigNodeRequest& request) {
  sevlog::Infof("ConfigNode: %s,%v\n", nodeId, request);
  auto wrote = editNodeRecord(nodeId, [&](Node& node, bool found, auto&, auto&) -> Result<bool> {
    if (!found) return platform::fail(kNodeNotFoundError, "No such node");
    // Raised even when no field changes, so an empty request still gets the configuration sent
    // again.
    ++node.Config.Version;
    if (request.MaxVMCount != 0) node.Config.MaxVMCount = request.MaxVMCount;
    if (request.Name) node.Config.Name = request.Name;
    if (request.Host) node.Config.HostName = request.Host;
    if (!request.CapacityMode.empty()) node.Config.CapacityMode = request.CapacityMode;
    if (request.VCPUOverride != 0) node.Config.VCPUOverride = request.VCPUOverride;
    if (request.RAMOverride != 0) node.Config.RAMOverride = request.RAMOverride;
    // The request's flag has the opposite sense of the stored one: true stores UseLogServer as
    // false, and unset keeps the current value.
    if (request.DisableCentralLogging) node.Config.UseLogServer = !*request.DisableCentralLogging;
    return true;
  });
  if (!wrote) {
    if (wrote.error().is(kNodeNotFoundError)) sevlog::Infof("ConfigNode: %s failed\n", nodeId);
    return std::unexpected(wrote.error());
  }
  // An unset optional becomes an empty Any, so the event carries the key either way.
  auto optionalText = [](const std::optional<std::string>& v) { return v ? platform::Any(*v) : platform::Any(); };
  eventLog::Send(eventLog::EventData{{"name", "ConfigNode"},
                                     {"type", "apiAction"},
                                     {"sub_type", "nodeAction"},
                                     {"node_id", nodeId},
                                     {"max_vm_count", platform::Any(request.MaxVMCount)},
                                     {"node_name", optionalText(request.Name)},
                                     {"host", optionalText(request.Host)}});
  return platform::ok();
}

// Works like ConfigNode: the version goes up even when the flag already has this value, and
// delivery is left to the node's next report.
Status Controller::SetNodeLogging(bool flag, const std::string& nodeId) {
  auto wrote = editNodeRecord(nodeId, [&](Node& node, bool found, auto&, auto&) -> Result<bool> {
    if (!found) return platform::fail(kNodeNotFoundError, "No such node");
    ++node.Config.Version;
    node.Config.UseLogServer = flag;
    return true;
  });
  if (!wrote) {
    if (wrote.error().is(kNodeNotFoundError)) sevlog::Infof("updateConfigNodeLogging for node %s failed\n", nodeId);
    return std::unexpected(wrote.error());
  }
  eventLog::Send(
      eventLog::EventData{{"name", "SetNodeLogging"}, {"type", "apiAction"}, {"node_id", nodeId}, {"setCentralLogging", flag}});
  return platform::ok();
}

namespace {

// A store failure is passed on as an error, so a caller cannot mistake it for "nothing pending".
// The failure text is only the start of the log line.
Result<bool> AnyUnder(cent_common::DAO& dao, const std::string& prefix, const char* failure) {
  auto keys = dao.GetKeysWithPrefix(prefix);
  if (!keys) {
    sevlog::Error(failure, keys.error());
    return std::unexpected(keys.error());
  }
  return !keys->empty();
}

}  // namespace

Result<bool> Controller::nodeConfigPending(const std::string& nodeId) {
  return AnyUnder(*dao, NodeConfigMarkerPrefix(nodeId), "error while getting node config requests, ");
}

Result<bool> Controller::nodeUpgradePending(const std::string& nodeId) {
  sevlog::Info("Checking if node " + nodeId + " is upgrading");
  return AnyUnder(*dao, NodeUpgradeMarkerPrefix(nodeId), "error while getting upgrade requests, ");
}

// The marker goes whatever RequestStatus says. If the node still reports another configuration
// version afterwards, the report handler is free to send a new request.
Status Controller::processNodeConfigRespose(const cent_common::NodeConfigResponse& reply) {
  sevlog::Infof("processNodeConfigResponse: %s, status %v\n", reply.NodeId, reply.RequestStatus);
  return dao->Remove(NodeConfigMarkerPrefix(reply.NodeId) + reply.RequestId);
}

Status Controller::sendNodeUpgradeRequest(const std::string& nodeId, const std::string& version, bool forced) {
  auto request = cent_common::NewPKGInstallRequest(AgentPath, version);
  if (!request) return std::unexpected(request.error());
  request->Force = forced;
  // The request and its RequestId are made once, outside the edit, so a repeated run writes the
  // same marker key and the posted request matches it.
  auto shared = std::make_shared<PKGInstallRequest>(std::move(*request));
  std::string marker = NodeUpgradeMarkerPrefix(nodeId) + shared->RequestId;
  // The stored record (never a listing's Offline view) becomes "Updating" together with the
  // marker; a node deleted meanwhile is not made anew.
  auto wrote = editNodeRecord(nodeId, [&](Node& node, bool found, auto&, cent_common::RecordUpdate& update) -> Result<bool> {
    if (!found) return platform::fail(kNodeNotFoundError, "No such node");
    node.State = std::string(kNodeUpdating);
    auto put = MarkerPut(*dao, marker, *shared, NodeRequestMarkerTTL);
    // Failing here abandons the whole edit, so the node is not left "Updating" without a marker.
    if (!put) return std::unexpected(put.error());
    update.Puts.push_back(std::move(*put));
    return true;
  });
  if (!wrote) return std::unexpected(wrote.error());
  // Posted only after the commit, so the node's reply finds the marker it has to delete.
  return postUpgradeRequest(nodeId, std::move(shared));
}

// Removes only the marker named by the reply's RequestId. An unknown node is logged and still
// counts as handled, so the caller gets success.
Status Controller::processNodeUpgradeResponse(const cent_common::PKGInstallResponse& reply) {
  sevlog::Info("Got node update response, '" + reply.NodeID + "' is the node id");
  std::string marker = NodeUpgradeMarkerPrefix(reply.NodeID) + reply.RequestId;
  bool missing = false;
  // "Active" and the marker's removal commit together: a report handled meanwhile either
  // sees the node still upgrading or sees it active with no marker.
  auto wrote = editNodeRecord(reply.NodeID, [&](Node& node, bool found, auto&, cent_common::RecordUpdate& update) -> Result<bool> {
    // Set in each run, so the value left at the end belongs to the run that counted.
    missing = !found;
    if (!found) return false;
    node.State = std::string(kNodeActive);
    update.Deletes.push_back(marker);
    return true;
  });
  if (!wrote) return std::unexpected(wrote.error());
  if (missing) sevlog::Error("Could not find node " + reply.NodeID);
  return platform::ok();
}

Status Controller::ForceUpdateAllAgents() {
  // The listing's failure is the caller's: an unreachable store is not "no nodes".
  auto ids = ListNodeIDS();
  if (!ids) return std::unexpected(ids.error());
  // One node's failure does not stop the others: each identifier is tried, and the errors are
  // joined into one at the end.
  std::vector<platform::Error> failures;
  for (const auto& id : *ids)
    if (auto s = sendNodeUpgradeRequest(id, Version, true); !s) failures.push_back(s.error());
  if (failures.empty()) return platform::ok();
  return std::unexpected(utils::NewMultiError(failures).ToError());
}

// Deletes the node's record but not its pending markers. The event is sent only once the removal
// has succeeded. A later report from the same node creates the record again.
Status Controller::processUnregisterNode(const cent_common::NodeUnregister& request) {
  sevlog::Infof("Processing UnregisterNode: %s\n", request.NodeId);
  if (auto s = dao->Remove(std::string(kNodesPrefix) + request.NodeId); !s) return s;
  eventLog::Send(eventLog::EventData{
      {"name", "NodeUnregistered"}, {"type", "systemAction"}, {"sub_type", "nodeAction"}, {"node_id", request.NodeId}});
  return platform::ok();
}

// Blocks its thread until stop_ is seen or pause returns false; without a queue it returns at
// once.
void Controller::ListenForNodeUnregister() {
  auto queue = queueManager ? queueManager->GetQueue("node-unregister") : nullptr;
  if (!queue) {
    sevlog::Error("Cannot get the queue \"node-unregister\"");
    return;
  }
  // After a failed reserve (the store is failing) the next waits 100 ms, doubling up to 5 s;
  // none after a success.
  Duration backoff{};
  while (true) {
    if (backoff.ns != 0 && !pause(backoff)) return;
    {
      // The lock's scope closes before Reserve, so mu_ is not held during a wait that can last up
      // to ReserveTimeout.
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    auto r = queue->Reserve(cent_common::ReserveRequest{ReserveTimeout});
    if (!r) {
      sevlog::Error(r.error());
      // The waits run 100, 200, 400, 800, 1600 and 3200 ms; the next doubling would give 6400 and
      // is cut to 5000.
      backoff = backoff.ns == 0 ? ReserveBackoffMin : Duration(std::min(backoff.ns * 2, ReserveBackoffMax.ns));
      continue;
    }
    backoff = Duration{};
    // A successful reserve can come back without a task; the loop then simply asks again, with no
    // wait.
    if (!r->task) continue;
    // The pointer form of dynamic_cast gives null for any other task type, which the next check
    // relies on.
    const auto* unregister = dynamic_cast<const cent_common::NodeUnregister*>(r->task.get());
    if (!unregister) {
      sevlog::Error("Unexpected task type in Node unregister queue " + r->task->GetRequestId() + " " +
                    std::to_string(r->task->GetTimestamp()));
      (void)queue->Done(r->id);
      continue;
    }
    if (auto s = processUnregisterNode(*unregister); !s) {
      sevlog::Error(s.error());
      continue;  // left reserved: it returns to the queue when the reservation expires
    }
    (void)queue->Done(r->id);
  }
}

}  // namespace controller
