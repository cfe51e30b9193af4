// Helpers of the instance tests: store a record in a given state with its request record,
// and read back a key's lease and time to live.
#pragma once

#include <string>

#include "controller/instance_keys.hpp"
#include "controller_fixture.hpp"

namespace controllertest {

class InstanceTest : public ControllerTest {
 protected:
  // The lease's remaining seconds of a key: -1 when the key does not exist, 0 without lease.
  int64_t LeaseTTL(const std::string& key) {
    auto r = dao_->db::etcd::BaseClient::Get(key);
    EXPECT_TRUE(r);
    if (!r || r->kvs.empty()) return -1;
    int64_t lease = r->kvs[0].lease;
    if (lease == 0) return 0;
    auto ttl = dao_->Client->LeaseTimeToLive(lease, false);
    EXPECT_TRUE(ttl);
    return ttl ? ttl->TTL : -1;
  }
  bool Exists(const std::string& key) { return LeaseTTL(key) >= 0; }

  cent_common::Instance Read(const std::string& id) {
    cent_common::Instance inst;
    auto f = dao_->Get(controller::InstanceKey(id), inst);
    EXPECT_TRUE(f && *f) << id;
    return inst;
  }

  // An instance in `state`, written as a plain record (no lease) with a start request record
  // `req-<id>` when `pendingStart`.
  cent_common::Instance Put(const std::string& id, std::string_view state, bool pendingStart = false,
                            bool withVM = false) {
    cent_common::Instance inst;
    inst.InstanceID = id;
    inst.State = std::string(state);
    inst.SourceVMID = "tmpl";
    inst.Message = "old message";
    inst.Ts = platform::Time::Now();
    inst.InFlightQueueKey = "ready/1000/x";
    if (pendingStart) {
      inst.InFlightReqID = "req-" + id;
      cent_common::StartVmRequest req;
      req.RequestId = *inst.InFlightReqID;
      req.InstanceId = id;
      req.SourceVmId = "tmpl";
      EXPECT_TRUE(dao_->Set(controller::RequestKey(req.RequestId), req));
    }
    if (withVM) {
      inst.VMInfo = VM("vm-" + id, "running");
      inst.NodeId = "node-a";
    }
    EXPECT_TRUE(dao_->Set(controller::InstanceKey(id), inst));
    if (withVM) {
      EXPECT_TRUE(dao_->Set(controller::VMIndexKey(inst.VMInfo->Id), id));
    }
    return inst;
  }

  static cent_common::VmInfo VM(const std::string& id, const std::string& status) {
    cent_common::VmInfo vm;
    vm.Id = id;
    vm.Name = "name-" + id;
    vm.Status = status;
    vm.NodeId = "node-a";
    vm.Tag = "started-tag";
    vm.VncPassword = "vnc-secret-" + id;
    return vm;
  }
};

}  // namespace controllertest
