// The data-access object over the key-value store: typed records under text keys, stored
// as one complete gob stream per value, with optimistic (serializable-snapshot) transactions
// for plain writes, create-if-absent and the read-modify-write of instance records.
#pragma once

#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cent_common/interfaces.hpp"
#include "db/etcd/base_client.hpp"
#include "platform/etcd/concurrency.hpp"
#include "platform/chan/chan.hpp"
#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"

namespace db {

// Raised inside SetIfNotExists when the key already holds a value.
KOVA_ERROR_KIND(kAlreadyExistsError, "AlreadyExistsError");

// A list of endpoint texts (the option etcd-endpoints).
struct EtcdEndpoints {
  std::vector<std::string> list;
  // Splits at every comma and keeps every piece in order (an empty text is one empty piece).
  platform::Status Set(std::string_view text);
  std::string String() const;
};

// Background tasks of one client whose results nobody awaits (lease revokes, key lists,
// watches). The owner joins them all when it goes away.
class TaskGroup {
 public:
  ~TaskGroup() { JoinAll(); }
  void Go(std::function<void()> fn);
  void JoinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

class EtcdClient : public cent_common::DAO, public etcd::BaseClient {
 public:
  explicit EtcdClient(etcd::Config cfg) : etcd::BaseClient(std::move(cfg)) {}
  ~EtcdClient() override;

  // DAO
  platform::Status Decode(std::string_view value, platform::reflect::Ref target) override;
  platform::Result<std::string> Encode(platform::reflect::CRef value) override;
  // A target whose pointer is null makes Get a presence test.
  platform::Result<bool> Get(std::string_view key, platform::reflect::Ref target) override;
  platform::Result<bool> GetAndUpdateInstanceByUUID(std::string_view instanceID,
                                                    const cent_common::InstanceEdit& edit) override;
  platform::Result<bool> GetAndUpdateInstanceByVMID(std::string_view vmID, const cent_common::InstanceEdit& edit) override;
  platform::Result<bool> GetAndUpdate(std::string_view key, const cent_common::ValueEdit& edit) override;
  platform::Result<bool> GetAndUpdateWithTTL(std::string_view key, const cent_common::ValueEdit& edit,
                                             platform::Duration ttl) override;
  platform::Result<bool> EditInstance(std::string_view instanceID, const cent_common::InstanceTxnEdit& edit,
                                      const std::vector<std::string>& readAhead = {},
                                      const std::vector<std::string>& likelyAbsent = {}) override;
  platform::Result<bool> CreateInstance(std::string_view instanceID, const cent_common::InstanceTxnEdit& edit,
                                        int64_t* revision = nullptr) override;
  platform::Result<bool> GetAndUpdateRecord(std::string_view key, const cent_common::RecordEdit& edit) override;
  platform::Result<std::vector<std::string>> GetKeysWithPrefix(std::string_view prefix) override;
  platform::Result<std::string> GetManyByPrefix(std::string_view prefix, std::map<std::string, std::string>& out,
                                                int64_t limit) override;
  platform::Result<std::string> GetMoreFromPrefix(std::string_view prefix, std::string_view fromKey,
                                                  std::map<std::string, std::string>& out, int64_t limit) override;
  platform::Status Remove(std::string_view key) override;
  platform::Status RemoveFromPrefix(std::string_view prefix) override;
  platform::Status Set(std::string_view key, platform::reflect::CRef value) override;
  platform::Result<bool> SetIfNotExists(std::string_view key, std::string_view value) override;
  platform::Result<cent_common::RevisionedValue> GetWithRevision(std::string_view key) override;
  platform::Result<std::optional<std::vector<cent_common::RevisionedValue>>> SetGuarded(
      std::string_view key, platform::reflect::CRef value, const std::vector<cent_common::KeyGuard>& guards) override;
  platform::Status SetWithTTL(std::string_view key, platform::reflect::CRef value, platform::Duration ttl) override;
  platform::Status SetWithTTLOrExtend(std::string_view key, platform::reflect::CRef value,
                                      platform::Duration ttl) override;
  platform::Result<cent_common::ObjectStream> StreamObjects(std::string_view prefix, int64_t batchSize) override;
  // Every later change under the prefix. When the store ends the watch it is resumed after
  // the last revision seen, or, after a compaction, re-created from the current revision.
  // The consumer closes the channel to stop watching.
  std::shared_ptr<platform::Channel<cent_common::DBEvent>> Watch(std::string_view prefix) override;
  std::shared_ptr<platform::Channel<cent_common::DBEvent>> WatchDeletions(std::string_view prefix) override;

