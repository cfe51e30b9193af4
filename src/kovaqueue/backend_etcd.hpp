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

  platform::Result<bool> GetToString(const std::string& key, std::string& target) override;
  platform::Result<std::optional<KeyValue>> GetKey(const std::string& key) override;
  platform::Result<std::optional<KeyValue>> FirstUnder(const std::string& prefix,
                                                       const std::set<std::string>& skip) override;
  platform::Result<std::vector<KeyValue>> Page(const std::string& prefix, const std::string& after,
                                               int64_t limit) override;
  platform::Status Put(const std::string& key, const std::string& value) override;
  platform::Status PutWithTTL(const std::string& key, const std::string& value, platform::Duration ttl) override;
  platform::Status Delete(const std::string& key) override;
  platform::Status DeleteFromPrefix(const std::string& prefix) override;
  platform::Result<bool> MoveIf(const KeyValue& from, const std::string& to, const std::string& new_value,
                                const std::vector<std::string>& also_delete) override;
  platform::Result<bool> PutIf(const std::string& key, const std::string& value, int64_t mod_revision) override;
  platform::Result<std::unique_ptr<SweepLock>> ReserveLock(const std::string& prefix) override;
  platform::Status ReserveUnLock(std::unique_ptr<SweepLock> lock) override;
  platform::Status RunWatcherForPrefix(const std::string& prefix,
                                       const std::function<void(const std::vector<WatchedChange>&)>& action,
                                       const std::atomic<bool>& stop,
                                       const std::function<void()>& started) override;
  void InterruptWatchers() override;

  const std::shared_ptr<platform::etcd::Client>& client() const { return Client; }

 private:
  platform::Result<platform::etcd::RangeResponse> Range(const std::string& key, db::etcd::GetOptions opts);

  std::mutex watch_mu_;
  std::multimap<const std::atomic<bool>*, std::shared_ptr<platform::etcd::Watcher>> watchers_;
};

}  // namespace kovaqueue
