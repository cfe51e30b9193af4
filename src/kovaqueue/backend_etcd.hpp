// The queue back end over the store client base.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "db/etcd/base_client.hpp"
#include "kovaqueue/backend.hpp"
#include "platform/etcd/client.hpp"

namespace kovaqueue {

// The store client base with the queue's compound operations. Single requests run under the
// base's time limit with its one retry; the moves run without a limit.
class EtcdQueueBackend : public QueueEtcdBackend, public db::etcd::BaseClient {
 public:
  explicit EtcdQueueBackend(db::etcd::Config config) : db::etcd::BaseClient(std::move(config)) {}

  platform::Result<std::optional<KeyValue>> GetKey(const std::string& key) override;
  platform::Result<std::optional<KeyValue>> FirstUnder(const std::string& prefix, const std::set<std::string>& skip,
                                                       bool* alone) override;
  platform::Result<std::vector<KeyValue>> Page(const std::string& prefix, const std::string& after,
                                               int64_t limit) override;
  platform::Result<KeyValue> PutKeyValue(const std::string& key, const std::string& value,
                                         platform::Duration ttl) override;
  platform::Status Delete(const std::string& key) override;
  platform::Result<bool> DeleteExisting(const std::string& key) override;
  platform::Status DeleteFromPrefix(const std::string& prefix) override;
  platform::Result<bool> MoveIf(const KeyValue& from, const std::string& to, const std::string& new_value,
                                const std::vector<std::string>& also_delete) override;
  // A write with a ttl grants a lease of its whole seconds first.
  void PutKeyValueAsync(const std::string& key, const std::string& value, platform::Duration ttl,
                        std::function<void(platform::Result<KeyValue>)> done) override;
  void DeleteAsync(const std::string& key, std::function<void(platform::Status)> done) override;
  void PageAsync(const std::string& prefix, const std::string& after, int64_t limit,
                 std::function<void(platform::Result<std::vector<KeyValue>>)> done) override;
  void FirstUnderAsync(const std::string& prefix, std::set<std::string> skip, bool ask_alone,
                       std::function<void(platform::Result<std::optional<KeyValue>>, bool alone)> done) override;
  void MoveIfAsync(const KeyValue& from, const std::string& to, const std::string& new_value,
                   std::function<void(platform::Result<bool>)> done) override;
  void ScanAsync(const std::string& from, const std::string& to, int64_t limit, bool keys_only,
                 std::function<void(platform::Result<Scan>)> done) override;
  void MoveOrReadAsync(const KeyValue& from, const std::string& to, const std::string& new_value,
                       std::function<void(platform::Result<MoveOutcome>)> done) override;
  void UndoMoveAsync(const std::string& moved_to, int64_t moved_at, const KeyValue& original,
                     std::function<void(platform::Result<int64_t>)> done) override;
  void RevokeLeaseAsync(int64_t lease) override;
  platform::Result<bool> PutIf(const std::string& key, const std::string& value, int64_t mod_revision) override;
  platform::Result<std::unique_ptr<SweepLock>> ReserveLock(const std::string& prefix) override;
  platform::Status ReserveUnLock(std::unique_ptr<SweepLock> lock) override;
  platform::Status RunWatcherForPrefix(const std::string& prefix,
                                       const std::function<void(const std::vector<WatchedChange>&)>& action,
                                       const std::atomic<bool>& stop,
                                       const std::function<void()>& started) override;
  void InterruptWatchers() override;
  std::chrono::steady_clock::time_point LastAnswer() const override {
    return Client ? Client->LastAnswer() : std::chrono::steady_clock::time_point{};
  }

  const std::shared_ptr<platform::etcd::Client>& client() const { return Client; }

 private:
  platform::Result<platform::etcd::RangeResponse> Range(const std::string& key, db::etcd::GetOptions opts);
  // The first key under the prefix outside `skip`, from a range answer; `alone` as FirstUnder.
  static std::optional<KeyValue> firstOf(platform::etcd::RangeResponse& r, const std::set<std::string>& skip,
                                         bool* alone);
  // The moves of MoveIf: the transaction and what follows its answer.
  platform::Result<bool> moveBlocking(const KeyValue& from, const platform::etcd::TxnRequest& txn);
  void moveAsync(const KeyValue& from, platform::etcd::TxnRequest txn, std::function<void(platform::Result<bool>)> done);
  // A write option attaching a new lease of ttl's whole seconds (0 when ttl <= 0).
  platform::Result<int64_t> newLeaseOpt(platform::Duration ttl);

  std::mutex watch_mu_;
  std::multimap<const std::atomic<bool>*, std::shared_ptr<platform::etcd::Watcher>> watchers_;
};

}  // namespace kovaqueue
