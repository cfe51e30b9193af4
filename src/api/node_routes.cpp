// Node and group routes: the node view, deletion, configuration, the forced agent upgrade, USB
// devices, node groups and group membership.
#include "api/controller_api.hpp"
#include "api/handler_util.hpp"
#include "controller/controller.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

namespace api {

// With an id this looks up one node, without one it lists them all; an id that is absent and one
// that is empty count the same. Both cases fill the same vector, so a client that asks for a
// single node still gets a list, of one element.
void ControllerApiV1::showNodes(ResponseWriter& w, Request& r) {
  std::string id = detail::Query(r, "id");
  sevlog::V(1).Infof("showNodes, id=%s", sevlog::Untrusted(id));
  detail::NoStore(w);
  std::vector<NodeInfo> out;
  if (!id.empty()) {
    controller::Node node;
    if (auto st = controller->GetNode(id, node); !st) {
      WriteFail(w, 0, st.error().text());
      return;
    }
    // Labelled with the id from the query, while the full listing below uses each node's own
    // NodeID.
    out.push_back(MakeNodeInfo(node, id, vramThreshold));
  } else {
    for (const auto& node : controller->ListNodes()) out.push_back(MakeNodeInfo(node, node.NodeID, vramThreshold));
  }
  // nonNil is set so that a controller without nodes answers [] and not null.
  detail::WriteOKBody(w, out, true);
}

// One status runs through both steps: the controller is called only if the body decoded, and a
// decoding error leaves by the same exit as a failed deletion. A body with a wrongly typed member
// therefore deletes nothing.
void ControllerApiV1::deleteNode(ResponseWriter& w, Request& r) {
  detail::NoStore(w);
  DeleteNodeRequest req;
  auto st = detail::ReadBody(r, req);
  if (detail::AnsweredTooLarge(w, st)) return;
  if (st) st = controller->DeleteNode(req.NodeID);
  if (!st) {
    WriteFail(w, 0, st.error().text());
    return;
  }
  sevlog::Infof("DeleteNode: node_id %s", sevlog::Untrusted(req.NodeID));
  WriteOK(w);
}

void ControllerApiV1::configNodeSet(ResponseWriter& w, Request& r) {
  detail::NoStore(w);
  cent_common::ConfigNodeRequest req;
  auto st = detail::ReadBody(r, req);
  if (detail::AnsweredTooLarge(w, st)) return;
  // The whole request is handed over with its own NodeID as the key. As in deleteNode, a body that
  // failed to decode skips this call and its error is answered below.
  if (st) st = controller->ConfigNode(req.NodeID, req);
  if (!st) {
    WriteFail(w, 0, st.error().text());
    return;
  }
  sevlog::Infof("ConfigNode: node_id %s, max vm count %d", sevlog::Untrusted(req.NodeID), req.MaxVMCount);
  WriteOK(w);
}

void ControllerApiV1::handleForceUpdate(ResponseWriter& w, Request&) {
  if (auto st = controller->ForceUpdateAllAgents(); !st) {
    WriteFail(w, 0, st.error().text());
    return;
  }
  WriteOK(w);
}

void ControllerApiV1::listUSBDevices(ResponseWriter& w, Request&) {
  detail::WriteOKBody(w, controller->ListUsbDevices(), true);
}

// The answer tells the two failures apart: 400 when the body can't be read or decoded, 500 when
// the controller refuses or fails to create the group.
void ControllerApiV1::handleCreateGroup(ResponseWriter& w, Request& r) {
  cent_common::NodeGroup group;
  auto st = detail::ReadBody(r, group);
  if (detail::AnsweredTooLarge(w, st)) return;
  if (!st) {
    sevlog::Info(sevlog::Untrusted(st.error().text()));
    WriteFail(w, 400, st.error().text());
    return;
  }
  // group is given up here, so the reply has to be built from the record the controller returns
  // and not from the local variable.
  auto created = controller->CreateNodeGroup(std::move(group));
  if (!created) {
    sevlog::Error(created.error().text());
    WriteFail(w, 500, created.error().text());
    return;
  }
  detail::WriteOKBody(w, *created);
}

void ControllerApiV1::handleGetGroups(ResponseWriter& w, Request&) {
  detail::WriteOKBody(w, controller->ListNodeGroups(), true);
}

void ControllerApiV1::handleDeleteGroup(ResponseWriter& w, Request& r) {
  std::string id = detail::Query(r, "id");
  if (id.empty()) {
    WriteFail(w, 400, "Must supply id for group deletion");
    return;
  }
  if (auto st = controller->DeleteNodeGroup(id); !st) {
    WriteFail(w, 400, st.error().text());
    return;
  }
  WriteOK(w);
}

// The group to change is named by the query, and the body carries its new contents. The id is
// checked first, so a request without one is refused before its body is read.
void ControllerApiV1::handleUpdateGroup(ResponseWriter& w, Request& r) {
  std::string id = detail::Query(r, "id");
  if (id.empty()) {
    sevlog::Info("no id supplied");
    WriteFail(w, 400, "Must supply id for group update");
    return;
  }
  cent_common::NodeGroup group;
  auto st = detail::ReadBody(r, group);
  if (detail::AnsweredTooLarge(w, st)) return;
  if (!st) {
    sevlog::Info(sevlog::Untrusted(st.error().text()));
    WriteFail(w, 400, st.error().text());
    return;
  }
  // The query's id goes along as a separate argument; an id inside the body isn't compared with it
  // here. Unlike in handleCreateGroup, a controller error is answered with 400.
  if (auto u = controller->UpdateNodeGroup(id, std::move(group)); !u) {
    WriteFail(w, 400, u.error().text());
    return;
  }
  WriteOK(w);
}

// Takes lists on both sides, so one request can attach several nodes to several groups. Empty
// lists are not refused here but passed on to the controller.
void ControllerApiV1::addNodeToGroup(ResponseWriter& w, Request& r) {
  NodeGroupActionRequest req;
  auto st = detail::ReadBody(r, req);
  if (detail::AnsweredTooLarge(w, st)) return;
  if (!st) {
    WriteFail(w, 400, st.error().text());
    return;
  }
  detail::NoStore(w);
  if (auto a = controller->AddNodesToGroups(req.NodeIDs, req.GroupIDs); !a) {
    WriteFail(w, 0, a.error().text());
    return;
  }
  // The lists are formatted into one string first, so that Untrusted covers the complete text, ids
  // and separators alike.
  sevlog::Infof("ConfigNode: node_ids %v, attach to group %v", sevlog::Untrusted(platform::Sprintf("%v", req.NodeIDs)),
                sevlog::Untrusted(platform::Sprintf("%v", req.GroupIDs)));
  WriteOK(w);
}

void ControllerApiV1::handleRemoveGroupFromNode(ResponseWriter& w, Request& r) {
  NodeGroupActionRequest req;
  auto st = detail::ReadBody(r, req);
  if (detail::AnsweredTooLarge(w, st)) return;
  if (!st) {
    WriteFail(w, 400, st.error().text());
    return;
  }
  // Both lists must have an entry: one node id with an empty group list is answered 400 and the
  // controller isn't called.
  if (req.NodeIDs.empty() || req.GroupIDs.empty()) {
    WriteFail(w, 400, "Must supply node id and group id for group deletion");
    return;
  }
  if (auto d = controller->RemoveNodeFromGroup(req.NodeIDs, req.GroupIDs); !d) {
    WriteFail(w, 500, d.error().text());
    return;
  }
  WriteOK(w);
}

}  // namespace api
