/*
 * Maps the data-access interface onto etcd: values are encoded to gob on the way in and decoded on
 * the way out, simple requests go through the base client, and conditional changes run as
 * transactions through RunSTM. A transaction body may be run again before it commits, so the edit
 * callbacks must tolerate repeated calls. Writes to an instance first call forgetKnown, so that
 * remembered reads are not reused. Watches, key lists and lease revokes run on threads of tasks_,
 * and Shutdown closes the watch channels before joining them. Connect must succeed before other
 * operations, because it creates the shared Client they use.
 */
#include "db/etcd_client.hpp"

#include <chrono>

#include "platform/etcd/concurrency.hpp"
#include "platform/gob/gob.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

namespace db {

using cent_common::DBEvent;
using cent_common::Instance;
using platform::Duration;
using platform::Error;
using platform::Result;
using platform::Status;
namespace pe = platform::etcd;

namespace {

// An instance record's key is this prefix directly followed by the instance id, so id "i-1" is
// stored under "instances/i-1".
const std::string kInstancesPrefix = "instances/";

std::string S(std::string_view v) { return std::string(v); }

}  // namespace

// ---- EtcdEndpoints ----

Status EtcdEndpoints::Set(std::string_view text) {
  // The pieces are collected apart and moved into list at the end, so a second Set replaces the
  // earlier endpoints instead of adding to them.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // Empty pieces are kept: "a,,b" gives "a", "" and "b", and a trailing comma as in "a," gives
    // "a" and "". The last piece runs to the end of the text.
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  list = std::move(out);
  return platform::ok();
}

std::string EtcdEndpoints::String() const { return platform::Sprintf("%v", list); }

// ---- TaskGroup ----

void TaskGroup::Go(std::function<void()> fn) {
  // The flag is shared by the thread and its Task entry, so it stays valid for whichever of them
  // lives longer.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Each call also collects the tasks that have ended, so the list does not keep growing in a
  // client that runs for a long time.
  std::list<Task> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        // The post-increment moves the iterator on before splice takes the node away; incremented
        // afterwards, it would walk the finished list instead of tasks_.
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            // Set as the thread's last step, so joining a task marked done waits
                            // for little more than the thread's exit.
                            done->store(true);
                          }),
                          done});
  }
  // Joined after the lock is released, so other callers of Go are not held up meanwhile.
  for (auto& t : finished) t.thread.join();
}

