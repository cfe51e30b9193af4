// Node records: the Offline view, the node queries, deletion, and the transactional edit
// through which node records are changed.
#include <cmath>

#include "controller/controller.hpp"
#include "eventLog/eventLog.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

// Reads, deletes and edits the node records stored under kNodesPrefix plus the node id. GetNode
// and ListNodes pass what they read through ApplyOfflineView, which alters only the copy handed
// out, so a silent node looks offline to callers while its stored record stays as last written.
// EditNode bypasses that view: its callback works on the stored fields. ListUsbDevices builds on
// ListNodes and so inherits its handling of failed reads.
KOVA_DEFINE_RECORD(controller::Node, "Node",
                   KOVA_FIELD(NodeID, ""),
                   KOVA_FIELD(NodeName, ""),
                   KOVA_FIELD(CPUCount, ""),
                   KOVA_FIELD(RAM, ""),
                   KOVA_FIELD(VMCount, ""),
                   KOVA_FIELD(VCPUCount, ""),
                   KOVA_FIELD(VRAM, ""),
                   KOVA_FIELD(CPUUtilization, ""),
                   KOVA_FIELD(RAMUtilization, ""),
                   KOVA_FIELD(IPAddress, ""),
                   KOVA_FIELD(Timestamp, ""),
                   KOVA_FIELD(State, ""),
                   KOVA_FIELD(Config, ""),
                   KOVA_FIELD(ProtocolVersion, ""),
                   KOVA_FIELD(KovaVersion, ""),
                   KOVA_FIELD(USBDevices, ""),
                   KOVA_FIELD(DiskSize, ""),
                   KOVA_FIELD(FreeDiskSpace, ""),
                   KOVA_FIELD(KovaDiskUsage, ""),
                   KOVA_FIELD(ReportTimestamp, ""));

KOVA_DEFINE_RECORD(controller::AggregatedUSBDevice, "AggregatedUSBDevice",
                   KOVA_FIELD(Busy, "busy"),
                   KOVA_FIELD(Available, "available"));

namespace controller {

bool Node::IsInGroup(std::string_view groupId) const {
  for (const auto& g : Config.Membership)
    if (g.GroupId == groupId) return true;
  return false;
}

float Node::VRAMUsage(double threshold) const {
  // The factor 1024 brings RAM to the unit of VRAM and threshold. With threshold 1024, VRAM 3072
  // and RAM 8 the result is 4096 / 8192 = 0.5.
  float usage = (float(threshold) + float(VRAM)) / (float(RAM) * 1024.0f);
  // With RAM 0, a zero numerator gives NaN, which would slip through the comparison below, and
  // becomes 0; a positive numerator gives infinity, which the cap turns into 1.
  if (std::isnan(usage)) return 0;
  if (usage > 1) return 1;
  return usage;
}

bool ApplyOfflineView(Node& node, platform::Time now, Duration timeout) {
  // The comparison is inclusive: a node whose age equals the timeout exactly still counts as
  // active. False means the node was left untouched.
  if (now.Sub(node.Timestamp).ns <= timeout.ns) return false;
  node.State = std::string(kNodeOffline);
  // Only the load figures are zeroed; capacity, membership and USB devices keep their last stored
  // values.
  node.VMCount = 0;
  node.VCPUCount = 0;
  node.VRAM = 0;
  node.CPUUtilization = 0;
  node.RAMUtilization = 0;
  return true;
}

Status Controller::GetNode(const std::string& nodeId, Node& node) {
  if (sevlog::V(1)) sevlog::Infof("GetNode: %s\n", nodeId);
  node = Node{};
  auto found = dao->Get(std::string(kNodesPrefix) + nodeId, node);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    sevlog::Infof("GetNode: %s failed\n", nodeId);
    // Clears whatever the lookup may have left, so a caller that ignores the error sees an empty
    // node.
    node = Node{};
    return platform::fail(kNodeNotFoundError, "Node not found");
  }
  if (sevlog::V(1)) sevlog::Infof("GetNode: %s, vm count %d\n", nodeId, node.VMCount);
  // A stale node is still a successful result; callers must look at State to tell. The count
  // logged above is the stored one, before this step can zero it.
  ApplyOfflineView(node, Now(), config.NodeActiveTimeout);
  return platform::ok();
}

