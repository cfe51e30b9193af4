/*
 * Ties the API's records to their JSON keys, puts the route table on the router, and holds the
 * node view and the status handler. A request reaches its handler through a closure made in
 * RegisterRoutes that keeps a pointer to this object, so the object must outlive the router's use
 * of it. The handlers share the controller, the version and the RAM threshold, which are set at
 * construction. The timer runtime is created with the object and stopped first when it is
 * destroyed.
 */
#include "api/controller_api.hpp"

#include <cmath>

#include "api/handler_util.hpp"
#include "controller/controller.hpp"
#include "kovaqueue/runtime.hpp"
#include "registry_client/registry_client.hpp"

using platform::reflect::OmitEmpty;

// The first argument of each field is the C++ member, the second the JSON key that clients see.
// Members can be renamed freely, while changing a key changes the API.
KOVA_DEFINE_RECORD(api::StatusResponse, "StatusResponse",
                   KOVA_FIELD(Status, "status"),
                   KOVA_FIELD(Version, "version"),
                   KOVA_FIELD(RegistryAddress, "registry_address"),
                   KOVA_FIELD(RegistryStatus, "registry_status"));

// The instance ID is read from "id" here, whereas the instance list writes it as "instance_id".
KOVA_DEFINE_RECORD(api::TerminateVMRequest, "TerminateVMRequest", KOVA_FIELD(InstanceID, "id"));

// ExternalID and Name are optional but carry no OmitEmpty, so their keys stay in the output when
// they are unset.
KOVA_DEFINE_RECORD(api::InstanceListElement, "InstanceListElement",
                   KOVA_FIELD(ExternalID, "external_id"),
                   KOVA_FIELD(InstanceID, "instance_id"),
                   KOVA_FIELD(Name, "name"),
                   KOVA_FIELD(Instance, "vm"));

// Only "groups" disappears when empty; "usb_devices" has no OmitEmpty, so its key is there even
// for a node without devices.
KOVA_DEFINE_RECORD(api::NodeInfo, "NodeInfo",
                   KOVA_FIELD(NodeID, "node_id"),
                   KOVA_FIELD(NodeName, "node_name"),
                   KOVA_FIELD(CPUCount, "cpu_count"),
                   KOVA_FIELD(RAM, "ram"),
                   KOVA_FIELD(VMCount, "vm_count"),
                   KOVA_FIELD(VCPUCount, "vcpu_count"),
                   KOVA_FIELD(VRAM, "vram"),
                   KOVA_FIELD(CPUUtilization, "cpu_util"),
                   KOVA_FIELD(RAMUtilization, "ram_util"),
                   KOVA_FIELD(IPAddress, "ip_address"),
                   KOVA_FIELD(State, "state"),
                   KOVA_FIELD(Capacity, "capacity"),
                   KOVA_FIELD(Groups, "groups", OmitEmpty),
                   KOVA_FIELD(KovaVersion, "kova_version"),
                   KOVA_FIELD(USBDevices, "usb_devices"),
                   KOVA_FIELD(CapacityMode, "capacity_mode"),
                   KOVA_FIELD(VCPUOverride, "vcpu_override"),
                   KOVA_FIELD(RAMOverride, "ram_override"),
                   KOVA_FIELD(DiskSize, "disk_size"),
                   KOVA_FIELD(FreeDiskSpace, "free_disk_space"),
                   KOVA_FIELD(KovaDiskUsage, "kova_disk_usage"));

KOVA_DEFINE_RECORD(api::DeleteNodeRequest, "DeleteNodeRequest", KOVA_FIELD(NodeID, "node_id"));

// Both lists are plain vectors, so a handler cannot tell a missing key from an empty list.
KOVA_DEFINE_RECORD(api::NodeGroupActionRequest, "NodeGroupActionRequest",
                   KOVA_FIELD(GroupIDs, "group_ids"),
                   KOVA_FIELD(NodeIDs, "node_ids"));

// The optional members let the handler tell a value that was not sent from an empty one or from
// version 0. OmitEmpty matters only when the record is written.
KOVA_DEFINE_RECORD(api::PullTemplateRequest, "PullTemplateRequest",
                   KOVA_FIELD(TemplateID, "template_id"),
                   KOVA_FIELD(Tag, "tag", OmitEmpty),
                   KOVA_FIELD(Version, "version", OmitEmpty),
                   KOVA_FIELD(GroupID, "group_id"),
                   KOVA_FIELD(NodeIDs, "node_ids"));

KOVA_DEFINE_RECORD(api::DistributeResponse, "DistributeResponse", KOVA_FIELD(RequestID, "request_id"));

