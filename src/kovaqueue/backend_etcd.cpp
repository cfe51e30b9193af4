/*
 * Implements the queue's storage operations on etcd: reads under a prefix, writes with optional
 * leases, conditional moves of a record from one key to another, a sweep lock and prefix watches.
 * A blocking call and its callback twin share the helpers that build the request and unpack the
 * answer, so a change to either form should go into those helpers. Moves rest on the mod revision
 * of an earlier read: the store applies the whole transaction if the record is unchanged, and
 * nothing of it otherwise. Single requests are started once more after a client-side time-out,
 * while moves are sent once, because a time-out does not tell whether the store committed them.
 * Watches run on the caller's thread until cancelled, and are listed under a mutex so that another
 * thread can end them.
 */
#include "kovaqueue/backend_etcd.hpp"

#include <chrono>

#include "platform/etcd/concurrency.hpp"
#include "sevlog/sevlog.hpp"

namespace kovaqueue {

namespace etcd = platform::etcd;
using platform::Duration;
using platform::Result;
using platform::Status;

namespace {

// Takes the strings out of the answer, so the source entry must not be read afterwards. The
// revision kept here is what a later move compares against.
KeyValue from_pb(etcd::KeyValue&& kv) {
  return KeyValue{std::move(kv.key), std::move(kv.value), kv.mod_revision, kv.lease};
}

// Sets no lease; a caller that wants one fills in the field on the returned request.
etcd::PutRequest put(const std::string& key, const std::string& value) {
  etcd::PutRequest p;
  p.key = key;
  p.value = value;
  return p;
}

// Leaves the range end unset, so the request covers exactly this one key.
etcd::DeleteRangeRequest del(const std::string& key) {
  etcd::DeleteRangeRequest d;
  d.key = key;
  return d;
}

// The transaction of a move: if `from` still has its revision, write its value (or
// `new_value` when that is not empty) under `to` without a lease and delete `from.key` and
// the `also_delete` keys.
etcd::TxnRequest moveTxn(const KeyValue& from, const std::string& to, const std::string& new_value,
                         const std::vector<std::string>& also_delete = {}) {
  // The compare guards `from` alone: an existing record under `to` is overwritten, and the
  // `also_delete` keys go whatever their revision. etcd refuses a transaction that puts and
  // deletes the same key, so `to` must differ from all deleted keys.
  etcd::TxnRequest txn;
  txn.compare.push_back(etcd::Compare::ModRevision(from.key, etcd::Compare::Result::kEqual, from.mod_revision));
  txn.success.push_back(put(to, new_value.empty() ? from.value : new_value));
  txn.success.push_back(del(from.key));
  for (auto& k : also_delete) txn.success.push_back(del(k));
  return txn;
}

// The time-limit rule of the blocking calls, for a call that does not wait: a client-side
// time-out is logged and the call started once more; a second one is logged and returned.
template <class R>
void retryOnTimeoutAsync(platform::Duration limit, void (*log)(bool will_retry),
                         std::function<void(const etcd::CallOptions&, std::function<void(R)>)> start,
                         std::function<void(R)> done, bool first = true) {
  // A copy is kept for the second attempt, because the closure that owns it is handed to the very
  // call of `start` that may need repeating.
  auto again = start;
  start(etcd::CallOptions::WithTimeout(limit),
        [limit, log, first, again = std::move(again), done = std::move(done)](R r) mutable {
          // Success and every error other than the client-side time-out end here, so a refusal by
          // the store is not repeated.
          if (r || !r.error().is(etcd::kDeadlineExceeded)) return done(std::move(r));
          log(first);
          if (!first) return done(std::move(r));
          // Passing false for `first` ends the chain at two attempts. With a limit of 5 s the
          // caller may therefore wait about 10 s for `done`.
          retryOnTimeoutAsync<R>(limit, log, std::move(again), std::move(done), false);
        });
}

// What ReserveLock hands out and ReserveUnLock takes back: the mutex together with the session it
// was made from.
class EtcdSweepLock : public SweepLock {
 public:
  EtcdSweepLock(std::shared_ptr<etcd::Session> s, std::unique_ptr<etcd::Mutex> m)
      : session(std::move(s)), mutex(std::move(m)) {}
  // Declared before the mutex so that it is destroyed after it; members go in reverse order.
  std::shared_ptr<etcd::Session> session;
  std::unique_ptr<etcd::Mutex> mutex;
};

}  // namespace

// The blocking reads go through here to be counted. The callback reads bypass it and raise the
// same counter themselves, once per call and not once per attempt.
Result<etcd::RangeResponse> EtcdQueueBackend::Range(const std::string& key, db::etcd::GetOptions opts) {
  counters.ranges++;
  return Get(key, opts);
}

// A missing key is a successful result holding an empty optional, so callers can tell it from a
// failed read.
Result<std::optional<KeyValue>> EtcdQueueBackend::GetKey(const std::string& key) {
  auto r = Range(key, {});
  if (!r) return std::unexpected(r.error());
  if (r->kvs.empty()) return std::optional<KeyValue>{};
  return std::optional<KeyValue>{from_pb(std::move(r->kvs.front()))};
}

namespace {

// Asks for just enough keys to decide even if every skipped key sorts first. With 3 skipped keys
// and `ask_alone` the limit is 5: at least two of five keys are outside `skip`, one to return and
// one to show that it has company.
db::etcd::GetOptions firstUnderOptions(size_t skipped, bool ask_alone) {
  db::etcd::GetOptions req;
  req.prefix = true;
  // No sort option: the store returns keys in ascending key order anyway, and with one it
  // reads and sorts every value of the range before cutting it to the limit.
  req.limit = static_cast<int64_t>(skipped) + (ask_alone ? 2 : 1);
  return req;
}

}  // namespace

// Moves the chosen entry out of the answer, so `r` is used up afterwards. Expects a range in key
// order, read with firstUnderOptions for the same `skip`.
std::optional<KeyValue> EtcdQueueBackend::firstOf(etcd::RangeResponse& r, const std::set<std::string>& skip,
                                                  bool* alone) {
  std::optional<KeyValue> first;
  size_t others = 0;
  for (auto& kv : r.kvs) {
    if (skip.count(kv.key)) continue;
    // A second key outside `skip` settles the question of `alone`; further ones would not change
    // it.
    if (first) {
      ++others;
      break;
    }
    first = from_pb(std::move(kv));
    if (!alone) break;
  }
  // False when nothing was found and when the store cut the answer. With `skip` {a}, the keys a, b
  // give b and true, while a, b, c give b and false.
  if (alone) *alone = first && others == 0 && !r.more;
  return first;
}

// A null `alone` saves reading the extra key. On a failed read `*alone` is left untouched.
Result<std::optional<KeyValue>> EtcdQueueBackend::FirstUnder(const std::string& prefix,
                                                             const std::set<std::string>& skip, bool* alone) {
  auto r = Range(prefix, firstUnderOptions(skip.size(), alone != nullptr));
  if (!r) return std::unexpected(r.error());
  return firstOf(*r, skip, alone);
}

// Callback form of FirstUnder; an error reports `alone` as false. The callbacks hold the client
// and the request themselves and do not use `this`.
void EtcdQueueBackend::FirstUnderAsync(const std::string& prefix, std::set<std::string> skip, bool ask_alone,
                                       std::function<void(Result<std::optional<KeyValue>>, bool)> done) {
  counters.ranges++;
  // The request is built before `skip` is moved into the last callback, since its size sets the
  // limit. It is shared because the start function is copied for a possible second attempt.
  auto req = std::make_shared<etcd::RangeRequest>(
      db::etcd::ToRangeRequest(prefix, firstUnderOptions(skip.size(), ask_alone)));
  auto client = Client;
  retryOnTimeoutAsync<Result<etcd::RangeResponse>>(
      Config_.RequestTimeout, &LogTimeout,
      [client, req](const etcd::CallOptions& o, std::function<void(Result<etcd::RangeResponse>)> cb) {
        client->RangeAsync(*req, std::move(cb), o);
      },
      [skip = std::move(skip), ask_alone, done = std::move(done)](Result<etcd::RangeResponse> r) {
        if (!r) return done(std::unexpected(r.error()), false);
        bool alone = false;
        auto first = firstOf(*r, skip, ask_alone ? &alone : nullptr);
        done(std::move(first), alone);
      });
}

namespace {

// The read of a page: up to `limit` keys under the prefix after `after` ("" = from the start).
std::pair<std::string, db::etcd::GetOptions> pageRead(const std::string& prefix, const std::string& after,
                                                      int64_t limit) {
  db::etcd::GetOptions req;
  std::string from = prefix;
  // For the prefix "q/" and `after` "q/a" the read runs from "q/a" plus a zero byte, the smallest
  // key above "q/a", up to but not including "q0". The key `after` need not exist any more, so
  // paging goes on even if it was deleted meanwhile.
  if (after.empty()) {
    req.prefix = true;
  } else {
    from = after + std::string(1, '\0');  // the first key after `after`
    // The end comes from the prefix and not from `from`: a prefix read on `from` would find just
    // the keys that begin with `after` and the zero byte.
    req.range_end = etcd::PrefixRangeEnd(prefix);
  }
  // A negative limit becomes 0, which etcd takes as no limit.
  req.limit = limit > 0 ? limit : 0;  // in key order without a sort option (see firstUnderOptions)
  return {from, req};
}

// Keeps the store's key order, so the last element's key can serve as `after` for the next page.
// Empties the entries of `r`.
std::vector<KeyValue> pageOf(etcd::RangeResponse& r) {
  std::vector<KeyValue> out;
  out.reserve(r.kvs.size());
  for (auto& kv : r.kvs) out.push_back(from_pb(std::move(kv)));
  return out;
}

}  // namespace

// To walk a prefix, pass the last key of each page as `after`. Each page is a read of its own, so
// writes between two pages can show up in the later one.
Result<std::vector<KeyValue>> EtcdQueueBackend::Page(const std::string& prefix, const std::string& after,
                                                     int64_t limit) {
  auto [from, req] = pageRead(prefix, after, limit);
  auto r = Range(from, req);
  if (!r) return std::unexpected(r.error());
  return pageOf(*r);
}

void EtcdQueueBackend::PageAsync(const std::string& prefix, const std::string& after, int64_t limit,
                                 std::function<void(Result<std::vector<KeyValue>>)> done) {
  counters.ranges++;
  auto [from, opts] = pageRead(prefix, after, limit);
  auto req = std::make_shared<etcd::RangeRequest>(db::etcd::ToRangeRequest(from, opts));
  auto client = Client;
  retryOnTimeoutAsync<Result<etcd::RangeResponse>>(
      Config_.RequestTimeout, &LogTimeout,
      [client, req](const etcd::CallOptions& o, std::function<void(Result<etcd::RangeResponse>)> cb) {
        client->RangeAsync(*req, std::move(cb), o);
      },
      [done = std::move(done)](Result<etcd::RangeResponse> r) {
        if (!r) return done(std::unexpected(r.error()));
        done(pageOf(*r));
      });
}

// The returned record is put together here, without a read: its mod revision is the revision in
// the header of the put's answer, fit for a later MoveIf.
Result<KeyValue> EtcdQueueBackend::PutKeyValue(const std::string& key, const std::string& value, Duration ttl) {
  counters.puts++;
  etcd::PutRequest req = put(key, value);
  // A ttl of 0 or 1 ns means no lease. Otherwise the fraction is dropped, so 2.5 s is granted as 2
  // s. The grant must come first because the put carries the lease's ID.
  if (ttl.ns > 1) {
    auto g = Grant(ttl.ns / Duration::Second);
    if (!g) return std::unexpected(g.error());
    req.lease = g->ID;
  }
  auto client = Client;
  auto r = retryOnTimeout<Result<etcd::PutResponse>>([&](const etcd::CallOptions& o) { return client->Put(req, o); });
  if (!r) return std::unexpected(r.error());
  return KeyValue{key, value, r->header.revision, req.lease};
}

Status EtcdQueueBackend::Delete(const std::string& key) {
  counters.deletes++;
  // The base class is named because the plain name would call this override again. Deleting an
  // absent key counts as success.
  auto r = BaseClient::Delete(key);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Tells by the number of deleted keys whether there was anything to delete, which Delete does not
// report.
Result<bool> EtcdQueueBackend::DeleteExisting(const std::string& key) {
  counters.deletes++;
  auto r = BaseClient::Delete(key);
  if (!r) return std::unexpected(r.error());
  return r->deleted > 0;
}

Status EtcdQueueBackend::DeleteFromPrefix(const std::string& prefix) {
  // Counts as one delete, however many keys lie under the prefix.
  counters.deletes++;
  return BaseClient::DeleteFromPrefix(prefix);
}

Result<bool> EtcdQueueBackend::MoveIf(const KeyValue& from, const std::string& to, const std::string& new_value,
                                      const std::vector<std::string>& also_delete) {
  return moveBlocking(from, moveTxn(from, to, new_value, also_delete));
}

// False means the record was changed or removed since it was read and nothing was written; an
// error means no usable answer.
Result<bool> EtcdQueueBackend::moveBlocking(const KeyValue& from, const etcd::TxnRequest& txn) {
  counters.txns++;
  auto r = Client->Txn(txn);
  if (!r) return std::unexpected(r.error());
  // After a lost move the old lease may still hold the live record, so it is revoked on success
  // alone. Revoking deletes every key attached to a lease, so `from.lease` must not be shared with
  // a record that has to stay.
  if (!r->succeeded) counters.lost++;
  // The old lease has nothing left to delete; revoke it so it cannot linger.
  if (r->succeeded && from.lease > 0) (void)Revoke(from.lease);
  return r->succeeded;
}

// Runs as a chain: an optional lease grant, then the put, each with its own time limit and second
// attempt.
void EtcdQueueBackend::PutKeyValueAsync(const std::string& key, const std::string& value, Duration ttl,
                                        std::function<void(Result<KeyValue>)> done) {
  counters.puts++;
  auto client = Client;
  auto req = std::make_shared<etcd::PutRequest>(put(key, value));
  auto limit = Config_.RequestTimeout;
  // Shared because both steps need it: a failed grant reports through it directly, and otherwise
  // the put does.
  auto finish = std::make_shared<std::function<void(Result<KeyValue>)>>(std::move(done));
  auto write = [client, req, limit, finish] {
    retryOnTimeoutAsync<Result<etcd::PutResponse>>(
        limit, &LogTimeout,
        [client, req](const etcd::CallOptions& o, std::function<void(Result<etcd::PutResponse>)> cb) {
          client->PutAsync(*req, std::move(cb), o);
        },
        [req, finish](Result<etcd::PutResponse> r) {
          if (!r) return (*finish)(std::unexpected(r.error()));
          (*finish)(KeyValue{req->key, req->value, r->header.revision, req->lease});
        });
  };
  if (ttl.ns <= 1) return write();
  // A lease of the ttl's whole seconds first, then the write attached to it.
  int64_t seconds = ttl.ns / Duration::Second;
  retryOnTimeoutAsync<Result<etcd::LeaseGrantResponse>>(
      limit, &LogTimeout,
      [client, seconds](const etcd::CallOptions& o, std::function<void(Result<etcd::LeaseGrantResponse>)> cb) {
        client->LeaseGrantAsync(seconds, std::move(cb), o);
      },
      [req, finish, write](Result<etcd::LeaseGrantResponse> g) {
        if (!g) return (*finish)(std::unexpected(g.error()));
        // Must be set before `write`, which sends this same shared request.
        req->lease = g->ID;
        write();
      });
}

// Succeeds for an absent key too, as Delete does.
void EtcdQueueBackend::DeleteAsync(const std::string& key, std::function<void(Status)> done) {
  counters.deletes++;
  auto client = Client;
  auto req = std::make_shared<etcd::DeleteRangeRequest>(del(key));
  retryOnTimeoutAsync<Result<etcd::DeleteRangeResponse>>(
      Config_.RequestTimeout, &LogTimeout,
      [client, req](const etcd::CallOptions& o, std::function<void(Result<etcd::DeleteRangeResponse>)> cb) {
        client->DeleteRangeAsync(*req, std::move(cb), o);
      },
      [done = std::move(done)](Result<etcd::DeleteRangeResponse> r) {
        if (!r) return done(std::unexpected(r.error()));
        done(Status{});
      });
}

void EtcdQueueBackend::moveAsync(const KeyValue& from, etcd::TxnRequest txn, std::function<void(Result<bool>)> done) {
  counters.txns++;
  auto client = Client;
  // Copied now because the caller's `from` may be gone when the answer arrives.
  int64_t lease = from.lease;
  // The callback uses the counters and Config_ of this object, so the backend must outlive the
  // answer.
  client->TxnAsync(txn, [this, client, lease, done = std::move(done)](Result<etcd::TxnResponse> r) {
    if (!r) return done(std::unexpected(r.error()));
    if (!r->succeeded) counters.lost++;
    if (r->succeeded && lease > 0) {
      // The old lease has nothing left to delete; revoke it so it cannot linger.
      client->LeaseRevokeAsync(
          lease, [](Result<etcd::LeaseRevokeResponse>) {}, etcd::CallOptions::WithTimeout(Config_.RequestTimeout));
    }
    // Called without waiting for the revoke, whose outcome does not alter the move.
    done(r->succeeded);
  });
}

void EtcdQueueBackend::MoveIfAsync(const KeyValue& from, const std::string& to, const std::string& new_value,
                                   std::function<void(Result<bool>)> done) {
  moveAsync(from, moveTxn(from, to, new_value), std::move(done));
}

// Reads the raw range from `from` up to but not including `to`. With `keys_only` the values come
// back empty. The revision is that of the store at the read, not of one record.
void EtcdQueueBackend::ScanAsync(const std::string& from, const std::string& to, int64_t limit, bool keys_only,
                                 std::function<void(Result<Scan>)> done) {
  counters.ranges++;
  auto req = std::make_shared<etcd::RangeRequest>();
  req->key = from;
  req->range_end = to;
  req->limit = limit;
  req->keys_only = keys_only;
  auto client = Client;
  retryOnTimeoutAsync<Result<etcd::RangeResponse>>(
      Config_.RequestTimeout, &LogTimeout,
      [client, req](const etcd::CallOptions& o, std::function<void(Result<etcd::RangeResponse>)> cb) {
        client->RangeAsync(*req, std::move(cb), o);
      },
      [done = std::move(done)](Result<etcd::RangeResponse> r) {
        if (!r) return done(std::unexpected(r.error()));
        Scan s;
        s.revision = r->header.revision;
        s.more = r->more;
        s.kvs = pageOf(*r);
        done(std::move(s));
      });
}

// Like MoveIfAsync, but a lost move also tells what stands under the key now. The old lease is not
// revoked here, so UndoMoveAsync can still put the record back under it; RevokeLeaseAsync drops it
// once the move is to stand.
void EtcdQueueBackend::MoveOrReadAsync(const KeyValue& from, const std::string& to, const std::string& new_value,
                                       std::function<void(Result<MoveOutcome>)> done) {
  counters.txns++;
  etcd::TxnRequest txn = moveTxn(from, to, new_value);
  etcd::RangeRequest cur;
  cur.key = from.key;
  // Read inside the same transaction, so the result is the state that defeated the move and not a
  // later one.
  txn.failure.push_back(cur);
  // With the request time-out: a move that gets no answer ends, and the reserver asks the
  // store whether it committed.
  Client->TxnAsync(txn, [this, done = std::move(done)](Result<etcd::TxnResponse> r) {
    if (!r) return done(std::unexpected(r.error()));
    MoveOutcome out;
    out.moved = r->succeeded;
    // After a successful move this is also the mod revision of the record under `to`, the value
    // UndoMoveAsync takes as `moved_at`.
    out.revision = r->header.revision;
    if (!r->succeeded) {
      counters.lost++;
      // The failure branch has one operation, so its answer is at index 0. `current` stays unset
      // if the key no longer exists.
      if (!r->responses.empty())
        if (auto* c = std::get_if<etcd::RangeResponse>(&r->responses[0]); c && !c->kvs.empty())
          out.current = from_pb(std::move(c->kvs.front()));
    }
    done(std::move(out));
  }, etcd::CallOptions::WithTimeout(Config_.RequestTimeout));
}

// Reverses a move if nobody has touched the moved record since. The restored record gets a new mod
// revision, which is the result; the one in `original` no longer matches.
void EtcdQueueBackend::UndoMoveAsync(const std::string& moved_to, int64_t moved_at, const KeyValue& original,
                                     std::function<void(Result<int64_t>)> done) {
  counters.txns++;
  etcd::TxnRequest txn;
  txn.compare.push_back(etcd::Compare::ModRevision(moved_to, etcd::Compare::Result::kEqual, moved_at));
  etcd::PutRequest back = put(original.key, original.value);
  // etcd refuses a put with an unknown lease, so if the old lease has expired or been revoked the
  // undo ends in an error and the moved record stays.
  back.lease = original.lease;
  txn.success = {back, del(moved_to)};
  Client->TxnAsync(txn, [done = std::move(done)](Result<etcd::TxnResponse> r) {
    if (!r) return done(std::unexpected(r.error()));
    // 0 says the moved record had changed and nothing was undone; it cannot be a real revision, as
    // those start at 1.
    done(r->succeeded ? r->header.revision : int64_t(0));
  });
}

void EtcdQueueBackend::RevokeLeaseAsync(int64_t lease) {
  // 0 stands for a record without a lease, so callers can pass the field unchecked.
  if (lease <= 0) return;
  Client->LeaseRevokeAsync(
      lease, [](Result<etcd::LeaseRevokeResponse>) {}, etcd::CallOptions::WithTimeout(Config_.RequestTimeout));
}

// With `mod_revision` 0 the write succeeds just when the key does not exist, since etcd compares
// an absent key as 0. The put carries no lease, so a lease on the old record no longer applies to
// it.
Result<bool> EtcdQueueBackend::PutIf(const std::string& key, const std::string& value, int64_t mod_revision) {
  counters.txns++;
  etcd::TxnRequest txn;
  txn.compare.push_back(etcd::Compare::ModRevision(key, etcd::Compare::Result::kEqual, mod_revision));
  txn.success.push_back(put(key, value));
  auto r = retryOnTimeout<Result<etcd::TxnResponse>>(
      [&](const etcd::CallOptions& o) { return Client->Txn(txn, o); });
  if (!r) return std::unexpected(r.error());
  return r->succeeded;
}

Result<std::unique_ptr<SweepLock>> EtcdQueueBackend::ReserveLock(const std::string& prefix) {
  auto session = etcd::Session::New(Client, 120);
  if (!session) return std::unexpected(session.error());
  std::string pfx = prefix;
  // "sweep/" becomes "sweep"; otherwise the lock keys would start with "sweep//".
  if (!pfx.empty() && pfx.back() == '/') pfx.pop_back();  // the mutex adds the "/"
  auto mutex = std::make_unique<etcd::Mutex>(*session, pfx);
  // Waits for another holder no longer than the request time-out, then gives up with an error.
  auto st = mutex->Lock(etcd::CallOptions::WithTimeout(Config_.RequestTimeout));
  if (!st) {
    (void)(*session)->Close();
    return std::unexpected(st.error());
  }
  return std::unique_ptr<SweepLock>(new EtcdSweepLock(*session, std::move(mutex)));
}

// The lock must be non-null and come from ReserveLock, as the cast does not check it.
Status EtcdQueueBackend::ReserveUnLock(std::unique_ptr<SweepLock> lock) {
  auto* l = static_cast<EtcdSweepLock*>(lock.get());
  // Unlocking comes before closing because the mutex works through the session. The session is
  // closed even if unlocking fails, and that failure is still returned.
  auto st = l->mutex->Unlock(etcd::CallOptions::WithTimeout(Config_.RequestTimeout));
  (void)l->session->Close();
  return st;
}

// Blocks until the watch ends. The action gets a vector that is reused for the next answer, so it
// must copy what it wants to keep.
Status EtcdQueueBackend::RunWatcherForPrefix(const std::string& prefix,
                                             const std::function<void(const std::vector<WatchedChange>&)>& action,
                                             const std::atomic<bool>& stop, const std::function<void()>& started) {
  // Start from the revision after the current one, read first, so that the watch covers every
  // write from the moment this call reports it has started.
  etcd::WatchOptions opt;
  opt.range_end = etcd::PrefixRangeEnd(prefix);
  // The changes are handed to the action on the client's watch thread as they arrive: a
  // hand-over to this thread would cost a wake-up per store write under the prefix.
  std::vector<WatchedChange> changes;
  opt.on_response = [&action, &changes](etcd::WatchResponse& resp) {
    if (resp.events.empty()) return;
    changes.clear();
    changes.reserve(resp.events.size());
    for (auto& ev : resp.events) {
      bool is_put = ev.type == etcd::Event::Type::kPut;
      // A delete is passed on with an empty value, so `is_put` is what tells it from a put of an
      // empty value.
      changes.push_back({std::move(ev.kv.key), is_put, ev.kv.mod_revision, is_put ? std::move(ev.kv.value) : std::string(),
                         ev.kv.lease});
    }
    action(changes);
  };
  {
    // Counting alone brings back the header's revision without any keys. At revision 41 the watch
    // starts at 42. If this read fails, the start revision keeps its default.
    db::etcd::GetOptions req;
    req.prefix = true;
    req.count_only = true;
    auto r = Range(prefix, req);
    if (r) opt.start_revision = r->header.revision + 1;
  }
  auto w = Client ? Client->Watch(prefix, opt) : nullptr;
  if (!w) {
    sevlog::Infof("RunWatcherForPrefix for prefix %s going out", prefix);
    return platform::fail("no watcher available");
  }
  // The iterator is kept to erase exactly this entry: several watches may share one stop flag, and
  // erasing by key would remove them all.
  std::multimap<const std::atomic<bool>*, std::shared_ptr<etcd::Watcher>>::iterator entry;
  {
    std::lock_guard lk(watch_mu_);
    entry = watchers_.emplace(&stop, w);
  }
  // Checked after registering: a stop raised earlier may have had its InterruptWatchers call
  // before this watch was in the map, and nothing else would then cancel it.
  if (stop) w->Cancel();
  if (started) started();
  // Only the end of the watch (a cancel by the server or by InterruptWatchers) comes here.
  while (auto resp = w->Next()) {
    if (!resp->events.empty()) opt.on_response(*resp);
    if (resp->canceled) break;
  }
  w->Cancel();  // no call of the action after this point: `changes` and `action` go away
  {
    // The map's key points to the caller's flag and InterruptWatchers reads through it, so the
    // entry must be gone before this call returns.
    std::lock_guard lk(watch_mu_);
    watchers_.erase(entry);
  }
  if (!stop) sevlog::Infof("RunWatcherForPrefix for prefix %s going out", prefix);
  // Success covers both a requested stop and a cancel by the server; the caller tells them apart
  // by its own flag.
  return {};
}

// Set the stop flag before calling this, as watches whose flag is still false are left running.
// Entries stay in the map until their own RunWatcherForPrefix call removes them.
void EtcdQueueBackend::InterruptWatchers() {
  std::lock_guard lk(watch_mu_);
  for (auto& [flag, w] : watchers_)
    if (*flag) w->Cancel();
}

Result<int64_t> EtcdQueueBackend::newLeaseOpt(Duration ttl) {
  if (ttl.ns <= 0) return int64_t(0);
  auto l = Grant(ttl.ns / Duration::Second);
  if (!l) return std::unexpected(l.error());
  return l->ID;
}

}  // namespace kovaqueue