std::vector<Node> Controller::ListNodes() {
  std::map<std::string, std::string> raw;
  if (auto r = dao->GetManyByPrefix(kNodesPrefix, raw, 0); !r) {
    sevlog::Error("Error listing nodes: ", r.error());
    // Callers cannot tell a failed read from an empty cluster: both give an empty list.
    return {};
  }
  std::vector<Node> nodes;
  nodes.reserve(raw.size());
  // One clock reading for the whole list, so all nodes are judged against the same moment.
  platform::Time now = Now();
  for (const auto& [key, value] : raw) {
    Node n;
    if (auto d = dao->Decode(value, n); !d) {
      sevlog::Error("error decoding node, ", d.error());
      continue;
    }
    // The id comes from the key, whatever the stored value says.
    n.NodeID = key.substr(kNodesPrefix.size());
    ApplyOfflineView(n, now, config.NodeActiveTimeout);
    nodes.push_back(std::move(n));
  }
  return nodes;
}

Result<std::vector<std::string>> Controller::ListNodeIDS() {
  auto keys = dao->GetKeysWithPrefix(kNodesPrefix);
  if (!keys) return std::unexpected(keys.error());
  for (auto& k : *keys) k.erase(0, kNodesPrefix.size());
  return std::move(*keys);
}

Status Controller::DeleteNode(const std::string& nodeId) {
  sevlog::Infof("DeleteNode: %s\n", nodeId);
  std::string key = std::string(kNodesPrefix) + nodeId;
  // Only the existence of the key matters here, so the type is passed with a null object and no
  // Node is filled.
  auto found = dao->Get(key, platform::reflect::Ref(platform::reflect::type_of<Node>(), nullptr));
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    sevlog::Infof("DeleteNode: %s failed\n", nodeId);
    return platform::fail(kNodeNotFoundError, "No such node");
  }
  if (auto s = dao->Remove(key); !s) return s;
  // Reached only after the removal succeeded, so a failed delete sends no event.
  eventLog::Send(eventLog::EventData{
      {"name", "DeleteNode"}, {"type", "apiAction"}, {"node_id", nodeId}, {"sub_type", "nodeAction"}});
  return platform::ok();
}

std::map<std::string, AggregatedUSBDevice> Controller::ListUsbDevices() {
  std::map<std::string, AggregatedUSBDevice> out;
  for (const auto& n : ListNodes())
    for (const auto& d : n.USBDevices) {
      // Devices are merged by name across nodes: two free and one busy of the same name give
      // Available 2, Busy 1.
      auto& agg = out[d.Name];
      if (d.IsBusy)
        ++agg.Busy;
      else
        ++agg.Available;
    }
  return out;
}

Result<bool> Controller::EditNode(const std::string& nodeId, const NodeEdit& edit) {
  std::string key = std::string(kNodesPrefix) + nodeId;
  return dao->GetAndUpdate(key, [&](const std::optional<std::string>& stored) -> Result<std::optional<std::string>> {
    Node node;
    // A record that does not decode is treated like a missing one: the callback gets found as
    // false and can write a fresh record over it.
    bool found = stored.has_value() && dao->Decode(*stored, node).has_value();
    // Drops fields that a failed decode may already have filled.
    if (!found) node = Node{};
    auto write = edit(node, found);
    if (!write) return std::unexpected(write.error());
    // The callback declined the write, so no new value is handed back; its changes to node are
    // discarded.
    if (!*write) return std::optional<std::string>();
    auto enc = dao->Encode(node);
    if (!enc) return std::unexpected(enc.error());
    return std::optional<std::string>(std::move(*enc));
  });
}

}  // namespace controller
