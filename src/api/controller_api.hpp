// The controller's REST API, version 1: one handler set whose RegisterRoutes puts every route
// on the router the HTTP front mounts at "/api" (paths here are relative to it). Route names
// are permission names: renaming one renames a permission that groups hold.
//
// Concurrency: the handler set is written once before its routes are registered and only
// read afterwards; each request runs on its own server task and reads the controller afresh.
// The one piece of background work is the pause between the starts of POST /v1/vm: a timer
// of the handler set's own runtime, the answer deferred meanwhile so no server thread sleeps.
// The runtime is owned here and joined by the destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cent_common/records.hpp"
#include "controller/node.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"
#include "platform/router/router.hpp"

namespace controller {
class Controller;
}
namespace kovaqueue {
class Runtime;
}

namespace api {

using platform::httpserver::Request;
using platform::httpserver::ResponseWriter;

// GET /v1/status.
struct StatusResponse {
  std::string Status;
  std::string Version;
  std::string RegistryAddress;
  std::string RegistryStatus;
};

// DELETE /v1/vm.
struct TerminateVMRequest {
  std::string InstanceID;
};

// One element of the instance list.
struct InstanceListElement {
  std::optional<std::string> ExternalID;
  std::string InstanceID;
  std::optional<std::string> Name;
  cent_common::Instance Instance;
};

// One node as the API shows it.
struct NodeInfo {
  std::string NodeID;
  std::string NodeName;
  uint64_t CPUCount = 0;
  uint64_t RAM = 0;
  uint64_t VMCount = 0;
  uint64_t VCPUCount = 0;
  uint64_t VRAM = 0;
  float CPUUtilization = 0;
  float RAMUtilization = 0;
  std::string IPAddress;
  std::string State;
  uint64_t Capacity = 0;
  std::vector<cent_common::NodeGroup> Groups;  // left out when empty
  cent_common::KovaVersion KovaVersion;
  std::vector<cent_common::USBDevice> USBDevices;  // null when none
  std::string CapacityMode;
  uint64_t VCPUOverride = 0;
  uint64_t RAMOverride = 0;
  uint64_t DiskSize = 0;
  uint64_t FreeDiskSpace = 0;
  uint64_t KovaDiskUsage = 0;
};

// DELETE /v1/node.
struct DeleteNodeRequest {
  std::string NodeID;
};

// POST and DELETE /v1/node/group.
struct NodeGroupActionRequest {
  std::vector<std::string> GroupIDs;
  std::vector<std::string> NodeIDs;
};

// POST /v1/registry/vm/distribute.
struct PullTemplateRequest {
  std::string TemplateID;
  std::optional<std::string> Tag;
  std::optional<uint64_t> Version;
  std::optional<std::string> GroupID;
  std::optional<std::vector<std::string>> NodeIDs;  // absent or null: every node
};

// {"request_id": ...} of a distribution.
struct DistributeResponse {
  std::string RequestID;
};

// GET /v1/macaddr?count&in_use: each member only when asked for.
struct MacCounts {
  std::optional<int64_t> Available;
  std::optional<int64_t> InUse;
};

// GET /v1/macaddr?limit&last.
struct MacPage {
  std::vector<std::string> Addresses;  // [] when none
};

// The node view of a node record: figures copied, "ram_util" computed from the threshold,
// figures that are not finite written as 0.
NodeInfo MakeNodeInfo(const controller::Node& node, const std::string& nodeId, double vramThreshold);

class ControllerApiV1 {
 public:
  // The largest request body of any route; a larger one is answered 413.
  static constexpr uint64_t kMaxBodyBytes = uint64_t(1) << 20;

  ControllerApiV1(std::shared_ptr<controller::Controller> controller, std::string version, double vramThreshold);
  ~ControllerApiV1();
  ControllerApiV1(const ControllerApiV1&) = delete;
  ControllerApiV1& operator=(const ControllerApiV1&) = delete;

  // Registers every route (with its OPTIONS twin) in the table's order.
  void RegisterRoutes(platform::router::Router& router);

  // The pause after each start of POST /v1/vm (tests may shorten it).
  platform::Duration startPause{100 * platform::Duration::Millisecond};

  void controllerStatus(ResponseWriter& w, Request& r);
  // instances
  void listVMs(ResponseWriter& w, Request& r);
  void StartVM(ResponseWriter& w, Request& r);
  void updateVM(ResponseWriter& w, Request& r);
  void terminateVM(ResponseWriter& w, Request& r);
  // nodes and groups
  void showNodes(ResponseWriter& w, Request& r);
  void deleteNode(ResponseWriter& w, Request& r);
  void configNodeSet(ResponseWriter& w, Request& r);
  void addNodeToGroup(ResponseWriter& w, Request& r);
  void handleRemoveGroupFromNode(ResponseWriter& w, Request& r);
  void handleForceUpdate(ResponseWriter& w, Request& r);
  void listUSBDevices(ResponseWriter& w, Request& r);
  void handleCreateGroup(ResponseWriter& w, Request& r);
  void handleGetGroups(ResponseWriter& w, Request& r);
  void handleDeleteGroup(ResponseWriter& w, Request& r);
  void handleUpdateGroup(ResponseWriter& w, Request& r);
  // registry, distribution, save image
  void handleRegistryList(ResponseWriter& w, Request& r);
  void handleRegistryDelete(ResponseWriter& w, Request& r);
  void handleRegistryRevertProxy(ResponseWriter& w, Request& r);
  void handleRegistryDistribute(ResponseWriter& w, Request& r);
  void handleRegistryDistributeStatus(ResponseWriter& w, Request& r);
  void handleRegistryDiskInfo(ResponseWriter& w, Request& r);
  void handleRegistryFilesProxy(ResponseWriter& w, Request& r);
  void HandleSaveImage(ResponseWriter& w, Request& r);
  void GetSaveImageStatus(ResponseWriter& w, Request& r);
  // settings, statistics, MAC addresses, user information
  void handleConfigChange(ResponseWriter& w, Request& r);
  void handleConfigGet(ResponseWriter& w, Request& r);
  void HandleStats(ResponseWriter& w, Request& r);
  void HandleGetMacAddr(ResponseWriter& w, Request& r);
  void HandleMacAddr(ResponseWriter& w, Request& r);
  void HandlePurgeMacAddr(ResponseWriter& w, Request& r);
  void handleUserInfo(ResponseWriter& w, Request& r);

 private:
  struct StartRun;
  static void startPass(std::shared_ptr<StartRun> run);

  std::shared_ptr<controller::Controller> controller;
  std::string version;
  double vramThreshold = 0;
  std::shared_ptr<kovaqueue::Runtime> timers_;
};

}  // namespace api

KOVA_DECLARE_TYPE(api::StatusResponse);
KOVA_DECLARE_TYPE(api::TerminateVMRequest);
KOVA_DECLARE_TYPE(api::InstanceListElement);
KOVA_DECLARE_TYPE(api::NodeInfo);
KOVA_DECLARE_TYPE(api::DeleteNodeRequest);
KOVA_DECLARE_TYPE(api::NodeGroupActionRequest);
KOVA_DECLARE_TYPE(api::PullTemplateRequest);
KOVA_DECLARE_TYPE(api::DistributeResponse);
KOVA_DECLARE_TYPE(api::MacCounts);
KOVA_DECLARE_TYPE(api::MacPage);