// OmitEmpty keeps the key of a count that was not asked for out of the answer.
KOVA_DEFINE_RECORD(api::MacCounts, "MacCounts",
                   KOVA_FIELD(Available, "available", OmitEmpty),
                   KOVA_FIELD(InUse, "in_use", OmitEmpty));

// NonNil makes an empty page an empty array; without it an empty vector would be written as null,
// as for "usb_devices".
KOVA_DEFINE_RECORD(api::MacPage, "MacPage", KOVA_FIELD(Addresses, "addresses", platform::reflect::NonNil));

namespace api {

namespace {

float Finite(float f) { return std::isfinite(f) ? f : 0.0f; }

}  // namespace

// Works on the given record alone, without asking the controller. The ID is passed separately, and
// the result holds copies, so it stays valid after the node record changes or goes away.
NodeInfo MakeNodeInfo(const controller::Node& node, const std::string& nodeId, double vramThreshold) {
  NodeInfo n;
  n.NodeID = nodeId;
  n.NodeName = node.NodeName;
  n.CPUCount = node.CPUCount;
  n.RAM = node.RAM;
  n.VMCount = node.VMCount;
  n.VCPUCount = node.VCPUCount;
  n.VRAM = node.VRAM;
  // A node's own figure may be NaN or infinite; one such node must not fail the whole list.
  n.CPUUtilization = Finite(node.CPUUtilization);
  // -inf comes from a negative threshold over a node reporting RAM 0.
  n.RAMUtilization = Finite(node.VRAMUsage(vramThreshold));
  n.IPAddress = node.IPAddress;
  n.State = node.State;
  // Capacity is the configured maximum number of VMs, whatever CapacityMode says.
  n.Capacity = node.Config.MaxVMCount;
  n.Groups = node.Config.Membership;
  n.KovaVersion = node.KovaVersion;
  n.USBDevices = node.USBDevices;
  // The mode and both overrides are passed on as configured and not applied: CPUCount and RAM
  // above remain the figures of the node record.
  n.CapacityMode = node.Config.CapacityMode;
  n.VCPUOverride = node.Config.VCPUOverride;
  n.RAMOverride = node.Config.RAMOverride;
  n.DiskSize = node.DiskSize;
  n.FreeDiskSpace = node.FreeDiskSpace;
  n.KovaDiskUsage = node.KovaDiskUsage;
  return n;
}

// The runtime is made here so that it exists before a route can be registered and a handler can
// need a timer.
ControllerApiV1::ControllerApiV1(std::shared_ptr<controller::Controller> c, std::string v, double threshold)
    : controller(std::move(c)),
      version(std::move(v)),
      vramThreshold(threshold),
      timers_(std::make_shared<kovaqueue::Runtime>(1)) {}

// Stop runs in the destructor's body, before the members are destroyed, so the controller and the
// other members still exist while the runtime winds down.
ControllerApiV1::~ControllerApiV1() { timers_->Stop(); }

// Walks the table once, in order. Rows of one path must stay next to each other: the OPTIONS route
// is added where the next row has another path, so the four "/v1/vm" rows get one after DELETE,
// and a fifth placed further down would add a second.
void ControllerApiV1::RegisterRoutes(platform::router::Router& router) {
  using Fn = void (ControllerApiV1::*)(ResponseWriter&, Request&);
  // Turns a member function pointer into a handler. The inner closure copies the pointer and
  // `this`, so it remains usable after RegisterRoutes has returned.
  auto bind = [this](Fn fn) { return [this, fn](ResponseWriter& w, Request& r) { (this->*fn)(w, r); }; };
  // One row of the table. An empty name leaves the route unnamed, and prefix makes it match the
  // paths below its own as well.
  struct R {
    const char* path;
    const char* method;
    const char* name;
    Fn fn;
    bool prefix = false;
  };
  // Route names are permission names. The three MAC routes share one; the revert proxy
  // reaches the registry's unchecked internal listener, so it has a name of its own.
  static const R routes[] = {
      {"/v1/status", "GET", "", &ControllerApiV1::controllerStatus},
      {"/v1/vm", "GET", "list_vms", &ControllerApiV1::listVMs},
      {"/v1/vm", "POST", "start_vm", &ControllerApiV1::StartVM},
      {"/v1/vm", "PUT", "update_vm", &ControllerApiV1::updateVM},
      {"/v1/vm", "DELETE", "terminate_vm", &ControllerApiV1::terminateVM},
      {"/v1/image", "POST", "save_image", &ControllerApiV1::HandleSaveImage},
      {"/v1/image", "GET", "list_images", &ControllerApiV1::GetSaveImageStatus},
      {"/v1/node", "GET", "list_nodes", &ControllerApiV1::showNodes},
      {"/v1/node", "DELETE", "delete_node", &ControllerApiV1::deleteNode},
      {"/v1/node/config", "POST", "change_node_config", &ControllerApiV1::configNodeSet},
      {"/v1/node/group", "POST", "add_node_to_group", &ControllerApiV1::addNodeToGroup},
      {"/v1/node/group", "DELETE", "remove_group_from_node", &ControllerApiV1::handleRemoveGroupFromNode},
      {"/v1/node/update", "PUT", "", &ControllerApiV1::handleForceUpdate},
      {"/v1/group", "POST", "create_group", &ControllerApiV1::handleCreateGroup},
      {"/v1/group", "GET", "get_groups", &ControllerApiV1::handleGetGroups},
      {"/v1/group", "DELETE", "delete_group", &ControllerApiV1::handleDeleteGroup},
      {"/v1/group", "PUT", "update_group", &ControllerApiV1::handleUpdateGroup},
      {"/v1/registry/vm", "GET", "registry_list", &ControllerApiV1::handleRegistryList},
      {"/v1/registry/vm", "DELETE", "registry_delete", &ControllerApiV1::handleRegistryDelete},
      {"/v1/registry/revert", "DELETE", "registry_revert", &ControllerApiV1::handleRegistryRevertProxy},
      {"/v1/registry/vm/distribute", "POST", "registry_distribute", &ControllerApiV1::handleRegistryDistribute},
      {"/v1/registry/vm/distribute", "GET", "registry_distribute_status",
       &ControllerApiV1::handleRegistryDistributeStatus},
      {"/v1/registry/disk", "GET", "get_registry_disk_info", &ControllerApiV1::handleRegistryDiskInfo},
      {"/v1/config", "POST", "change_config", &ControllerApiV1::handleConfigChange},
      {"/v1/config", "GET", "get_config", &ControllerApiV1::handleConfigGet},
      {"/v1/registry/files", "GET", "get_registry_files", &ControllerApiV1::handleRegistryFilesProxy, true},
      {"/v1/registry/log", "GET", "view_logs", &ControllerApiV1::handleRegistryFilesProxy, true},
      {"/v1/userinfo", "GET", "", &ControllerApiV1::handleUserInfo},
      {"/v1/usb", "GET", "list_usb_devices", &ControllerApiV1::listUSBDevices},
      {"/v1/stats", "GET", "get_stats", &ControllerApiV1::HandleStats},
      {"/v1/macaddr", "GET", "mac_address", &ControllerApiV1::HandleGetMacAddr},
      {"/v1/macaddr", "PUT", "mac_address", &ControllerApiV1::HandleMacAddr},
      {"/v1/macaddr", "DELETE", "mac_address", &ControllerApiV1::HandlePurgeMacAddr},
  };
  // The row count guards the look-ahead in the loop: for the last row i + 1 equals n, and routes[i
  // + 1] is not read.
  const size_t n = std::size(routes);
  for (size_t i = 0; i < n; ++i) {
    const R& rt = routes[i];
    auto& route = rt.prefix ? router.PathPrefix(rt.path) : router.Path(rt.path);
    route.Methods({rt.method}).BodyLimit(kMaxBodyBytes).HandlerFunc(bind(rt.fn));
    // Every route of a shared name carries it: the permission check reads the matched
    // route's own name.
    if (*rt.name) route.Name(rt.name);
    // The preflight twin after the last method of a path.
    if (i + 1 == n || std::string_view(routes[i + 1].path) != rt.path)
      router.Path(rt.path).Methods({"OPTIONS"}).BodyLimit(kMaxBodyBytes).HandlerFunc(HandleOptions);
  }
}

// An unreachable registry does not fail this request; it shows only in RegistryStatus, while
// Status is a constant because answering at all means the controller runs.
void ControllerApiV1::controllerStatus(ResponseWriter& w, Request& r) {
  StatusResponse s;
  s.Status = "Running";
  s.Version = version;
  // The address reported is the remote one, but the check below goes to the local one, so the two
  // can differ.
  s.RegistryAddress = controller->RemoteRegAddr();
  // The caller's request headers are handed to the registry call.
  auto reg = registry_client::GetRegistryStatus(controller->LocalRegAddr(), &r.header);
  s.RegistryStatus = reg ? reg->Status : "FAIL";
  // Set before the body, since headers can no longer change once the body is being written.
  detail::NoStore(w);
  detail::WriteOKBody(w, s);
}

}  // namespace api
