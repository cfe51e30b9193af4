// Concurrency recipes over the etcd client: a session (a lease kept alive), a distributed
// mutex tied to a session, and software transactional memory in serializable-snapshot
// isolation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/etcd/client.hpp"

namespace platform::etcd {

// A lease of `ttl` seconds kept alive by the client until Close (which revokes it) or until
// it is lost (the store forgot it).
class Session {
 public:
  static Result<std::shared_ptr<Session>> New(std::shared_ptr<Client> client, int64_t ttl_seconds = 60,
                                              const CallOptions& opt = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int64_t Lease() const { return lease_; }
  const std::shared_ptr<Client>& client() const { return client_; }
  // True once the lease is gone (lost, or after Close).
  bool Done() const;
  // Stops the keep-alive and revokes the lease (which deletes every key attached to it).
  Status Close(const CallOptions& opt = CallOptions::WithTimeout(Duration(5 * Duration::Second)));
  // Stops the keep-alive without revoking: the lease runs out by itself.
  void Orphan();

 private:
  Session(std::shared_ptr<Client> c, int64_t lease, std::shared_ptr<KeepAlive> ka)
      : client_(std::move(c)), lease_(lease), ka_(std::move(ka)) {}
  std::shared_ptr<Client> client_;
  int64_t lease_;
  std::shared_ptr<KeepAlive> ka_;
  bool closed_ = false;
};

// A mutual-exclusion lock: the holder is the session whose key under `prefix` has the
// lowest create revision. Waiters watch the deletion of the key just ahead of theirs.
class Mutex {
 public:
  Mutex(std::shared_ptr<Session> session, std::string prefix);

  // Waits for the lock within the call's time limit. When the limit runs out (or any other
  // failure) the waiter's own key is deleted again and the error returned.
  Status Lock(const CallOptions& opt = {});
  // Takes the lock only when nobody holds it; a held lock fails with kLocked.
  Status TryLock(const CallOptions& opt = {});
  Status Unlock(const CallOptions& opt = {});
  // This waiter's key: prefix + "/" + lease ID in hex.
  const std::string& Key() const { return my_key_; }
  int64_t Header_Revision() const { return my_rev_; }

 private:
  Status Acquire(const CallOptions& opt, bool try_only);
  std::shared_ptr<Session> session_;
  std::string pfx_;
  std::string my_key_;
  int64_t my_rev_ = -1;
};

KOVA_ERROR_KIND(kLocked, "etcd.LockedError");

// The view of the store inside one run of a transaction.
class STM {
 public:
  virtual ~STM() = default;
  // The value of the key as of the run's snapshot; "" when the key does not exist.
  virtual Result<std::string> Get(const std::string& key) = 0;
  // Buffers a write (applied only when the run commits).
  virtual void Put(const std::string& key, const std::string& value, int64_t lease = 0) = 0;
  virtual void Del(const std::string& key) = 0;
  // The modification revision of the key as read (0 when absent).
  virtual Result<int64_t> Rev(const std::string& key) = 0;
  // The lease the key is attached to as read (0 when absent or without lease).
  virtual Result<int64_t> Lease(const std::string& key) = 0;
  // Forgets the writes buffered so far: the run commits only its compares, which tells
  // whether what it read is still current (a read-only transaction, no store write).
  virtual void DropWrites() = 0;
};

// A key as the caller knows it from its own last commit: its value (none: absent), its
// modification revision and its lease.
struct KnownKey {
  std::string key;
  std::optional<std::string> value;
  int64_t mod_revision = 0;
  int64_t lease = 0;
};

struct STMOptions {
  // Keys read ahead at the start of every run, in one request.
  std::vector<std::string> prefetch;
  // Keys the caller knows to be new (a fresh unique name): the first run takes them as read
  // and absent without a request, and commits only if they are still absent; a run after a
  // conflict reads them with the prefetched keys.
  std::vector<std::string> absent;
  // Keys the caller knows as of a revision: the first run takes them as read without a
  // request and commits only if their modification revision is still the one given; a run
  // after a conflict reads them with the prefetched keys.
  std::vector<KnownKey> known;
  // Limit of each store request of the transaction (0: none).
  CallOptions call;
};

// Runs `apply` as a serializable-snapshot transaction: all reads see the revision of the
// run's first read; the commit succeeds only when no key read changed and no key written was
// modified after that revision. On a conflict the run is repeated at once with fresh reads.
// An error returned by `apply` ends the transaction without writing and is returned.
Result<TxnResponse> RunSTM(Client& client, const std::function<Status(STM&)>& apply,
                           const STMOptions& opt = {});

}  // namespace platform::etcd
