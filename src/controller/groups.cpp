// Node groups: the group records, membership changes, capacity and the fallback chain.
#include <set>

#include "controller/controller.hpp"
#include "controller/group_counts.hpp"
#include "db/etcd/base_client.hpp"
#include "sevlog/sevlog.hpp"

namespace controller {

using cent_common::NodeGroup;

namespace {
std::string GroupKey(const std::string& id) { return std::string(kGroupsPrefix) + id; }
}  // namespace

// Any identifier the caller put in the group is overwritten by a new one, so this call can't be
// used to replace an existing record. The returned copy is how the caller learns the identifier.
Result<NodeGroup> Controller::CreateNodeGroup(NodeGroup group) {
  auto id = cent_common::CreateRequestID();
  if (!id) return std::unexpected(id.error());
  group.GroupId = *id;
  if (auto s = dao->Set(GroupKey(group.GroupId), group); !s) return std::unexpected(s.error());
  return group;
}

// A failed read gives the same empty list as a store without groups, and a record that doesn't
// decode is logged and left out. An absent group here therefore doesn't prove that it has no
// record.
std::vector<NodeGroup> Controller::ListNodeGroups() {
  std::map<std::string, std::string> raw;
  if (auto r = dao->GetManyByPrefix(kGroupsPrefix, raw, 0); !r) {
    sevlog::Error(r.error());
    return {};
  }
  std::vector<NodeGroup> out;
  out.reserve(raw.size());
  for (const auto& [key, value] : raw) {
    NodeGroup g;
    if (auto d = dao->Decode(value, g); !d) {
      sevlog::Error(d.error());
      continue;
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Has three outcomes: an error when the read fails, an empty optional when there is no record, and
// otherwise the group. Callers must test both levels before using the value.
Result<std::optional<NodeGroup>> Controller::GetNodeGroup(const std::string& id) {
  NodeGroup g;
  auto found = dao->Get(GroupKey(id), g);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<NodeGroup>();
  return std::optional<NodeGroup>(std::move(g));
}

Status Controller::UpdateNodeGroup(const std::string& id, NodeGroup group) {
  auto stored = GetNodeGroup(id);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) return std::unexpected(NoSuchGroupError(id));
  // The stored identifier wins over the one in the argument, so an update can't move a group to
  // another key. The other fields are replaced as a whole, not merged.
  group.GroupId = (*stored)->GroupId;
  // Only a group naming itself is refused. A longer loop, such as A to B to A, is accepted here,
  // and getFallbackGroup ends it with its visited set.
  if (group.FallbackGroupId && *group.FallbackGroupId == group.GroupId) return std::unexpected(BadFallbackError());
  return dao->Set(GroupKey(group.GroupId), group);
}

Status Controller::DeleteNodeGroup(const std::string& id) {
  // Only active nodes hold a group back. A node in another state doesn't block the removal and
  // keeps its membership entry.
  for (const auto& n : ListNodes())
    if (n.State == kNodeActive && n.IsInGroup(id)) return std::unexpected(OccupiedGroupError(n.NodeID));
  return dao->Remove(GroupKey(id));
}

bool Controller::groupInSlice(const std::vector<NodeGroup>& list, const NodeGroup& group) {
  // Compares identifiers only, because a node's membership holds copies of group records whose
  // other fields may differ from the stored group.
  for (const auto& g : list)
    if (g.GroupId == group.GroupId) return true;
  return false;
}

namespace {

// Every group identifier resolved in order; nothing is written before all are known.
Result<std::vector<NodeGroup>> ResolveGroups(Controller& c, const std::vector<std::string>& ids) {
  std::vector<NodeGroup> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto g = c.GetNodeGroup(id);
    if (!g) return std::unexpected(g.error());
    if (!g->has_value()) return std::unexpected(NoSuchGroupError(id));
    out.push_back(std::move(**g));
  }
  return out;
}

}  // namespace

// Each node is changed in one store transaction on its stored record, so a membership change
// or a status report written at the same moment is not lost, and the Offline view (which
// the queries show) is never stored.
Status Controller::AddNodesToGroups(const std::vector<std::string>& nodes, const std::vector<std::string>& groups) {
  // An unknown group ends the call before any node is touched. The nodes are then edited one by
  // one, so a failure on the third leaves the first two changed.
  auto resolved = ResolveGroups(*this, groups);
  if (!resolved) return std::unexpected(resolved.error());
  for (const auto& id : nodes) {
    auto r = EditNode(id, [&](Node& node, bool found) -> Result<bool> {
      if (!found) return platform::fail(kNodeNotFoundError, "Node not found");
      bool changed = false;
      if (node.Config.Membership.empty()) {
        node.Config.Membership = *resolved;
        changed = !resolved->empty();
      } else {
        for (const auto& g : *resolved)
          if (!node.IsInGroup(g.GroupId)) {
            // The whole group record is copied into the node; UpdateNodeGroup writes just the
            // group's own key and doesn't refresh these copies.
            node.Config.Membership.push_back(g);
            changed = true;
          }
      }
      // Goes up once per edit, however many groups were added: a node at version 4 that gains two
      // groups ends at 5. An edit that adds nothing leaves it alone.
      if (changed) ++node.Config.Version;
      return changed;
    });
    if (!r) return std::unexpected(r.error());
  }
  return platform::ok();
}

Status Controller::RemoveNodeFromGroup(const std::vector<std::string>& nodes, const std::vector<std::string>& groups) {
  auto resolved = ResolveGroups(*this, groups);
  if (!resolved) return std::unexpected(resolved.error());
  for (const auto& id : nodes) {
    auto r = EditNode(id, [&](Node& node, bool found) -> Result<bool> {
      if (!found) return platform::fail(kNodeNotFoundError, "Node not found");
      std::vector<NodeGroup> kept;
      for (const auto& g : node.Config.Membership)
        if (!groupInSlice(*resolved, g)) kept.push_back(g);
      // Equal sizes mean that none of the groups was on this node, so the edit reports no change
      // and the version stays.
      if (kept.size() == node.Config.Membership.size()) return false;
      ++node.Config.Version;
      node.Config.Membership = std::move(kept);
      node.NodeID = id;
      return true;
    });
    if (!r) return std::unexpected(r.error());
  }
  return platform::ok();
}

uint64_t Controller::GetGroupCapactiy(const std::string& id) {
  uint64_t capacity = 0;
  // A node in two groups adds its full MaxVMCount to both. A group without active nodes gets 0.
  for (const auto& n : ListNodes())
    if (n.State == kNodeActive && n.IsInGroup(id)) capacity += n.Config.MaxVMCount;
  return capacity;
}

std::shared_ptr<GroupCounts> Controller::groupCounts() {
  std::lock_guard lock(mu_);
  // The set-up is tried once. With a store that isn't the etcd client, later calls return null
  // from here and callers keep scanning; after a stop no new counts are started.
  if (groupCountsTried_ || stop_) return groupCounts_;
  groupCountsTried_ = true;
  auto* store = dynamic_cast<db::etcd::BaseClient*>(dao.get());
  if (!store || !store->Client) return nullptr;
  groupCounts_ = std::make_shared<GroupCounts>(
      store->Client, std::string(kInstancesPrefix),
      [d = dao](std::string_view value, cent_common::Instance& out) { return d->Decode(value, out); });
  groupCounts_->Start();
  return groupCounts_;
}

// FreshCount can spend up to three waits of one second each before the scan begins.
Result<uint64_t> Controller::GetNumInstanceForGroup(const std::string& id) {
  // The counts kept from the store watch, once they cover every instance written before
  // this call; until they are in place (or when they cannot catch up), a scan of the records.
  if (auto counts = groupCounts())
    if (auto n = counts->FreshCount(id)) return *n;
  return ScanNumInstanceForGroup(id);
}

Result<uint64_t> Controller::ScanNumInstanceForGroup(const std::string& id) {
  auto s = StreamVMs();
  if (!s) return std::unexpected(s.error());
  uint64_t count = 0;
  // A silent instance that the stream shows as "Error" still counts, since only "Terminated" is
  // excluded. Records that don't decode are skipped by Recv.
  while (auto inst = s->stream->Recv())
    if (inst->GroupId == id && inst->State != cent_common::kStateTerminated) ++count;
  // A stream cut short by the store would undercount and let a full group look free.
  if (auto e = s->stream->Err(); !e) return std::unexpected(e.error());
  return count;
}

Result<bool> Controller::IsGroupAtFullCapacity(const std::string& id) {
  auto n = GetNumInstanceForGroup(id);
  if (!n) return std::unexpected(n.error());
  // With capacity 10, 9 instances leave room and 10 are full. Capacity 0 is full even without
  // instances.
  return *n >= GetGroupCapactiy(id);
}

// Walks from the given group to the first one with room. The result may still be full: if A and B
// are full and name each other, starting at A returns B. A missing record anywhere along the chain
// gives an empty optional.
Result<std::optional<NodeGroup>> Controller::getFallbackGroup(const std::string& id) {
  std::set<std::string> visited;
  std::string next = id;
  while (true) {
    auto g = GetNodeGroup(next);
    if (!g) return std::unexpected(g.error());
    if (!g->has_value()) return std::optional<NodeGroup>();
    visited.insert(next);
    const NodeGroup& group = **g;
    // The end of the chain is returned without a capacity check.
    if (!group.FallbackGroupId) return *g;
    auto full = IsGroupAtFullCapacity(group.GroupId);
    if (!full) return std::unexpected(full.error());
    if (!*full) return *g;
    // Full: on to the fallback, unless the chain comes back to a group already visited.
    if (visited.contains(*group.FallbackGroupId)) return *g;
    next = *group.FallbackGroupId;
  }
}

std::map<std::string, std::vector<Node>> Controller::MapNodeGroups() {
  std::map<std::string, std::vector<Node>> out;
  for (const auto& n : ListNodes()) {
    if (n.State != kNodeActive) continue;
    // The node is copied under each of its groups; groups without active nodes have no entry.
    for (const auto& g : n.Config.Membership) out[g.GroupId].push_back(n);
  }
  return out;
}

}  // namespace controller
