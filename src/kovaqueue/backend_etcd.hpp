// The queue back end over the store client base.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "kovaqueue/backend.hpp"
#include "platform/etcd/client.hpp"

namespace kovaqueue {

class EtcdQueueBackend : public QueueEtcdBackend {
 public:
  // `request_timeout` limits each single request (one retry after a client-side time-out);
  // the moves run without a limit.
  EtcdQueueBackend(std::shared_ptr<platform::etcd::Client> client, platform::Duration request_timeout);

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
  platform::Status RunWatcherForPrefix(const std::string& prefix, const std::function<void(bool)>& action,
                                       const std::atomic<bool>& stop,
                                       const std::function<void()>& started) override;
  void InterruptWatchers() override;

  const std::shared_ptr<platform::etcd::Client>& client() const { return client_; }

 private:
  template <class F>
  auto retryOnTimeout(F&& f) -> decltype(f(platform::etcd::CallOptions{}));
  platform::Result<platform::etcd::RangeResponse> Range(const platform::etcd::RangeRequest& req);

  std::shared_ptr<platform::etcd::Client> client_;
  platform::Duration timeout_;
  std::mutex watch_mu_;
  std::multimap<const std::atomic<bool>*, std::shared_ptr<platform::etcd::Watcher>> watchers_;
};

}  // namespace kovaqueue
