// The seams between the controller core and the services it stands on: the data-access
// object over the key-value store, the task queue and the queue manager, with their argument
// records, the elements the store delivers and the bodies of the key hand/shake.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/records.hpp"
#include "cent_common/tasks.hpp"
#include "platform/chan/chan.hpp"
#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"

namespace cent_common {

// ---- queue argument records

struct PostRequest {
  std::shared_ptr<cent_common::Task> Task;
  platform::Duration TTL;
};

// A post that the caller writes itself, in one store transaction with records that must
// appear together with it: the store key and the encoded task to put (without a lease), and
// the id Post would have answered.
struct PreparedPost {
  std::string Key;
  std::string Value;
  std::string ID;
};

struct ReserveRequest {
  platform::Duration Timeout;
};

struct QueueQuery {
  std::vector<std::string> Groups;
  std::vector<std::string> Prefer;
  std::vector<std::string> USBDevices;
  std::string NodeID;
  platform::Duration ReserveTimeout;
};

struct TimoutExtensionRequst {
  std::string ID;
  platform::Duration Timeout;
};

// ---- store elements

// One change delivered by DAO::Watch: Type "PUT" or "DELETE".
struct DBEvent {
  std::string Type;
  std::string Key;
  platform::Any Value;
};

// One element delivered by DAO::StreamObjects; Value is still encoded.
struct KVPair {
  std::string Key;
  std::string Value;
};

// ---- key hand/shake bodies

struct HandReqPayload {
  std::string Id;
};

struct ShakeReqPayload {
  std::string Id;
  std::string Secret;
};

struct ShakeResp {
  std::string Id;
  platform::Any Data;
};

// ---- interfaces

// A task taken from a queue together with its queue identifier (client id). A queue without a
// ready task yields a null task and an empty id.
struct QueuedTask {
  std::shared_ptr<Task> task;
  std::string id;
};

// What DAO::StreamObjects yields: the stream (closed after the last element; a consumer that
// stops early closes it, which stops the producer) and the total count under the prefix.
struct ObjectStream {
  std::shared_ptr<platform::Channel<KVPair>> pairs;
  int64_t total = 0;
  // After pairs is closed: the failure that ended the stream early (a page that could not be
  // read), or success. Empty when the producer reports none.
  std::function<platform::Status()> Err;
};

// A key's encoded value with the revision of its last change: no value and revision 0 when
// the key does not exist.
struct RevisionedValue {
  std::optional<std::string> Value;
  int64_t ModRevision = 0;
};

// A condition of a guarded write: the key's last change is still the one at ModRevision (0:
// the key does not exist).
struct KeyGuard {
  std::string Key;
  int64_t ModRevision = 0;
};

// Edits an instance inside a store transaction: the new instance, or nullopt to write nothing.
using InstanceEdit = std::function<platform::Result<std::optional<Instance>>(Instance)>;

// Edits the encoded value of one key inside a store transaction: gets the stored value
// (nullopt when the key does not exist) and gives the value to write, or nullopt to write
// nothing. It may run more than once (again after a conflict), each time on a fresh read.
using ValueEdit =
    std::function<platform::Result<std::optional<std::string>>(const std::optional<std::string>& stored)>;

// The store as one instance transaction sees it: reads are of one snapshot, writes are held
// and applied together, only when no key read or written changed since that snapshot.
class InstanceTxn {
 public:
  virtual ~InstanceTxn() = default;
  // The encoded value of a key as of the snapshot (nullopt when it does not exist), taking
  // the transaction's own earlier writes into account. Every key read is a guard: a change to
  // it by anyone else before the commit runs the edit again on fresh reads.
  virtual platform::Result<std::optional<std::string>> Read(const std::string& key) = 0;
  // Writes the record encoded, with a lease of `ttl` (none when zero).
  virtual platform::Status Put(const std::string& key, platform::reflect::CRef value, platform::Duration ttl) = 0;
  // Writes the record encoded, attached to the lease the key has now (none when it has none).
  virtual platform::Status PutKeepingLease(const std::string& key, platform::reflect::CRef value) = 0;
  // Writes an already encoded value as it is, without a lease.
  virtual void PutEncoded(const std::string& key, std::string value) = 0;
  virtual void Delete(const std::string& key) = 0;
};

// The edit of one instance inside a store transaction. It gets the current record (nullopt
// when there is none) and the transaction, writes what it changes through the transaction
// (the instance record too) and answers whether to commit; false or an error writes nothing.
// It runs again, on fresh reads, when another writer got in between.
using InstanceTxnEdit = std::function<platform::Result<bool>(std::optional<Instance>& current, InstanceTxn& txn)>;
// What one run of a record edit writes, all in one transaction: the record's new value, keys
// written beside it (each under a lease of its own TTL) and keys removed with it. No value:
// nothing at all is written.
struct RecordUpdate {
  struct LeasedPut {
    std::string Key;
    std::string Value;  // already encoded
    platform::Duration TTL;
  };
  std::optional<std::string> Value;
  std::vector<LeasedPut> Puts;
  std::vector<std::string> Deletes;
};
// Inside a record edit: how many keys lie under a prefix, read afresh in every run.
using PrefixCount = std::function<platform::Result<int64_t>(std::string_view prefix)>;
// Gets the stored value of the record (nullopt when the key does not exist) and a way to
// count keys under a prefix; gives what to write. It may run more than once.
using RecordEdit = std::function<platform::Result<RecordUpdate>(const std::optional<std::string>& stored,
                                                                const PrefixCount& count)>;

// Access to the key-value store. Values written by Set and its variants are encoded with
// Encode (the record encoding) unless stated otherwise.
class DAO {
 public:
  virtual ~DAO() = default;
  virtual platform::Status Decode(std::string_view value, platform::reflect::Ref target) = 0;
  virtual platform::Result<std::string> Encode(platform::reflect::CRef value) = 0;
  // Found is false when the key does not exist.
  virtual platform::Result<bool> Get(std::string_view key, platform::reflect::Ref target) = 0;
  virtual platform::Result<bool> GetAndUpdateInstanceByUUID(std::string_view instanceID, const InstanceEdit& edit) = 0;
  virtual platform::Result<bool> GetAndUpdateInstanceByVMID(std::string_view vmID, const InstanceEdit& edit) = 0;
  // The read-modify-write of any other record (node records): the edit runs on the stored
  // value and its result is written only if nobody changed the key meanwhile; otherwise the
  // edit runs again on the new value. Yields whether the transaction committed.
  virtual platform::Result<bool> GetAndUpdate(std::string_view key, const ValueEdit& edit) = 0;
  // The same read-modify-write, the written value under a new lease of ttl (a store lease is
  // granted only when the edit gives a value to write, and revoked when nothing was written).
  virtual platform::Result<bool> GetAndUpdateWithTTL(std::string_view key, const ValueEdit& edit,
                                                     platform::Duration ttl) = 0;
  // The transactional edit of "instances/" + instanceID with the other keys that change with
  // it. A stored record that does not decode is an error. Yields whether it wrote. Keys in
  // `readAhead`, which the edit will read, are fetched with the record in one request. Keys in
  // `likelyAbsent`, which the edit will read and which almost never exist, are taken as absent
  // without a read: the commit requires them absent still, and a run after a conflict reads them.
  virtual platform::Result<bool> EditInstance(std::string_view instanceID, const InstanceTxnEdit& edit,
                                              const std::vector<std::string>& readAhead = {},
                                              const std::vector<std::string>& likelyAbsent = {}) = 0;
  // The same edit for an instance whose ID was just made: the first run reads nothing (the
  // record is taken as absent, and the commit requires it still absent); a run after a
  // conflict reads it as EditInstance does. `revision`, when given, gets the store revision
  // of the commit (0 when nothing was written).
  virtual platform::Result<bool> CreateInstance(std::string_view instanceID, const InstanceTxnEdit& edit,
                                                int64_t* revision = nullptr) = 0;
  // The read-modify-write of a record together with keys that belong to it (markers): one
  // read of the record, then one transaction that writes only if the record's revision is
  // still the one read; otherwise the edit runs again on a fresh read. Keys under a prefix
  // that the edit counts are not compared, so whoever adds such a key must write the record
  // in the same transaction. Yields whether it wrote.
  virtual platform::Result<bool> GetAndUpdateRecord(std::string_view key, const RecordEdit& edit) = 0;
  virtual platform::Result<std::vector<std::string>> GetKeysWithPrefix(std::string_view prefix) = 0;
  // Fills out with up to limit keys (0: no limit) and their encoded values; yields the last key.
  virtual platform::Result<std::string> GetManyByPrefix(std::string_view prefix,
                                                        std::map<std::string, std::string>& out,
                                                        int64_t limit) = 0;
  virtual platform::Result<std::string> GetMoreFromPrefix(std::string_view prefix, std::string_view fromKey,
                                                          std::map<std::string, std::string>& out,
                                                          int64_t limit) = 0;
  virtual platform::Status Remove(std::string_view key) = 0;
  virtual platform::Status RemoveFromPrefix(std::string_view prefix) = 0;
  virtual platform::Status Set(std::string_view key, platform::reflect::CRef value) = 0;
  // Get with the revision of the key's last change, which a guarded write can compare.
  virtual platform::Result<RevisionedValue> GetWithRevision(std::string_view key) = 0;
  // Writes the record under key only while every guard holds, in one transaction. Yields
  // nothing when it wrote; otherwise writes nothing and yields each guarded key's current value
  // and revision (in the guards' order), read in that same transaction.
  virtual platform::Result<std::optional<std::vector<RevisionedValue>>> SetGuarded(
      std::string_view key, platform::reflect::CRef value, const std::vector<KeyGuard>& guards) = 0;
  // Writes the plain text only when the key does not exist; yields whether it wrote.
  virtual platform::Result<bool> SetIfNotExists(std::string_view key, std::string_view value) = 0;
  virtual platform::Status SetWithTTL(std::string_view key, platform::reflect::CRef value,
                                      platform::Duration ttl) = 0;
  virtual platform::Status SetWithTTLOrExtend(std::string_view key, platform::reflect::CRef value,
                                              platform::Duration ttl) = 0;
  virtual platform::Result<ObjectStream> StreamObjects(std::string_view prefix, int64_t batchSize) = 0;
  // Every later change under the prefix. The consumer closes the channel to stop watching.
  virtual std::shared_ptr<platform::Channel<DBEvent>> Watch(std::string_view prefix) = 0;
  // The same for deletions only ("DELETE" events): the store does not send the writes, so a
  // watcher of removals costs nothing per write under a busy prefix.
  virtual std::shared_ptr<platform::Channel<DBEvent>> WatchDeletions(std::string_view prefix) = 0;
};

// One named task queue.
class KovaQueue {
 public:
  virtual ~KovaQueue() = default;
  virtual platform::Status AddTimeout(const TimoutExtensionRequst& request) = 0;
  virtual platform::Status Done(std::string_view id) = 0;
  // Done that tells whether the task was still under that identifier (and so was deleted by
  // this call): false when someone else took or completed it first.
  virtual platform::Result<bool> DoneDeleting(std::string_view id) {
    return platform::fail("this queue cannot tell whether Done deleted the task: " + std::string(id));
  }
  // The store key whose deletion marks a reserved task done, as Done deletes it, for a caller
  // that deletes it inside a transaction of its own; an error when this queue cannot name it
  // (the caller then uses Done).
  virtual platform::Result<std::string> DoneKey(std::string_view id) {
    return platform::fail("queue " + Name() + " cannot name the key of " + std::string(id));
  }
  virtual platform::Result<QueuedTask> Get() = 0;
  virtual std::string Name() const = 0;
  virtual platform::Result<std::string> Post(const PostRequest& request) = 0;
  // A post to write in a transaction of the caller's (see PreparedPost): only for a request
  // without a time to live; an error when this queue cannot prepare one (the caller then
  // uses Post). Once the transaction committed, Posted tells the queue at which revision.
  virtual platform::Result<PreparedPost> PreparePost(const PostRequest& request) {
    (void)request;
    return platform::fail("queue " + Name() + " cannot prepare a post");
  }
  virtual void Posted(const PreparedPost& post, int64_t revision) {
    (void)post;
    (void)revision;
  }
  virtual platform::Status Purge() = 0;
  virtual platform::Result<QueuedTask> Query(const QueueQuery& query) = 0;
  virtual platform::Status Release(std::string_view id) = 0;
  virtual platform::Result<QueuedTask> Reserve(const ReserveRequest& request) = 0;
};

// Hands out queues by name, creating each on first use.
class KovaQueueManager {
 public:
  virtual ~KovaQueueManager() = default;
  virtual std::shared_ptr<KovaQueue> GetQueue(std::string_view name) = 0;
};

}  // namespace cent_common

KOVA_DECLARE_TYPE(cent_common::PostRequest);
KOVA_DECLARE_TYPE(cent_common::ReserveRequest);
KOVA_DECLARE_TYPE(cent_common::QueueQuery);
KOVA_DECLARE_TYPE(cent_common::TimoutExtensionRequst);
KOVA_DECLARE_TYPE(cent_common::DBEvent);
KOVA_DECLARE_TYPE(cent_common::KVPair);
KOVA_DECLARE_TYPE(cent_common::HandReqPayload);
KOVA_DECLARE_TYPE(cent_common::ShakeReqPayload);
KOVA_DECLARE_TYPE(cent_common::ShakeResp);
