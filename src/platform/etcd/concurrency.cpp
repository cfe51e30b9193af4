/*
 * Keeps a lease alive, builds a queue lock on top of it, and runs optimistic transactions against
 * the store. A lock attempt puts a key bound to the session's lease under a prefix and reads the
 * oldest key there in the same request; a waiter then follows the nearest older key until none is
 * left. A transaction run gathers its reads and buffered writes in two maps and sends them as one
 * compare-and-write request, and a failed compare starts a new run with empty maps.
 */
#include "platform/errors/try.hpp"
#include "platform/etcd/concurrency.hpp"

#include <climits>
#include <cstdio>

namespace platform::etcd {

// ---- Session ----

Result<std::shared_ptr<Session>> Session::New(std::shared_ptr<Client> client, int64_t ttl_seconds,
                                              const CallOptions& opt) {
  // The lease has to exist first, because the keep-alive is started with its ID. If the keep-alive
  // fails, the lease is revoked again and the keep-alive's error is returned, whatever the revoke
  // gives.
  auto g = client->LeaseGrant(ttl_seconds, opt);
  if (!g) return std::unexpected(g.error());
  auto ka = client->LeaseKeepAlive(g->ID);
  if (!ka) {
    client->LeaseRevoke(g->ID, opt);
    return std::unexpected(ka.error());
  }
  return std::shared_ptr<Session>(new Session(std::move(client), g->ID, std::move(*ka)));
}

// Stops the keep-alive but revokes nothing: without an earlier Close, the lease and its keys stay
// in the store until the TTL runs out.
Session::~Session() { Orphan(); }

bool Session::Done() const { return closed_ || ka_->Lost(); }

void Session::Orphan() {
  if (ka_) ka_->Cancel();
}

Status Session::Close(const CallOptions& opt) {
  // The keep-alive stops before the revoke so that it does not go on refreshing a lease that is
  // being removed. closed_ is set before the request, so Done reports true even when the revoke
  // fails.
  Orphan();
  closed_ = true;
  KOVA_TRY(client_->LeaseRevoke(lease_, opt));
  return ok();
}

// ---- Mutex ----

Mutex::Mutex(std::shared_ptr<Session> session, std::string prefix)
    : session_(std::move(session)), pfx_(std::move(prefix) + "/") {}

namespace {

// Gives lower-case hex without padding, so 255 becomes "ff". The cast makes a negative ID print as
// its 16-digit two's complement form instead of with a sign.
std::string HexLease(int64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(id));
  return buf;
}

// Waits until the key is deleted (watching from `rev`), within the call's limit.
Status WaitDelete(Client& c, const std::string& key, int64_t rev, const CallOptions& opt) {
  WatchOptions wo;
  // The revision is that of the read which found the key, so a deletion that lands between that
  // read and the start of the watch is still delivered.
  wo.start_revision = rev;
  auto w = c.Watch(key, wo);
  while (true) {
    std::optional<WatchResponse> r;
    if (opt.deadline || opt.timeout.ns > 0) {
      // Lock and TryLock pass their options through Absolute, so a timeout has already become a
      // deadline here and the time left shrinks from one response to the next.
      auto deadline = opt.deadline ? *opt.deadline : platform::AddSat(std::chrono::system_clock::now(), opt.timeout);
      auto left = deadline - std::chrono::system_clock::now();
      if (left <= std::chrono::nanoseconds(0)) {
        w->Cancel();
        return fail(kDeadlineExceeded, "context deadline exceeded");
      }
      bool timed_out = false;
      r = w->NextFor(Duration(left), &timed_out);
      if (timed_out) {
        w->Cancel();
        return fail(kDeadlineExceeded, "context deadline exceeded");
      }
    } else {
      r = w->Next();
    }
    // A timeout has returned above, so an empty result here means that the watch ended.
    if (!r) return fail("lost watcher waiting for delete");
    for (const auto& ev : r->events)
      if (ev.type == Event::Type::kDelete) {
        w->Cancel();
        return ok();
      }
    // Checked after the events, so a deletion carried by the final response still counts as
    // success.
    if (r->canceled) return fail("lost watcher waiting for delete");
  }
}

// Turns a relative timeout into one fixed deadline, because a lock attempt makes several requests.
// With 10 s, if the first request takes 3 s, the wait that follows has 7 s left and not a fresh
// 10. A deadline that is already set wins over the timeout.
CallOptions Absolute(const CallOptions& opt) {
  CallOptions o = opt;
  if (!o.deadline && o.timeout.ns > 0) o.deadline = platform::AddSat(std::chrono::system_clock::now(), o.timeout);
  return o;
}

}  // namespace

Status Mutex::Lock(const CallOptions& opt) { return Acquire(Absolute(opt), false); }
Status Mutex::TryLock(const CallOptions& opt) { return Acquire(Absolute(opt), true); }

