// Instance records: the leases of each state, the transactional writes through which every
// state change goes, and the queries and user edits.
#include "controller/controller.hpp"
#include "controller/instance_keys.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

namespace controller {

using cent_common::Instance;
using cent_common::InstanceTxn;

// Writes and reads instance records, with each state change stamped, leased and indexed in one
// place. updateInstance runs putInstance inside dao->EditInstance, so the record and its VM index
// entry go through the same InstanceTxn. instanceLease picks the record's lifetime from its state
// alone, which is why State must be final before putInstance is called. UpdateInstance merges a
// user's edit into the stored record and leaves lease and index as they are. GetVMInstance returns
// a record as stored, while ListVMs passes each one through ApplyInstanceView first.
Duration Controller::instanceLease(const Instance& instance) const {
  if (instance.State == cent_common::kStateTerminating || instance.State == cent_common::kStateTerminated)
    return instanceExpirationTimeout;
  // Once InFlightQueueKey is set, a scheduling instance falls through to the zero duration, as the
  // remaining states do.
  if (instance.State == cent_common::kStateScheduling && !instance.InFlightQueueKey) return SchedulingLease;
  return Duration{};
}

// Writes the new Ts into the caller's object too, so a caller that reuses the instance sees the
// stamped value.
Status Controller::putInstance(InstanceTxn& txn, Instance& instance) {
  instance.Ts = Now();
  bool ending = instance.State == cent_common::kStateTerminating || instance.State == cent_common::kStateTerminated;
  if (auto s = txn.Put(InstanceKey(instance.InstanceID), instance, instanceLease(instance)); !s) return s;
  // An instance that has no virtual machine yet gets no index entry; otherwise the VM's Id maps
  // back to the InstanceID.
  if (instance.VMInfo && !instance.VMInfo->Id.empty()) {
    Duration ttl = ending ? kTerminatedIndexLease : Duration{};
    if (auto s = txn.Put(VMIndexKey(instance.VMInfo->Id), instance.InstanceID, ttl); !s) return s;
  }
  return platform::ok();
}

// Replaces the whole record without looking at the stored one; the instanceID argument wins over
// the one inside the instance.
Status Controller::updateInstance(const std::string& instanceID, Instance instance) {
  instance.InstanceID = instanceID;
  auto r = dao->EditInstance(instanceID, [&](std::optional<Instance>&, InstanceTxn& txn) -> Result<bool> {
    // putInstance changes its argument, so each run of the edit starts from an untouched copy.
    Instance copy = instance;
    if (auto s = putInstance(txn, copy); !s) return std::unexpected(s.error());
    return true;
  });
  if (!r) {
    sevlog::Error("Error updating instance: ", r.error());
    return std::unexpected(r.error());
  }
  return platform::ok();
}

// A plain write outside any transaction: Ts is not renewed, the VM index is not touched and no
// lease is passed.
Status Controller::setInstance(const Instance& instance) {
  return dao->Set(InstanceKey(instance.InstanceID), instance);
}

Result<Instance> Controller::GetVMInstance(const std::string& instanceId) {
  Instance inst;
  auto found = dao->Get(InstanceKey(instanceId), inst);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(NotFoundError("Not found"));
  return inst;
}

// The two vectors run in parallel: the identifier at position i belongs to the instance at
// position i. A failed read is logged and gives two empty vectors.
std::pair<std::vector<std::string>, std::vector<Instance>> Controller::ListVMs() {
  std::map<std::string, std::string> raw;
  if (auto r = dao->GetManyByPrefix(kInstancesPrefix, raw, 0); !r) {
    sevlog::Error(r.error());
    return {};
  }
  std::pair<std::vector<std::string>, std::vector<Instance>> out;
  // One clock reading serves the whole listing, so all records are judged against the same moment.
  platform::Time now = Now();
  for (const auto& [key, value] : raw) {
    Instance inst;
    if (auto d = dao->Decode(value, inst); !d) {
      sevlog::Error("Failed to decode instance ", key, " ", d.error());
      // Skipping before either push keeps the two vectors aligned.
      continue;
    }
    ApplyInstanceView(inst, now, config.InstanceActiveTimeout);
    out.first.push_back(key.substr(kInstancesPrefix.size()));
    out.second.push_back(std::move(inst));
  }
  return out;
}

// Only Name, ExternalID and Metadata are taken from the input. An unset or empty one leaves the
// stored value, though a Name that is set to empty text does overwrite. State and Ts stay as
// stored.
Status Controller::UpdateInstance(const Instance& input) {
  const std::string& id = input.InstanceID;
  auto r = dao->EditInstance(id, [&](std::optional<Instance>& cur, InstanceTxn& txn) -> Result<bool> {
    if (!cur) return platform::fail(platform::Sprintf("Instance not %v found", id));
    Instance inst = *cur;
    if (input.Name) inst.Name = input.Name;
    if (input.ExternalID) inst.ExternalID = input.ExternalID;
    if (!input.Metadata.empty()) inst.Metadata.Merge(input.Metadata);
    // The record keeps its lease: a "Terminated" instance still goes at its time.
    if (auto s = txn.PutKeepingLease(InstanceKey(id), inst); !s) return std::unexpected(s.error());
    return true;
  });
  if (!r) {
    sevlog::Error("Got error from GetAndUpdateInstanceByUUID", r.error());
    return std::unexpected(r.error());
  }
  if (!*r) return platform::fail("Operation failed");
  return platform::ok();
}

}  // namespace controller
