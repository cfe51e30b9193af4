/*
 * Wraps the etcd client with timeouts and retries, and adds paged and streamed reads over a key
 * prefix. Connect has to succeed first, because the other operations use the client it creates.
 * Most of them build a request and hand a lambda to the retry helper, which supplies the call
 * options for each attempt. Paged reads take the last key of one page to find the next; streams do
 * the same on a producer thread that feeds a channel. Defragmentation bypasses the retry helper.
 */
#include "db/etcd/base_client.hpp"

#include <future>
#include <thread>

#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"

namespace db::etcd {

using platform::Duration;
using platform::Error;
using platform::Result;
using platform::Status;
namespace pe = platform::etcd;

void BaseClient::LogTimeout(bool will_retry) {
  if (sevlog::V(2)) sevlog::Warning("etcd action client side timeout");
  if (will_retry) {
    if (sevlog::V(2)) sevlog::Info("Retrying request to DB");
  } else {
    // Logged at any verbosity, unlike the messages above, because the caller is now about to see
    // the failure.
    sevlog::Error("Multiple consecutive client side etcd timeouts ocurred");
  }
}

Status BaseClient::Connect() {
  const auto& eps = Config_.Client.endpoints;
  if (eps.empty()) return platform::fail(pe::kConfigError, "etcdclient: no available endpoints");
  auto c = pe::Client::New(Config_.Client);
  if (!c) return std::unexpected(c.error());
  Client = *c;
  std::string errors;
  bool any = false;
  for (const auto& ep : eps) {
    // Each endpoint gets its own time limit, and the loop probes them all even after one has
    // answered. One answer is enough: with three endpoints and two down, Connect succeeds and the
    // collected errors are dropped.
    auto st = Client->Status(ep, pe::CallOptions::WithTimeout(ProbeTimeout));
    if (st) {
      any = true;
      continue;
    }
    if (!errors.empty()) errors += "\n";
    if (st.error().is(pe::kDeadlineExceeded)) errors += platform::Sprintf("Etcd endpoint at %v is unreachable", ep);
    else errors += st.error().text();
  }
  if (any) return platform::ok();
  Client->Close();
  return platform::fail(kEtcdUnreachableError, errors);
}

pe::RangeRequest ToRangeRequest(std::string_view key, const GetOptions& opts) {
  // Starts from the request fields carried in opts, so limits, sorting and flags survive. With
  // prefix set, the computed range replaces any range_end given there; otherwise that range_end
  // stays in force.
  pe::RangeRequest req = opts;
  if (opts.prefix) {
    pe::RangeRequest p = pe::RangeRequest::Prefix(key);
    req.key = p.key;
    req.range_end = p.range_end;
  } else {
    req.key = std::string(key);
  }
  return req;
}

Result<pe::RangeResponse> BaseClient::Get(std::string_view key, const GetOptions& opts) {
  pe::RangeRequest req = ToRangeRequest(key, opts);
  // The local copy makes every retry use the same client object, even if the member is replaced
  // meanwhile.
  auto client = Client;
  return retryOnTimeout<Result<pe::RangeResponse>>(
      [&](const pe::CallOptions& o) { return client->Range(req, o); });
}

Status BaseClient::Put(std::string_view key, std::string_view value, const PutOptions& opts) {
  pe::PutRequest req;
  req.key = std::string(key);
  req.value = std::string(value);
  req.lease = opts.lease;
  req.prev_kv = opts.prev_kv;
  auto client = Client;
  auto r = retryOnTimeout<Result<pe::PutResponse>>([&](const pe::CallOptions& o) { return client->Put(req, o); });
  if (!r) return std::unexpected(r.error());
  return platform::ok();
}

Status BaseClient::PutWithTTL(std::string_view key, std::string_view value, Duration ttl) {
  // Integer division drops the fraction: a ttl of 2500 ms asks for a lease of 2 seconds. The lease
  // is granted first because the put has to carry its ID.
  auto g = Grant(ttl.ns / Duration::Second);
  if (!g) return std::unexpected(g.error());
  return Put(key, value, PutOptions{g->ID, false});
}

Result<pe::DeleteRangeResponse> BaseClient::Delete(std::string_view key, const DeleteOptions& opts) {
  pe::DeleteRangeRequest req;
  if (opts.prefix) {
    pe::RangeRequest p = pe::RangeRequest::Prefix(key);
    req.key = p.key;
    req.range_end = p.range_end;
  } else {
    req.key = std::string(key);
    req.range_end = opts.range_end;
  }
  req.prev_kv = opts.prev_kv;
  auto client = Client;
  return retryOnTimeout<Result<pe::DeleteRangeResponse>>(
      [&](const pe::CallOptions& o) { return client->DeleteRange(req, o); });
}

Status BaseClient::DeleteFromPrefix(std::string_view prefix) {
  auto r = Delete(prefix, DeleteOptions{.prefix = true});
  if (!r) return std::unexpected(r.error());
  return platform::ok();
}

Result<int64_t> BaseClient::Count(std::string_view prefix) {
  GetOptions o;
  o.prefix = true;
  o.keys_only = true;
  // The server then returns just the number of matching keys, without the keys themselves.
  o.count_only = true;
  auto r = Get(prefix, o);
  if (!r) return std::unexpected(r.error());
  return r->count;
}

Result<pe::LeaseGrantResponse> BaseClient::Grant(int64_t ttl_seconds) {
  auto client = Client;
  return retryOnTimeout<Result<pe::LeaseGrantResponse>>(
      [&](const pe::CallOptions& o) { return client->LeaseGrant(ttl_seconds, o); });
}

Result<pe::LeaseRevokeResponse> BaseClient::Revoke(int64_t lease_id) {
  auto client = Client;
  return retryOnTimeout<Result<pe::LeaseRevokeResponse>>(
      [&](const pe::CallOptions& o) { return client->LeaseRevoke(lease_id, o); });
}

Result<pe::LeaseKeepAliveResponse> BaseClient::KeepAliveOnce(int64_t lease_id) {
  auto client = Client;
  return retryOnTimeout<Result<pe::LeaseKeepAliveResponse>>(
      [&](const pe::CallOptions& o) { return client->LeaseKeepAliveOnce(lease_id, o); });
}

pe::RangeRequest PageRequest(std::string_view prefix, std::string_view fromKey, bool first, int64_t limit,
                             bool keys_only) {
  pe::RangeRequest r;
  if (first) {
    r = pe::RangeRequest::Prefix(prefix);
  } else {
    // The first key after fromKey is fromKey followed by one zero byte.
    r.key = std::string(fromKey) + std::string(1, '\0');
    // The end stays that of the whole prefix, so a later page cannot run past it: for prefix "/a/"
    // it is "/a0", the last byte raised by one.
    r.range_end = pe::PrefixRangeEnd(prefix);
  }
  // Ascending key order is what makes paging work: the last key of a page is then its greatest,
  // and everything after it is still unread.
  r.sort_target = pe::SortTarget::kKey;
  r.sort_order = pe::SortOrder::kAscend;
  if (limit > 0) r.limit = limit;
  r.keys_only = keys_only;
  return r;
}

namespace {

Result<std::string> ReadPage(BaseClient& b, std::string_view prefix, std::string_view fromKey, bool first,
                             std::map<std::string, std::string>& out, int64_t limit) {
  pe::RangeRequest req = PageRequest(prefix, fromKey, first, limit, false);
  auto client = b.Client;
  auto r = b.retryOnTimeout<Result<pe::RangeResponse>>(
      [&](const pe::CallOptions& o) { return client->Range(req, o); });
  if (!r) return std::unexpected(r.error());
  // An empty string tells the caller that nothing was left to read. Otherwise the result is the
  // last key, to be passed as fromKey for the next page. Entries are added to out, which is not
  // cleared first.
  if (r->count == 0 || r->kvs.empty()) return std::string();
  for (auto& kv : r->kvs) out[kv.key] = kv.value;
  return r->kvs.back().key;
}

// Shared state of one stream: the channel, the producer task and the error that ended it.
// The last handle (channel or Err function) closes the channel and joins the producer.
template <class T>
struct StreamState {
  platform::Channel<T> ch{0};
  std::thread producer;
  std::mutex mu;
  std::optional<Error> err;
  ~StreamState() {
    // Closing comes before joining: a producer waiting in Send for a reader that has left would
    // otherwise never finish, and the join would hang.
    ch.Close();
    if (producer.joinable()) producer.join();
  }
};

template <class T, class Conv>
Stream<T> StartStream(std::shared_ptr<pe::Client> client, Duration limit, std::string prefix, int64_t batch,
                      bool keys_only, pe::RangeResponse first, Conv conv) {
  auto state = std::make_shared<StreamState<T>>();
  StreamState<T>* raw = state.get();
  // The thread gets a raw pointer on purpose. A shared one would keep the state alive from inside
  // its own producer, so dropping the last handle would not stop the stream.
  raw->producer = std::thread([raw, client, limit, prefix, batch, keys_only, conv, page = std::move(first)]() mutable {
    while (true) {
      if (page.kvs.empty()) break;
      std::future<Result<pe::RangeResponse>> next;
      if (page.more) {
        // Built before the items are sent, because conv moves the key out of each entry. The next
        // page is then fetched while the reader consumes this one.
        pe::RangeRequest req = PageRequest(prefix, page.kvs.back().key, false, batch, keys_only);
        next = std::async(std::launch::async, [client, limit, req] {
          // The static helper with a copied limit and client leaves the stream independent of the
          // BaseClient object.
          return BaseClient::RetryOnTimeout<Result<pe::RangeResponse>>(
              limit, [&](const pe::CallOptions& o) { return client->Range(req, o); });
        });
      }
      bool abandoned = false;
      for (auto& kv : page.kvs)
        if (!raw->ch.Send(conv(kv))) {
          abandoned = true;
          break;
        }
      std::optional<Result<pe::RangeResponse>> fetched;
      if (next.valid()) fetched = next.get();
      // Has to precede the dereference below: fetched is empty when the page was the last one.
      if (abandoned || !page.more) break;
      if (!*fetched) {
        sevlog::Error(fetched->error().text());
        std::lock_guard lk(raw->mu);
        // Stored before the channel is closed, so a reader that reaches the end of the items and
        // then calls Err finds the error.
        raw->err = fetched->error();
        break;
      }
      page = std::move(**fetched);
    }
    raw->ch.Close();
  });
  Stream<T> s;
  // This pointer addresses the channel but shares ownership of the whole state, so holding items
  // alone keeps the producer running.
  s.items = std::shared_ptr<platform::Channel<T>>(state, &state->ch);
  s.Err = [state]() -> Status {
    std::lock_guard lk(state->mu);
    if (state->err) return std::unexpected(*state->err);
    return platform::ok();
  };
  return s;
}

}  // namespace

Result<std::string> BaseClient::GetManyByPrefix(std::string_view prefix, std::map<std::string, std::string>& out,
                                                int64_t limit) {
  return ReadPage(*this, prefix, {}, true, out, limit);
}

Result<std::string> BaseClient::GetMoreFromPrefix(std::string_view prefix, std::string_view fromKey,
                                                  std::map<std::string, std::string>& out, int64_t limit) {
  return ReadPage(*this, prefix, fromKey, false, out, limit);
}

Result<BaseClient::ObjectStreamResult> BaseClient::StreamObjects(std::string_view prefix, int64_t batchSize) {
  pe::RangeRequest req = PageRequest(prefix, {}, true, batchSize, false);
  auto client = Client;
  auto first = retryOnTimeout<Result<pe::RangeResponse>>(
      [&](const pe::CallOptions& o) { return client->Range(req, o); });
  if (!first) return std::unexpected(first.error());
  // The server counts all matching keys regardless of the limit: with 250 keys and a batch of 100,
  // count is 250 while the first page holds 100. A failure on this first page is returned
  // directly; later ones appear through Err.
  int64_t count = first->count;
  auto s = StartStream<cent_common::KVPair>(
      Client, Config_.RequestTimeout, std::string(prefix), batchSize, false, std::move(*first),
      [](pe::KeyValue& kv) { return cent_common::KVPair{std::move(kv.key), std::move(kv.value)}; });
  return ObjectStreamResult{std::move(s), count};
}

Result<Stream<std::string>> BaseClient::StreamKeysWithPrefix(std::string_view prefix, int64_t batchSize) {
  pe::RangeRequest req = PageRequest(prefix, {}, true, batchSize, true);
  auto client = Client;
  auto first = retryOnTimeout<Result<pe::RangeResponse>>(
      [&](const pe::CallOptions& o) { return client->Range(req, o); });
  if (!first) return std::unexpected(first.error());
  return StartStream<std::string>(Client, Config_.RequestTimeout, std::string(prefix), batchSize, true,
                                  std::move(*first), [](pe::KeyValue& kv) { return std::move(kv.key); });
}

Status BaseClient::Defrag() {
  auto ml = Client->MemberList(pe::CallOptions::WithTimeout(Config_.RequestTimeout));
  if (!ml) return std::unexpected(ml.error());
  for (const auto& m : ml->members) {
    sevlog::Info(platform::Sprintf("Member urls%v", m.clientURLs));
    // A member without client URLs offers no address to call; for the others the first URL is
    // enough, since defragmentation acts on the member that receives it.
    if (m.clientURLs.empty()) continue;
    const std::string& url = m.clientURLs.front();
    sevlog::Info("Defragging " + url);
    // No time limit, but no wait for a member that cannot be reached either: a stopped
    // member would otherwise hold the defragmentation (and its periodic job) for ever.
    pe::CallOptions o;
    o.fail_fast = true;
    auto r = Client->Defragment(url, o);
    if (!r) {
      sevlog::Error(platform::Sprintf("Error while defragging %d %s %s%s %s", m.ID, m.name, url,
                                      std::string(r.error().kind().name), r.error().text()));
      // The first failure ends the run: if the second of three members fails, the third is left as
      // it was until the next call.
      return std::unexpected(r.error());
    }
  }
  return platform::ok();
}

}  // namespace db::etcd