Status Mutex::Acquire(const CallOptions& opt, bool try_only) {
  Client& c = *session_->client();
  my_key_ = pfx_ + HexLease(session_->Lease());
  TxnRequest t;
  // A create revision of 0 means that the key does not exist, so the put runs only on the first
  // attempt by this lease. A repeated attempt takes the failure branch and keeps its old place in
  // the queue.
  t.compare.push_back(Compare::CreateRevision(my_key_, Compare::Result::kEqual, 0));
  PutRequest put;
  put.key = my_key_;
  put.lease = session_->Lease();
  RangeRequest get;
  get.key = my_key_;
  RangeRequest owner = RangeRequest::Prefix(pfx_);
  owner.sort_target = SortTarget::kCreate;
  owner.sort_order = SortOrder::kAscend;
  owner.limit = 1;
  // Both branches put the owner query second, so responses[1] can be read below without knowing
  // which branch ran.
  t.success = {put, owner};
  t.failure = {get, owner};
  auto resp = c.Txn(t, opt);
  if (!resp) return std::unexpected(resp.error());
  // When the put ran, the transaction's revision is also the create revision of the new key.
  // Otherwise the existing key's create revision replaces it.
  my_rev_ = resp->header.revision;
  if (!resp->succeeded) {
    const auto& kvs = std::get<RangeResponse>(resp->responses[0]).kvs;
    if (!kvs.empty()) my_rev_ = kvs[0].create_revision;
  }
  const auto& owner_kvs = std::get<RangeResponse>(resp->responses[1]).kvs;
  if (owner_kvs.empty() || owner_kvs[0].create_revision == my_rev_) return ok();

  // Deletes our key so that later waiters are not held up by it. The unlock has its own 5 s limit
  // because the caller's may be used up already, and its result is dropped so that the first error
  // is the one returned.
  auto give_up = [&](Error e) -> Status {
    Unlock(CallOptions::WithTimeout(Duration(5 * Duration::Second)));
    return fail(std::move(e));
  };
  if (try_only) return give_up(Error(kLocked, "mutex: Locked by another session"));

  // Wait for every waiter created before us to go away.
  while (true) {
    RangeRequest last = RangeRequest::Prefix(pfx_);
    last.sort_target = SortTarget::kCreate;
    last.sort_order = SortOrder::kDescend;
    last.limit = 1;
    // Picks the youngest key older than ours. With keys created at 5, 9 and 12, the waiter at 12
    // asks for at most 11 and follows 9. When 9 goes, the loop asks again, since 5 may still be
    // there if 9 merely gave up. Watching one neighbour keeps a release from waking the whole
    // queue.
    last.max_create_revision = my_rev_ - 1;
    auto r = c.Range(last, opt);
    if (!r) return give_up(r.error());
    if (r->kvs.empty()) return ok();
    if (auto s = WaitDelete(c, r->kvs[0].key, r->header.revision, opt); !s) return give_up(s.error());
  }
}

Status Mutex::Unlock(const CallOptions& opt) {
  DeleteRangeRequest d;
  d.key = my_key_;
  KOVA_TRY(session_->client()->DeleteRange(d, opt));
  // Reached only after the delete succeeded, so a failed Unlock keeps the key and can be called
  // again.
  my_key_ = std::string(1, '\0');
  my_rev_ = -1;
  return ok();
}

// ---- STM (serializable snapshot) ----

namespace {

struct ReadRecord {
  bool exists = false;
  std::string value;
  int64_t mod_revision = 0;
  int64_t header_revision = 0;
  int64_t lease = 0;
};

struct WriteRecord {
  bool del = false;
  std::string value;
  int64_t lease = 0;
};

class SerializableSTM final : public STM {
 public:
  SerializableSTM(Client& c, const CallOptions& opt) : c_(c), opt_(opt) {}

  // Reads the keys that are neither buffered as writes nor already read, so a repeated read in one
  // run returns the same record and costs no request.
  Status Fetch(const std::vector<std::string>& keys) {
    std::vector<std::string> todo;
    for (const auto& k : keys)
      if (!wset_.count(k) && !rset_.count(k)) todo.push_back(k);
    if (todo.empty()) return ok();
    bool first = !fetched_;
    if (todo.size() == 1) {
      RangeRequest r;
      r.key = todo[0];
      // Later reads are pinned to the revision of the first one, which gives the run one
      // consistent snapshot. At a fixed revision the member asked may answer from its own data,
      // hence serializable.
      if (!first) {
        r.revision = first_rev_;
        r.serializable = true;
      }
      auto resp = c_.Range(r, opt_);
      if (!resp) return std::unexpected(resp.error());
      Record(todo[0], resp->kvs, resp->header.revision);
    } else {
      TxnRequest t;
      for (const auto& k : todo) {
        RangeRequest r;
        r.key = k;
        if (!first) {
          r.revision = first_rev_;
          r.serializable = true;
        }
        t.success.push_back(r);
      }
      auto resp = c_.Txn(t, opt_);
      if (!resp) return std::unexpected(resp.error());
      for (size_t i = 0; i < todo.size(); ++i)
        Record(todo[i], std::get<RangeResponse>(resp->responses[i]).kvs, resp->header.revision);
    }
    if (first) {
      fetched_ = true;
      first_rev_ = INT64_MAX - 1;
      // Assumed records carry INT64_MAX - 1, so the minimum comes from the records just fetched.
      for (const auto& [k, r] : rset_) first_rev_ = std::min(first_rev_, r.header_revision);
    }
    return ok();
  }