// Takes the whole list under the lock and joins without it, so a running task can still call Go
// without a deadlock. A task added after the swap is not waited for by this call. With no tasks
// left it does nothing, so repeated calls are harmless.
void TaskGroup::JoinAll() {
  std::list<Task> all;
  {
    std::lock_guard lk(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
}

// ---- EtcdClient ----

EtcdClient::~EtcdClient() { Shutdown(); }

// The order matters: a watch loop ends only when its channel is closed or the client goes away, so
// joining before closing could wait forever. Calling it again finds both lists empty, which lets
// the destructor call it after an explicit Shutdown.
void EtcdClient::Shutdown() {
  {
    std::lock_guard lk(watch_mu_);
    for (auto& w : watches_)
      if (auto ch = w.lock()) ch->Close();
    watches_.clear();
  }
  tasks_.JoinAll();
}

Status EtcdClient::Decode(std::string_view value, platform::reflect::Ref target) {
  return platform::gob::Decode(value, target.ptr, *target.type);
}

Result<std::string> EtcdClient::Encode(platform::reflect::CRef value) {
  std::string out;
  if (auto s = platform::gob::Encode(out, value.ptr, *value.type); !s) return std::unexpected(s.error());
  return out;
}

// Returns true when the key exists and, if a target is given, its value decodes into it. A value
// that fails to decode gives false, as a missing key does, and only a failed request gives an
// error.
Result<bool> EtcdClient::Get(std::string_view key, platform::reflect::Ref target) {
  if (sevlog::V(6)) sevlog::Info("EtcdClient.Get: key: " + S(key));
  auto r = etcd::BaseClient::Get(key);
  if (!r) return std::unexpected(r.error());
  if (!r->kvs.empty()) {
    if (target.ptr != nullptr && !Decode(r->kvs[0].value, target)) return false;
    return true;
  }
  sevlog::Infof("EtcdClient.Get: key: %s not found", S(key));
  return false;
}

namespace {

// Decode, edit and encode of one instance inside a transaction run; writes the result.
Status ApplyInstanceEdit(EtcdClient& c, pe::STM& stm, const std::string& id, const std::string& value,
                    const cent_common::InstanceEdit& edit) {
  Instance inst;
  if (auto d = c.Decode(value, inst); !d) {
    sevlog::Error("Failed to decode instance data, " + id);
    return std::unexpected(d.error());
  }
  // The edit returns an error to abandon the transaction, an empty optional to leave the record as
  // it is, or the new instance to store.
  auto edited = edit(inst);
  if (!edited) {
    sevlog::Error("Edit func returned error: " + edited.error().text());
    return std::unexpected(edited.error());
  }
  if (edited->has_value()) {
    auto enc = c.Encode(**edited);
    if (!enc) {
      sevlog::Error("Failed to encode instance data, " + id);
      return std::unexpected(enc.error());
    }
    stm.Put(kInstancesPrefix + id, *enc);
  }
  return platform::ok();
}

}  // namespace

Result<bool> EtcdClient::GetAndUpdateInstanceByUUID(std::string_view instanceID, const cent_common::InstanceEdit& edit) {
  std::string id(instanceID);
  // This write does not pass through the instance edits, so what they remember of the record would
  // be out of date after it.
  forgetKnown(kInstancesPrefix + id);
  auto r = pe::RunSTM(*Client, [&](pe::STM& stm) -> Status {
    auto v = stm.Get(kInstancesPrefix + id);
    if (!v) return std::unexpected(v.error());
    // The transaction's Get reports a missing key as an empty value, not as an error.
    if (v->empty()) {
      sevlog::Error("Instance " + id + " not found");
      return platform::fail(platform::Sprintf("Instance not %v found", id));
    }
    sevlog::Info("GetAndUpdateInstanceByUUID instance found");
    return ApplyInstanceEdit(*this, stm, id, *v, edit);
  });
  if (!r) return std::unexpected(r.error());
  return r->succeeded;
}

// Follows two keys in one transaction: the value under the VM id is an encoded instance id, and
// that id leads to the record. If "vm-7" holds "i-1", the record edited is "instances/i-1".
// Reading both in the same transaction ties the edit to the mapping it was found through.
Result<bool> EtcdClient::GetAndUpdateInstanceByVMID(std::string_view vmID, const cent_common::InstanceEdit& edit) {
  std::string key(vmID);
  pe::STMOptions opt;
  // Only the VM id key can be fetched ahead, because the instance key is known only once this
  // value has been decoded.
  opt.prefetch = {key};
  for (int retries = 0;; ++retries) {
    auto r = pe::RunSTM(
        *Client,
        [&](pe::STM& stm) -> Status {
          auto v = stm.Get(key);
          if (!v) return std::unexpected(v.error());
          if (v->empty()) {
            sevlog::Error("Could not get instance id for VM id " + key + " value is blank or not found");
            return platform::fail("Instance not found");
          }
          std::string id;
          if (!platform::gob::Decode(*v, id)) id.clear();
          auto iv = stm.Get(kInstancesPrefix + id);
          if (!iv) return std::unexpected(iv.error());
          if (iv->empty()) {
            sevlog::Error("Instance " + id + " not found");
            return platform::fail(platform::Sprintf("Instance not %v found", id));
          }
          forgetKnown(kInstancesPrefix + id);
          if (auto s = ApplyInstanceEdit(*this, stm, id, *iv, edit); !s) return s;
          if (sevlog::V(1)) sevlog::Info("Instance for VM id " + key + " is " + id + " Was saved successfully");
          return platform::ok();
        },
        opt);
    // True or false here tells whether the transaction succeeded; errors alone lead to the retry
    // below.
    if (r) return r->succeeded;
    const Error& e = r.error();
    std::string head = "Got error " + e.text() + " Type " + std::string(e.kind().name);
    // Only errors of the server kind are tried again; others are returned at once.
    if (!e.is(pe::kServerError)) {
      sevlog::Error(head);
      return std::unexpected(e);
    }
    // The count starts at 0 and the check comes before the pause, so there are at most 11 runs
    // with 10 pauses between them, 2 seconds of waiting at the default 200 ms.
    if (retries == 10) {
      sevlog::Error(head + " giving up after " + std::to_string(retries) + " retries");
      return std::unexpected(e);
    }
    sevlog::Error(head + " retrying number " + std::to_string(retries));
    std::this_thread::sleep_for(VMIDRetryPause.chrono());
  }
}

Result<bool> EtcdClient::GetAndUpdate(std::string_view key, const cent_common::ValueEdit& edit) {
  std::string k(key);
  pe::STMOptions opt;
  opt.prefetch = {k};
  opt.call = pe::CallOptions::WithTimeout(Config_.RequestTimeout);
  auto r = pe::RunSTM(
      *Client,
      [&](pe::STM& stm) -> Status {
        auto v = stm.Get(k);
        if (!v) return std::unexpected(v.error());
        // A stored value is never empty (every record encodes to some bytes): empty is absent.
        auto edited = edit(v->empty() ? std::nullopt : std::optional<std::string>(std::move(*v)));
        if (!edited) return std::unexpected(edited.error());
        // When the edit returns an empty optional nothing is put, and the call can still report
        // success.
        if (edited->has_value()) stm.Put(k, **edited);
        return platform::ok();
      },
      opt);
  if (!r) return std::unexpected(r.error());
  return r->succeeded;
}

Result<bool> EtcdClient::GetAndUpdateWithTTL(std::string_view key, const cent_common::ValueEdit& edit, Duration ttl) {
  std::string k(key);
  pe::STMOptions opt;
  opt.prefetch = {k};
  opt.call = pe::CallOptions::WithTimeout(Config_.RequestTimeout);
  int64_t lease = 0;  // granted on the first run that writes, kept for the re-runs
  // Tells whether the latest run of the body put a value; together with lease it decides below
  // whether the granted lease is in use.
  bool wrote = false;
  auto r = pe::RunSTM(
      *Client,
      [&](pe::STM& stm) -> Status {
        // Reset on every run: an earlier run may have written while the run that finally commits
        // leaves the key alone.
        wrote = false;
        auto v = stm.Get(k);
        if (!v) return std::unexpected(v.error());
        auto edited = edit(v->empty() ? std::nullopt : std::optional<std::string>(std::move(*v)));
        if (!edited) return std::unexpected(edited.error());
        if (!edited->has_value()) return platform::ok();
        if (lease == 0) {
          // The division drops fractions of a second, so 1500 ms becomes a lease of 1 second.
          auto g = Grant(ttl.ns / Duration::Second);
          if (!g) {
            sevlog::Errorf("Error creating new lease: %s", g.error().text());
            return std::unexpected(g.error());
          }
          lease = g->ID;
        }
        stm.Put(k, **edited, lease);
        wrote = true;
        return platform::ok();
      },
      opt);
  // Gives back a lease that no committed write uses: the transaction failed or did not succeed, or
  // its last run wrote nothing. The revoke's own result is ignored, since an unused lease runs out
  // by itself.
  if (lease != 0 && !(r && r->succeeded && wrote)) (void)Revoke(lease);
  if (!r) return std::unexpected(r.error());
  return r->succeeded;
}

Result<std::vector<std::string>> EtcdClient::GetKeysWithPrefix(std::string_view prefix) {
  etcd::GetOptions o;
  o.prefix = true;
  // Sorted by key, so the returned vector is in ascending key order.
  o.sort_target = pe::SortTarget::kKey;
  o.sort_order = pe::SortOrder::kAscend;
  auto r = etcd::BaseClient::Get(prefix, o);
  if (!r) return std::unexpected(r.error());
  if (sevlog::V(6)) sevlog::Infof("EtcdClient.GetKeysWithPrefix: returned %d keys for %s", r->count, S(prefix));
  std::vector<std::string> keys;
  keys.reserve(r->kvs.size());
  for (auto& kv : r->kvs) keys.push_back(std::move(kv.key));
  return keys;
}

// The base client's method is not virtual and so cannot fulfil the interface by itself; this
// override forwards to it. The qualified name is needed, as an unqualified call would recurse.
Result<std::string> EtcdClient::GetManyByPrefix(std::string_view prefix, std::map<std::string, std::string>& out,
                                                int64_t limit) {
  return etcd::BaseClient::GetManyByPrefix(prefix, out, limit);
}

Result<std::string> EtcdClient::GetMoreFromPrefix(std::string_view prefix, std::string_view fromKey,
                                                  std::map<std::string, std::string>& out, int64_t limit) {
  return etcd::BaseClient::GetMoreFromPrefix(prefix, fromKey, out, limit);
}

Status EtcdClient::Remove(std::string_view key) {
  if (sevlog::V(6)) sevlog::Info("EtcdClient.Remove: key: " + S(key));
  forgetKnown(key);
  // The record is read first because the lease to revoke is known only from it. A missing key
  // counts as removed.
  auto r = etcd::BaseClient::Get(key);
  if (!r) {
    sevlog::Error("Error removing from etcd: " + r.error().text());
    return std::unexpected(r.error());
  }
  if (r->kvs.empty()) return platform::ok();
  if (int64_t lease = r->kvs[0].lease; lease != 0) {
    // The task takes its own copies of the client handle and the limit, so it does not touch this
    // object.
    auto client = Client;
    Duration limit = Config_.RequestTimeout;
    // Revoking a lease makes etcd delete every key attached to it, not just this one. It runs in
    // the background so the caller waits only for the delete below.
    tasks_.Go([client, limit, lease] {
      etcd::BaseClient::RetryOnTimeout<Result<pe::LeaseRevokeResponse>>(
          limit, [&](const pe::CallOptions& o) { return client->LeaseRevoke(lease, o); });
    });
  }
  auto d = Delete(key);
  if (!d) {
    sevlog::Error("Error removing from etcd: " + d.error().text());
    return std::unexpected(d.error());
  }
  return platform::ok();
}

Status EtcdClient::RemoveFromPrefix(std::string_view prefix) {
  auto s = DeleteFromPrefix(prefix);
  if (!s) sevlog::Error("Error deleting by prefix from etcd: " + s.error().text());
  return s;
}

Status EtcdClient::Set(std::string_view key, platform::reflect::CRef value) {
  if (sevlog::V(6)) sevlog::Info("EtcdClient.Set: key: " + S(key));
  forgetKnown(key);
  // Encoded once before the transaction, so an encoding error sends nothing and a repeated run
  // puts the same bytes.
  auto enc = Encode(value);
  if (!enc) return std::unexpected(enc.error());
  std::string k(key);
  auto r = pe::RunSTM(*Client, [&](pe::STM& stm) -> Status {
    stm.Put(k, *enc);
    return platform::ok();
  });
  if (!r) {
    sevlog::Errorf("Error putting into etcd: %s", r.error().text());
    return std::unexpected(r.error());
  }
  return platform::ok();
}

// The value is stored as given, without Encode, so the caller passes bytes that are already
// encoded. An existing key gives false, not an error.
Result<bool> EtcdClient::SetIfNotExists(std::string_view key, std::string_view value) {
  std::string k(key), v(value);
  auto r = pe::RunSTM(*Client, [&](pe::STM& stm) -> Status {
    auto cur = stm.Get(k);
    if (!cur) return std::unexpected(cur.error());
    // Failing the body is what ends the transaction without a write; the error kind is recognised
    // below and turned into false.
    if (!cur->empty()) return platform::fail(kAlreadyExistsError, "Already Exists");
    stm.Put(k, v);
    return platform::ok();
  });
  if (!r) {
    if (r.error().is(kAlreadyExistsError)) return false;
    return std::unexpected(r.error());
  }
  return true;
}

Status EtcdClient::SetWithTTL(std::string_view key, platform::reflect::CRef value, Duration ttl) {
  if (sevlog::V(6)) sevlog::Infof("EtcdClient.SetWithTtl: key: %s, ttl %v", S(key), ttl);
  // Whole seconds only, as the division rounds down. Each call grants a new lease, which the put
  // then attaches to the key.
  auto g = Grant(ttl.ns / Duration::Second);
  if (!g) {
    sevlog::Errorf("Error creating new lease: %s", g.error().text());
    return std::unexpected(g.error());
  }
  auto enc = Encode(value);
  if (!enc) return std::unexpected(enc.error());
  auto p = Put(key, *enc, etcd::PutOptions{g->ID, false});
  if (!p) {
    sevlog::Errorf("Error putting to etcd: %s", p.error().text());
    return p;
  }
  return platform::ok();
}

// A key that already has a lease keeps it and has it renewed; a missing key or one without a lease
// gets a new one from SetWithTTL. Renewal restores the time the lease was granted with, so ttl
// matters only for a new lease.
Status EtcdClient::SetWithTTLOrExtend(std::string_view key, platform::reflect::CRef value, Duration ttl) {
  auto r = etcd::BaseClient::Get(key);
  if (!r) return std::unexpected(r.error());
  if (!r->kvs.empty() && r->kvs[0].lease != 0) {
    int64_t lease = r->kvs[0].lease;
    auto ka = KeepAliveOnce(lease);
    if (!ka) {
      sevlog::Error("Error extending lease: " + ka.error().text());
      return std::unexpected(ka.error());
    }
    auto enc = Encode(value);
    if (!enc) return std::unexpected(enc.error());
    // The lease must be named again, because an etcd put without one detaches the key from its
    // lease and the key would no longer expire.
    return Put(key, *enc, etcd::PutOptions{lease, false});
  }
  return SetWithTTL(key, value, ttl);
}

Result<cent_common::ObjectStream> EtcdClient::StreamObjects(std::string_view prefix, int64_t batchSize) {
  auto r = etcd::BaseClient::StreamObjects(prefix, batchSize);
  if (!r) return std::unexpected(r.error());
  cent_common::ObjectStream out;
  out.pairs = r->stream.items;
  out.total = r->count;
  out.Err = r->stream.Err;
  return out;
}

Result<std::shared_ptr<platform::Channel<std::string>>> EtcdClient::ListKeys(std::string_view prefix,
                                                                            std::string_view fromKey, int64_t limit) {
  // An empty fromKey asks for the first page, any other for the page after that key. The last
  // argument requests keys without values.
  pe::RangeRequest req = etcd::PageRequest(prefix, fromKey, fromKey.empty(), limit, true);
  auto client = Client;
  auto r = retryOnTimeout<Result<pe::RangeResponse>>([&](const pe::CallOptions& o) { return client->Range(req, o); });
  if (!r) return std::unexpected(r.error());
  auto ch = std::make_shared<platform::Channel<std::string>>(0);
  // The page has been read in full by now, so request errors were already returned and the task
  // only hands over keys. The consumer should drain or close the channel, since a producer waiting
  // in Send would hold up the join in Shutdown.
  tasks_.Go([page = std::move(*r), ch]() mutable {
    for (auto& kv : page.kvs)
      if (!ch->Send(std::move(kv.key))) break;
    ch->Close();
  });
  return ch;
}

std::shared_ptr<platform::Channel<DBEvent>> EtcdClient::Watch(std::string_view prefix) {
  return startWatch(prefix, false);
}

std::shared_ptr<platform::Channel<DBEvent>> EtcdClient::WatchDeletions(std::string_view prefix) {
  return startWatch(prefix, true);
}

std::shared_ptr<platform::Channel<DBEvent>> EtcdClient::startWatch(std::string_view prefix, bool deletionsOnly) {
  if (sevlog::V(6)) sevlog::Info("Watching " + S(prefix));
  auto ch = std::make_shared<platform::Channel<DBEvent>>(0);
  {
    std::lock_guard lk(watch_mu_);
    // Entries are weak, so the list does not keep channels alive; those whose loop and consumer
    // are both gone are dropped here.
    std::erase_if(watches_, [](auto& w) { return w.expired(); });
    watches_.push_back(ch);
  }
  // The loop uses this object's members, so it has to be joined before the object is destroyed;
  // Shutdown does that.
  tasks_.Go([this, p = std::string(prefix), deletionsOnly, ch] { WatchLoop(p, deletionsOnly, ch); });
  return ch;
}

void EtcdClient::WatchLoop(std::string prefix, bool deletionsOnly, std::shared_ptr<platform::Channel<DBEvent>> ch) {
  pe::WatchOptions opt;
  opt.range_end = pe::PrefixRangeEnd(prefix);
  opt.no_put = deletionsOnly;
  // For an empty prefix the range starts at a single zero byte, the smallest key etcd can hold.
  std::string key = prefix.empty() ? std::string(1, '\0') : prefix;
  auto w = Client->Watch(key, opt);
  // Stays 0 until an event arrives, and for etcd a start revision of 0 means from now on.
  int64_t next_rev = 0;  // revision after the last event delivered
  while (true) {
    if (ch->Closed()) break;
    bool timed_out = false;
    // Waits at most 250 ms at a time, so a closed channel is noticed even when no events arrive.
    auto r = w->NextFor(Duration(std::chrono::milliseconds(250)), &timed_out);
    if (timed_out) continue;
    if (!r) break;  // the client was closed
    if (r->canceled) {
      // The store ended the watch. After a compaction the revisions we would resume from are
      // gone: start again from the current one. Otherwise resume after the last event seen.
      pe::WatchOptions again = opt;
      if (r->compact_revision != 0) {
        sevlog::Warningf("Watch on %s was compacted at revision %d; watching again from the current revision",
                         prefix, r->compact_revision);
        again.start_revision = 0;
      } else {
        sevlog::Warningf("Watch on %s was ended by the store (%s); resuming", prefix, r->cancel_reason);
        again.start_revision = next_rev;
      }
      w = Client->Watch(key, again);
      continue;
    }
    if (sevlog::V(6)) sevlog::Info("Watch response: " + r->DebugString());
    bool stop = false;
    for (auto& ev : r->events) {
      // The value is decoded when it is an encoded text. A deletion carries no value, and a
      // value of another kind (a record) is left to the consumer in the record's text form:
      // neither is a fault. Only a value that is no valid stream is logged as an error.
      std::string text;
      if (!ev.kv.value.empty()) {
        if (auto d = platform::gob::Decode(ev.kv.value, text); !d) {
          auto kind = platform::gob::FirstTypeName(ev.kv.value);
          if (!kind || *kind == "string") sevlog::Error(d.error().text());
          text.clear();
        }
      }
      // Also reached when the stored text is itself empty, because only the emptiness of the
      // decoded text is tested.
      if (text.empty()) text = pe::KeyValueText(ev.kv);
      // After an event at revision 41 this is 42, so a resumed watch does not deliver that event
      // again.
      next_rev = ev.kv.mod_revision + 1;
      DBEvent e;
      e.Type = ev.type == pe::Event::Type::kDelete ? "DELETE" : "PUT";
      e.Key = ev.kv.key;
      e.Value = platform::Any(std::move(text));
      // Send fails once the channel is closed, by the consumer or by Shutdown; the flag then
      // leaves the outer loop too.
      if (!ch->Send(std::move(e))) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  w->Cancel();
}

// ---- construction ----

Result<std::shared_ptr<EtcdClient>> ConnectEtcdClient(const std::vector<std::string>& endpoints,
                                                      Duration requestTimeout, etcd::Config cfg, bool login) {
  // These settings replace whatever cfg held for them; cfg is a copy, so the caller's object is
  // unchanged.
  cfg.Client.endpoints = endpoints;
  cfg.RequestTimeout = requestTimeout;
  cfg.Client.dial_timeout = Duration(1 * Duration::Second);
  auto c = std::make_shared<EtcdClient>(std::move(cfg));
  if (auto s = c->Connect(); !s) return std::unexpected(s.error());
  return c;
}

std::shared_ptr<EtcdClient> NewEtcdClient(const std::vector<std::string>& endpoints, Duration requestTimeout,
                                          etcd::Config cfg, bool login) {
  // Logged before cfg is moved into the call below, after which its user name could no longer be
  // relied on.
  if (login) sevlog::Info("Attempting Login using user: " + cfg.Client.username);
  auto c = ConnectEtcdClient(endpoints, requestTimeout, std::move(cfg), login);
  // Fatalln ends the process, so the dereference at the end is reached only with a connected
  // client.
  if (!c) sevlog::Fatalln("Failed to connect to etcd: ", endpoints);
  sevlog::Info(" Connected to etcd");
  if (login) sevlog::Info("Login successful");
  return *c;
}

}  // namespace db