  // One page of keys (after fromKey when given), delivered on a channel.
  platform::Result<std::shared_ptr<platform::Channel<std::string>>> ListKeys(std::string_view prefix,
                                                                            std::string_view fromKey, int64_t limit);

  // Prefix of the markers instance edits commit beside the record, one key per instance whose
  // value names the edit that wrote it last. A transaction resent after a client-side time-out
  // reads it to tell whether its first try committed.
  static constexpr std::string_view kEditMarkerPrefix = "instance_edits/";
  // Time to live of the markers' shared lease (at least 2 minutes, and 6 request limits).
  platform::Duration EditMarkerTTL() const;

  // Pause between the retries of GetAndUpdateInstanceByVMID (200 ms).
  platform::Duration VMIDRetryPause{200 * platform::Duration::Millisecond};

  // Closes every watch channel and joins the client's background tasks.
  void Shutdown();

 private:
  std::shared_ptr<platform::Channel<cent_common::DBEvent>> startWatch(std::string_view prefix, bool deletionsOnly);
  void WatchLoop(std::string prefix, bool deletionsOnly, std::shared_ptr<platform::Channel<cent_common::DBEvent>> ch);
  // The lease the edit markers are written with: one for every edit that begins within the
  // first third of its time, then a new grant. Drop forgets one the store no longer knows.
  // Markers are only ever removed by their lease, so sharing it takes no other key along.
  platform::Result<int64_t> editMarkerLease();
  void dropEditMarkerLease(int64_t id);
  platform::Result<bool> editInstance(std::string_view instanceID, const cent_common::InstanceTxnEdit& edit,
                                      const std::vector<std::string>& readAhead,
                                      const std::vector<std::string>& likelyAbsent, bool fresh, int64_t* revision);
  // What this client's last edit of an instance read and committed: the instance record and
  // the keys read or written with it, each with its value (or absence), revision and lease.
  // The next edit of that instance takes them as read instead of asking the store; its commit
  // compares their revisions, so a change by anyone else costs one commit that fails and a
  // run on fresh reads (see editInstance). Bounded: the oldest instances are forgotten.
  std::vector<platform::etcd::KnownKey> knownKeys(const std::string& instanceID);
  void rememberKeys(const std::string& instanceID, std::vector<platform::etcd::KnownKey> keys);
  // A write of this client outside the instance edits: what is known of that instance goes.
  void forgetKnown(std::string_view key);
  static constexpr size_t kKnownInstances = 2048;
  std::mutex known_mu_;
  struct KnownEntry {
    std::vector<platform::etcd::KnownKey> keys;
    uint64_t seq = 0;
  };
  std::unordered_map<std::string, KnownEntry> known_;
  std::deque<std::pair<std::string, uint64_t>> known_order_;  // (instance, seq), oldest first
  uint64_t known_seq_ = 0;

  std::mutex marker_mu_;
  int64_t marker_lease_ = 0;
  std::chrono::steady_clock::time_point marker_granted_;

  TaskGroup tasks_;
  std::mutex watch_mu_;
  std::vector<std::weak_ptr<platform::Channel<cent_common::DBEvent>>> watches_;
};

// Connects a data-access object: endpoints, request time limit and dial time-out of 1 second
// on the given settings (of which the caller sets TLS, user name and password). Returns the
// connect error instead of ending the process.
platform::Result<std::shared_ptr<EtcdClient>> ConnectEtcdClient(const std::vector<std::string>& endpoints,
                                                                platform::Duration requestTimeout, etcd::Config cfg,
                                                                bool login);

// As ConnectEtcdClient, with the log lines of start-up; a failed connection is fatal.
std::shared_ptr<EtcdClient> NewEtcdClient(const std::vector<std::string>& endpoints, platform::Duration requestTimeout,
                                          etcd::Config cfg, bool login);

}  // namespace db