  // Takes the keys as read and absent without asking the store: the commit requires them
  // absent still, and they do not pin the snapshot's revision.
  void AssumeAbsent(const std::vector<std::string>& keys) {
    for (const auto& k : keys) {
      ReadRecord r;
      r.header_revision = INT64_MAX - 1;
      // emplace keeps a record that is already there, while AssumeKnown overwrites, so a key named
      // in both lists ends up with the known value.
      rset_.emplace(k, std::move(r));
    }
  }

  // Takes the keys as read with the values the caller gives, without asking the store: the
  // commit requires their revisions unchanged, and they do not pin the snapshot's revision.
  void AssumeKnown(const std::vector<KnownKey>& keys) {
    for (const auto& k : keys) {
      ReadRecord r;
      r.exists = k.value.has_value();
      if (r.exists) r.value = *k.value;
      r.mod_revision = r.exists ? k.mod_revision : 0;
      r.lease = k.lease;
      r.header_revision = INT64_MAX - 1;
      rset_.insert_or_assign(k.key, std::move(r));
    }
  }

  Result<std::string> Get(const std::string& key) override {
    // A run sees its own buffered writes: a deleted key reads as "", like an absent one, and no
    // read is recorded for it.
    if (auto it = wset_.find(key); it != wset_.end()) return it->second.del ? std::string() : it->second.value;
    KOVA_TRY(Fetch({key}));
    return rset_[key].value;
  }
  void Put(const std::string& key, const std::string& value, int64_t lease) override {
    wset_[key] = WriteRecord{false, value, lease};
  }
  void Del(const std::string& key) override { wset_[key] = WriteRecord{true, {}, 0}; }
  Result<int64_t> Rev(const std::string& key) override {
    KOVA_TRY(Fetch({key}));
    return rset_[key].mod_revision;
  }
  Result<int64_t> Lease(const std::string& key) override {
    KOVA_TRY(Fetch({key}));
    return rset_[key].lease;
  }

  void DropWrites() override { wset_.clear(); }

  // Sends the reads as compares and the writes as operations of one transaction, so the store
  // applies the writes together or not at all. A key read as absent is compared with modification
  // revision 0.
  Result<TxnResponse> Commit() {
    TxnRequest t;
    for (const auto& [k, r] : rset_)
      t.compare.push_back(Compare::ModRevision(k, Compare::Result::kEqual, r.exists ? r.mod_revision : 0));
    int64_t first = fetched_ ? first_rev_ : INT64_MAX - 1;
    // A written key must not have changed after the snapshot, even if it was never read: with a
    // snapshot at 40, the revision must be below 41. Without a fetch the bound is INT64_MAX, which
    // asks nothing of the key; starting from INT64_MAX - 1 keeps the addition from overflowing.
    for (const auto& [k, w] : wset_) t.compare.push_back(Compare::ModRevision(k, Compare::Result::kLess, first + 1));
    for (const auto& [k, w] : wset_) {
      if (w.del) {
        DeleteRangeRequest d;
        d.key = k;
        t.success.push_back(d);
      } else {
        PutRequest p;
        p.key = k;
        p.value = w.value;
        p.lease = w.lease;
        t.success.push_back(p);
      }
    }
    return c_.Txn(t, opt_);
  }

 private:
  void Record(const std::string& key, const std::vector<KeyValue>& kvs, int64_t header_rev) {
    ReadRecord r;
    r.header_revision = header_rev;
    if (!kvs.empty()) {
      r.exists = true;
      r.value = kvs[0].value;
      r.mod_revision = kvs[0].mod_revision;
      r.lease = kvs[0].lease;
    }
    rset_[key] = std::move(r);
  }

  Client& c_;
  CallOptions opt_;
  std::map<std::string, ReadRecord> rset_;
  std::map<std::string, WriteRecord> wset_;
  int64_t first_rev_ = 0;
  bool fetched_ = false;  // a read has been made (and first_rev_ set)
};

}  // namespace

Result<TxnResponse> RunSTM(Client& client, const std::function<Status(STM&)>& apply, const STMOptions& opt) {
  // Repeats without pause or limit until a commit succeeds or something fails. Since apply may run
  // several times, its effects outside the STM object have to bear repetition.
  for (bool firstRun = true;; firstRun = false) {
    SerializableSTM s(client, opt.call);
    std::vector<std::string> prefetch = opt.prefetch;
    if (firstRun) {
      s.AssumeAbsent(opt.absent);
      s.AssumeKnown(opt.known);
    } else {
      // A conflict may mean that the caller's assumptions were out of date, so from the second run
      // on these keys are really read.
      prefetch.insert(prefetch.end(), opt.absent.begin(), opt.absent.end());
      for (const auto& k : opt.known) prefetch.push_back(k.key);
    }
    if (!prefetch.empty())
      KOVA_TRY(s.Fetch(prefetch));
    KOVA_TRY(apply(s));
    auto r = s.Commit();
    if (!r) return r;
    if (r->succeeded) return r;
  }
}

}  // namespace platform::etcd
