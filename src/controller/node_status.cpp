// Node status reports: every node's agent posts a NodeStatusUpdate on "controller" once per
// cycle. The first report of an unknown node creates its record, later ones refresh it, and
// the handler decides whether the node needs its configuration again or an agent upgrade.
//
// The record is changed in one transaction on its revision (re-run on a fresh read when two
// reports, two controllers or a user's change meet), and a request's marker commits in that
// same transaction; the request is posted after the commit. A steady-state report costs one
// read and one write of the record.
#include <array>

#include "controller/controller.hpp"
#include "controller/vm_report_pool.hpp"
#include "controller/node_requests.hpp"
#include "kovaqueue/keys.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"
#include "utils/utils.hpp"

namespace controller {

using cent_common::NodeStatusUpdate;

namespace {

// Queues the controller itself reads or purges: a node of that name would get its requests
// where others take them.
constexpr std::array<std::string_view, 4> kControllerQueues = {"controller", "cmd", "node-unregister", "admin"};

bool UsableNodeId(std::string_view id) {
  if (!kovaqueue::ValidQueueName(id)) return false;
  for (auto q : kControllerQueues)
    if (id == q) return false;
  return true;
}

// What one run of the edit decided; reset at the start of every run.
struct Plan {
  bool created = false;
  std::shared_ptr<cent_common::NodeConfigRequest> config;
  std::shared_ptr<cent_common::PKGInstallRequest> upgrade;
  std::vector<std::string> logLines;
};

}  // namespace

void Controller::handOnVMReport(cent_common::VmInfo vm) {
  if (auto s = processVMUpdate(vm); !s) sevlog::Error("Error processing vm update: ", s.error());
}

void Controller::processNodeStatus(const NodeStatusUpdate& R) {
  const std::string& N = R.NodeId;
  if (!UsableNodeId(N)) {
    sevlog::Warningf("processNodeStatus: report with unusable node id %q dropped", sevlog::Untrusted(N));
    return;
  }
  // 1. The log-server address for nodes, worked out afresh for every report.
  const std::string A = PushRegistries.empty() ? RemoteRegAddr() : PushRegistries.front();
  if (sevlog::V(1)) sevlog::Infof("processNodeStatus: %s\n", N);

  // 2. Every reported virtual machine goes on to the VM report processing, unawaited; a full
  // VM report pool holds this report (and its worker) back until it has room.
  for (const auto& reported : R.VMs) {
    cent_common::VmInfo vm = reported;
    vm.NodeId = N;
    vm.HostIp = R.IpAddress;
    if (sevlog::V(1)) sevlog::Info("sending " + vm.Id + " to update");
    vmReports_->Submit([this, vm = std::move(vm)]() mutable { handOnVMReport(std::move(vm)); });
  }

  // Groups of a new record, read once however often the edit runs.
  std::optional<std::vector<cent_common::NodeGroup>> groups;
  bool edited = false;
  Plan plan;
  auto edit = [&](Node& node, bool found, const cent_common::PrefixCount& count,
                  cent_common::RecordUpdate& update) -> Result<bool> {
    edited = true;
    plan = Plan{};
    // A report is applied only while its worker holds it: past its reservation it may have
    // been handed to another worker, and newer reports of the node may have been applied
    // meanwhile, which this older one would overwrite. Checked after every read, so what a
    // write commits was read within the reservation (the write itself compares that read).
    if (R.ReserveExpiryTimestamp > 0 && Now().UnixSec() >= R.ReserveExpiryTimestamp)
      return platform::fail("the report's reservation ran out before it was applied");
    // A report made before the one the record holds comes late (handled by a slower worker, or
    // posted again after a store failure): it must not overwrite the newer status. Within
    // kNewerReportHold of the newer report's handling only: a node whose clock went back is
    // heard again after that.
    if (found && R.Timestamp > 0 && node.ReportTimestamp > R.Timestamp && Now().Sub(node.Timestamp) < kNewerReportHold) {
      sevlog::Infof("processNodeStatus: report of %s made at %d is older than the stored one (%d), not applied", N,
                    R.Timestamp, node.ReportTimestamp);
      return false;
    }
    // 4. A new record: the configuration only.
    if (!found) {
      if (!groups) {
        std::map<std::string, std::string> raw;
        if (auto g = dao->GetManyByPrefix(kGroupsPrefix, raw, 0); !g) return std::unexpected(g.error());
        groups.emplace();
        for (const auto& [key, value] : raw) {
          cent_common::NodeGroup group;
          if (dao->Decode(value, group)) groups->push_back(std::move(group));
        }
      }
      plan.created = true;
      node = Node{};
      node.Config.Version = 1;
      node.Config.MaxVMCount = R.VmLimit == 0 ? 2 : R.VmLimit;
      node.Config.CapacityMode = R.CapacityMode;
      node.Config.VCPUOverride = R.VCPUOverride;
      node.Config.RAMOverride = R.RAMOverride;
      node.Config.UseLogServer = R.UseLogServer;
      node.Config.LogServerAddr = A;
      if (!R.IpAddress.empty()) node.Config.HostName = R.IpAddress;
      if (!R.NodeName.empty()) node.Config.Name = R.NodeName;
      for (const auto& m : R.Membership) {
        if (groupInSlice(*groups, m))
          node.Config.Membership.push_back(m);
        else if (sevlog::V(1))
          sevlog::Infof("group %s(%s) membership is not valid. removing from node %s", m.GroupName, m.GroupId, N);
      }
    }
    // 5. While an agent upgrade is outstanding a report changes nothing but its VMs.
    if (node.State == kNodeUpdating) {
      auto pending = count(NodeUpgradeMarkerPrefix(N));
      if (!pending) {
        plan.logLines.push_back("Error updating node: " + pending.error().text());
        return false;
      }
      if (*pending > 0) return false;
    }
    // 6. The log-server address is the controller's; a change reaches a node that runs the
    // current configuration as a new configuration version.
    bool changed = plan.created;
    if (node.Config.LogServerAddr != A) {
      if (sevlog::V(4))
        sevlog::Infof("Un updated log server address for node %s. Updating config with proper address: %s",
                      R.LogServerAddr, A);
      node.Config.LogServerAddr = A;
      if (node.Config.Version == R.ConfigVersion) ++node.Config.Version;
      changed = true;
    }
    // 7. Configuration current: accept the report.
    if (node.Config.Version == R.ConfigVersion) {
      // 8. State, with the Unhealthy rule over the count stored from the previous report.
      if (node.Config.MaxVMCount == 0) node.Config.MaxVMCount = 2;
      node.State = std::string(kNodeActive);
      if (node.VMCount >= node.Config.MaxVMCount) {
        uint64_t notRunning = 0;
        for (const auto& vm : R.VMs)
          if (vm.Status != "running") ++notRunning;
        if (notRunning >= node.VMCount) node.State = std::string(kNodeUnhealthy);
      }
      // 9. The report's figures.
      node.NodeID = N;
      node.NodeName = R.NodeName;
      node.CPUCount = R.CpuCount;
      node.RAM = R.Ram;
      node.VMCount = R.VmCount;
      node.VCPUCount = R.VcpuCount;
      node.VRAM = R.Vram;
      node.CPUUtilization = R.CpuUtilization;
      node.RAMUtilization = R.RamUtilization;
      node.IPAddress = R.IpAddress;
      node.ProtocolVersion = R.ProtocolVersion;
      node.KovaVersion = R.KovaVersion;
      node.USBDevices = R.USBDevices;
      node.DiskSize = R.TotalDiskSize;
      node.FreeDiskSpace = R.FreeDiskSpace;
      node.KovaDiskUsage = R.KovaDiskUsage;
      node.Config.CapacityMode = R.CapacityMode;
      node.Config.VCPUOverride = R.VCPUOverride;
      node.Config.RAMOverride = R.RAMOverride;
      node.Timestamp = Now();
      node.ReportTimestamp = R.Timestamp;
      // 11. An agent older than the controller is asked to upgrade, once.
      if (R.AgentVersion != Version && utils::IsGreaterVersion(Version, R.AgentVersion)) {
        auto pending = count(NodeUpgradeMarkerPrefix(N));
        if (!pending) {
          plan.logLines.push_back("Error updating node: " + pending.error().text());
        } else if (*pending == 0) {
          auto request = cent_common::NewPKGInstallRequest(AgentPath, Version);
          if (!request) return std::unexpected(request.error());
          plan.upgrade = std::make_shared<cent_common::PKGInstallRequest>(std::move(*request));
          auto put = MarkerPut(*dao, NodeUpgradeMarkerPrefix(N) + plan.upgrade->RequestId, *plan.upgrade,
                               NodeRequestMarkerTTL);
          if (!put) return std::unexpected(put.error());
          update.Puts.push_back(std::move(*put));
          node.State = std::string(kNodeUpdating);
        }
      }
      return true;
    }
    // 12. Configuration differs: nothing while a request is on its way.
    auto pending = count(NodeConfigMarkerPrefix(N));
    if (!pending) {
      plan.logLines.push_back("Error updating node: " + N + " " + pending.error().text());
      return changed && !plan.created;
    }
    if (*pending > 0) return changed && !plan.created;
    // 13. Send the whole configuration, its marker committed with the record.
    auto id = cent_common::CreateRequestID();
    if (!id) return std::unexpected(id.error());
    plan.config = std::make_shared<cent_common::NodeConfigRequest>();
    plan.config->RequestId = *id;
    plan.config->Priority = 1;
    plan.config->Config = node.Config;
    auto put = MarkerPut(*dao, NodeConfigMarkerPrefix(N) + *id, *plan.config, NodeRequestMarkerTTL);
    if (!put) return std::unexpected(put.error());
    update.Puts.push_back(std::move(*put));
    return true;
  };
  // The report is marked done whatever its handling does, so a record write takes its queue
  // record along.
  auto wrote = editNodeRecord(N, [&](Node& node, bool found, const cent_common::PrefixCount& count,
                                     cent_common::RecordUpdate& update) -> Result<bool> {
    auto w = edit(node, found, count, update);
    if (w && *w) markReplyDoneIn(update);
    return w;
  });
  replyCommitted(wrote);
  for (const auto& line : plan.logLines) sevlog::Error(line);
  if (!wrote) {
    if (!edited)
      sevlog::Error("processNodeStatus: ", wrote.error());
    else
      sevlog::Errorf("Error updating node %s: %s", N, wrote.error().text());
    return;
  }
  if (!*wrote) return;
  if (plan.created)
    sevlog::Infof("processNodeStatus: new node added with id: %s , host_ip: %s \n", N, R.IpAddress);
  if (plan.upgrade) {
    sevlog::Info("Node version: " + R.AgentVersion + " != " + Version + " Sending node upgrade request");
    if (auto s = postUpgradeRequest(N, plan.upgrade); !s) sevlog::Errorf("Error updating node %s: %s", N, s.error().text());
  }
  if (plan.config) {
    sevlog::Info("Sending node config to " + N + " config version: " + std::to_string(plan.config->Config.Version));
    sevlog::Info("Sending capacity: " + plan.config->Config.CapacityMode);
    if (auto s = postConfigRequest(N, plan.config); !s) sevlog::Errorf("Error updating node %s: %s", N, s.error().text());
  }
}

}  // namespace controller
