// The transactional edit of an instance record together with the keys that change with it
// (its virtual machine's index, request records), each written with its own lease.
#include <map>

#include "db/etcd_client.hpp"
#include "platform/etcd/concurrency.hpp"
#include "sevlog/sevlog.hpp"

namespace db {

using platform::Duration;
using platform::Result;
using platform::Status;
namespace pe = platform::etcd;

namespace {

// Ends a run whose edit chose to write nothing.
KOVA_ERROR_KIND(kNothingToWrite, "db.NothingToWrite");

class EtcdInstanceTxn final : public cent_common::InstanceTxn {
 public:
  // `leases` outlives the runs of one edit: a lease granted in a run that lost a conflict is
  // used again by the next run instead of granting another.
  EtcdInstanceTxn(EtcdClient& c, pe::STM& stm, std::map<int64_t, int64_t>& leases)
      : c_(c), stm_(stm), leases_(leases) {}

  Result<std::optional<std::string>> Read(const std::string& key) override {
    auto v = stm_.Get(key);
    if (!v) return std::unexpected(v.error());
    // A stored value is never empty (every record encodes to some bytes): empty is absent.
    if (v->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*v));
  }

  Status Put(const std::string& key, platform::reflect::CRef value, Duration ttl) override {
    auto enc = c_.Encode(value);
    if (!enc) return std::unexpected(enc.error());
    int64_t lease = 0;
    if (ttl.ns > 0) {
      // etcd counts leases in whole seconds; a shorter time to live still gets one.
      int64_t seconds = std::max<int64_t>(1, ttl.ns / Duration::Second);
      auto it = leases_.find(seconds);
      if (it == leases_.end()) {
        auto g = c_.Grant(seconds);
        if (!g) {
          sevlog::Errorf("Error creating new lease: %s", g.error().text());
          return std::unexpected(g.error());
        }
        it = leases_.emplace(seconds, g->ID).first;
      }
      lease = it->second;
    }
    stm_.Put(key, *enc, lease);
    return platform::ok();
  }

  Status PutKeepingLease(const std::string& key, platform::reflect::CRef value) override {
    auto enc = c_.Encode(value);
    if (!enc) return std::unexpected(enc.error());
    auto lease = stm_.Lease(key);
    if (!lease) return std::unexpected(lease.error());
    stm_.Put(key, *enc, *lease);
    return platform::ok();
  }

  void Delete(const std::string& key) override { stm_.Del(key); }

 private:
  EtcdClient& c_;
  pe::STM& stm_;
  std::map<int64_t, int64_t>& leases_;
};

const std::string kInstances = "instances/";

}  // namespace

Result<bool> EtcdClient::EditInstance(std::string_view instanceID, const cent_common::InstanceTxnEdit& edit) {
  std::string key = kInstances + std::string(instanceID);
  std::map<int64_t, int64_t> leases;
  bool wrote = false;
  pe::STMOptions opt;
  opt.prefetch = {key};
  opt.call = pe::CallOptions::WithTimeout(Config_.RequestTimeout);
  auto run = [&] {
    return pe::RunSTM(
        *Client,
        [&](pe::STM& stm) -> Status {
          wrote = false;
          EtcdInstanceTxn txn(*this, stm, leases);
          auto v = txn.Read(key);
          if (!v) return std::unexpected(v.error());
          std::optional<cent_common::Instance> current;
          if (*v) {
            current.emplace();
            if (auto d = Decode(**v, *current); !d) {
              sevlog::Error("Failed to decode instance data, " + std::string(instanceID));
              return std::unexpected(d.error());
            }
          }
          auto commit = edit(current, txn);
          if (!commit) return std::unexpected(commit.error());
          if (!*commit) return platform::fail(kNothingToWrite, "nothing to write");
          wrote = true;
          return platform::ok();
        },
        opt);
  };
  // Like every single request, the transaction is sent once more when its time limit runs out
  // on the client side; the edit then runs on fresh reads, so a commit that did reach the
  // store before is seen by it.
  auto r = run();
  if (!r && r.error().is(pe::kDeadlineExceeded)) {
    LogTimeout(true);
    r = run();
  }
  if (!r) {
    if (r.error().is(kNothingToWrite)) return false;
    return std::unexpected(r.error());
  }
  return wrote && r->succeeded;
}

}  // namespace db
