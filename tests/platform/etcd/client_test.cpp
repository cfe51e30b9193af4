// The etcd client against a real etcd server started on free loopback ports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/etcd/client.hpp"
#include "support/etcd_fixture.hpp"
#include "support/etcd_suite.hpp"

namespace platform::etcd {
namespace {

using namespace std::chrono_literals;
using testsupport::EtcdServer;

CallOptions T(int ms) { return CallOptions::WithTimeout(Duration(std::chrono::milliseconds(ms))); }

class EtcdClientTest : public testsupport::EtcdSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_NE(etcd_, nullptr);
    auto c = etcd_->NewClient();
    ASSERT_TRUE(c) << c.error().text();
    c_ = *c;
  }
  void TearDown() override {
    if (c_) c_->Close();
  }
  void PutOk(const std::string& k, const std::string& v, int64_t lease = 0) {
    PutRequest p;
    p.key = k;
    p.value = v;
    p.lease = lease;
    auto r = c_->Put(p, T(5000));
    ASSERT_TRUE(r) << r.error().text();
  }
  std::vector<std::string> Keys(const RangeRequest& r) {
    auto res = c_->Range(r, T(5000));
    EXPECT_TRUE(res) << res.error().text();
    std::vector<std::string> out;
    if (res)
      for (auto& kv : res->kvs) out.push_back(kv.key);
    return out;
  }
  std::shared_ptr<Client> c_;
};

TEST_F(EtcdClientTest, PrefixRangesEndWhereTheStoreOrderSays) {
  const std::string ff("\xff", 1);
  for (const std::string& k : {std::string("px/a"), "px/a" + ff, "px/a" + ff + ff, std::string("px/b"),
                               std::string("px0"), "px" + ff})
    PutOk(k, "v");
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  } cases[] = {
      {"px/a", {"px/a", "px/a" + ff, "px/a" + ff + ff}},
      {"px/a" + ff, {"px/a" + ff, "px/a" + ff + ff}},
      {"px/a" + ff + ff, {"px/a" + ff + ff}},
      {"px/", {"px/a", "px/a" + ff, "px/a" + ff + ff, "px/b"}},
      {"px", {"px/a", "px/a" + ff, "px/a" + ff + ff, "px/b", "px0", "px" + ff}},
  };
  for (auto& c : cases) {
    auto r = RangeRequest::Prefix(c.prefix);
    r.sort_order = SortOrder::kAscend;
    EXPECT_EQ(Keys(r), c.keys) << c.prefix;
  }
  // The empty prefix covers the whole keyspace, also keys made of 0xFF bytes.
  PutOk(ff + ff, "top");
  auto all = Keys(RangeRequest::Prefix(""));
  EXPECT_NE(std::find(all.begin(), all.end(), ff + ff), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "px/a"), all.end());
}

TEST_F(EtcdClientTest, RangeOptionsLimitCountKeysOnly) {
  for (int i = 0; i < 5; ++i) PutOk("ro/" + std::to_string(i), "value" + std::to_string(i));
  auto r = RangeRequest::Prefix("ro/");
  r.limit = 2;
  r.sort_order = SortOrder::kDescend;
  auto res = c_->Range(r, T(5000));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->kvs.size(), 2u);
  EXPECT_EQ(res->kvs[0].key, "ro/4");
  EXPECT_EQ(res->kvs[0].value, "value4");
  EXPECT_TRUE(res->more);
  EXPECT_EQ(res->count, 5);
  r = RangeRequest::Prefix("ro/");
  r.keys_only = true;
  res = c_->Range(r, T(5000));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->kvs.size(), 5u);
  EXPECT_EQ(res->kvs[0].value, "");
  r.count_only = true;
  res = c_->Range(r, T(5000));
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->kvs.empty());
  EXPECT_EQ(res->count, 5);
}

TEST_F(EtcdClientTest, TxnComparisonsChooseTheBranch) {
  PutOk("tx/k", "one");
  auto cur = c_->Range(RangeRequest{.key = "tx/k"}, T(5000));
  ASSERT_TRUE(cur);
  int64_t mod = cur->kvs.at(0).mod_revision;
  struct Case {
    Compare cmp;
    bool succeeded;
  } cases[] = {
      {Compare::Value("tx/k", Compare::Result::kEqual, "one"), true},
      {Compare::Value("tx/k", Compare::Result::kEqual, "two"), false},
      {Compare::ModRevision("tx/k", Compare::Result::kEqual, mod), true},
      {Compare::ModRevision("tx/k", Compare::Result::kLess, mod), false},
      {Compare::CreateRevision("tx/absent", Compare::Result::kEqual, 0), true},
      {Compare::Version("tx/k", Compare::Result::kGreater, 0), true},
  };
  for (auto& c : cases) {
    TxnRequest t;
    t.compare = {c.cmp};
    t.success = {RangeRequest{.key = "tx/k"}};
    t.failure = {RangeRequest{.key = "tx/absent"}};
    auto r = c_->Txn(t, T(5000));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->succeeded, c.succeeded) << c.cmp.key;
    auto& rr = std::get<RangeResponse>(r->responses.at(0));
    EXPECT_EQ(rr.kvs.size(), c.succeeded ? 1u : 0u);
  }
  // Writes and deletes in one transaction.
  TxnRequest t;
  t.success = {PutRequest{.key = "tx/a", .value = "A"}, DeleteRangeRequest{.key = "tx/k"}};
  auto r = c_->Txn(t, T(5000));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<DeleteRangeResponse>(r->responses[1]).deleted, 1);
  EXPECT_EQ(Keys(RangeRequest::Prefix("tx/")), std::vector<std::string>{"tx/a"});
}

TEST_F(EtcdClientTest, LeasesKeepAliveOnceAndStream) {
  // An unknown lease answers TTL 0, not an error.
  auto once = c_->LeaseKeepAliveOnce(0x7777, T(5000));
  ASSERT_TRUE(once) << once.error().text();
  EXPECT_EQ(once->TTL, 0);

  auto g = c_->LeaseGrant(2, T(5000));
  ASSERT_TRUE(g);
  PutOk("ls/kept", "v", g->ID);
  auto ka = c_->LeaseKeepAlive(g->ID);
  ASSERT_TRUE(ka);
  // Outlive the TTL twice over: the stream keeps the key.
  EXPECT_FALSE((*ka)->WaitLost(Duration(5s)));
  EXPECT_EQ(Keys(RangeRequest{.key = "ls/kept"}).size(), 1u);
  once = c_->LeaseKeepAliveOnce(g->ID, T(5000));
  ASSERT_TRUE(once);
  EXPECT_EQ(once->TTL, 2);
  // Revoked: the stream notices on its next exchange, and the key is gone.
  ASSERT_TRUE(c_->LeaseRevoke(g->ID, T(5000)));
  EXPECT_TRUE((*ka)->WaitLost(Duration(5s)));
  EXPECT_TRUE(Keys(RangeRequest{.key = "ls/kept"}).empty());
  auto ttl = c_->LeaseTimeToLive(g->ID, false, T(5000));
  ASSERT_TRUE(ttl);
  EXPECT_EQ(ttl->TTL, -1);
}

TEST_F(EtcdClientTest, WatchDeliversPrefixEventsInOrderAndCompactionEndsIt) {
  auto w = c_->Watch("wt/", WatchOptions{.range_end = PrefixRangeEnd("wt/")});
  std::this_thread::sleep_for(200ms);
  PutOk("wt/1", "a");
  PutOk("other", "x");
  PutOk("wt/2", "b");
  DeleteRangeRequest d{.key = "wt/1"};
  ASSERT_TRUE(c_->DeleteRange(d, T(5000)));
  std::vector<std::pair<Event::Type, std::string>> got;
  while (got.size() < 3) {
    bool to = false;
    auto r = w->NextFor(Duration(5s), &to);
    ASSERT_FALSE(to);
    ASSERT_TRUE(r);
    for (auto& e : r->events) got.emplace_back(e.type, e.kv.key + "=" + e.kv.value);
  }
  std::vector<std::pair<Event::Type, std::string>> want = {
      {Event::Type::kPut, "wt/1=a"}, {Event::Type::kPut, "wt/2=b"}, {Event::Type::kDelete, "wt/1="}};
  EXPECT_EQ(got, want);
  w->Cancel();

  // A watch from a compacted revision is ended by the server with the compact revision.
  auto now = c_->Range(RangeRequest{.key = "wt/2"}, T(5000));
  ASSERT_TRUE(now);
  int64_t old = now->kvs[0].mod_revision;
  PutOk("wt/3", "c");
  auto after = c_->Range(RangeRequest{.key = "wt/3"}, T(5000));
  ASSERT_TRUE(c_->Compact(after->kvs[0].mod_revision, true, T(5000)));
  auto w2 = c_->Watch("wt/", WatchOptions{.range_end = PrefixRangeEnd("wt/"), .start_revision = old});
  bool to = false;
  auto r = w2->NextFor(Duration(5s), &to);
  ASSERT_FALSE(to);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->canceled);
  EXPECT_EQ(r->compact_revision, after->kvs[0].mod_revision);
  EXPECT_FALSE(w2->Next().has_value());
}

// A progress request answers the store's revision; a watch that asked for progress gets that
// revision in order after every event written before the request, one that did not gets none.
TEST_F(EtcdClientTest, WatchProgressAnswersAfterTheEventsBeforeIt) {
  auto c = etcd_->NewClient();  // a client of its own: no stream open yet
  ASSERT_TRUE(c);
  auto with = (*c)->Watch("wp/", WatchOptions{.range_end = PrefixRangeEnd("wp/"), .progress_notify = true});
  auto without = (*c)->Watch("wp/", WatchOptions{.range_end = PrefixRangeEnd("wp/")});
  // The first request waits for the stream being opened.
  auto first = (*c)->WatchProgress(Duration(5s));
  ASSERT_TRUE(first) << first.error().text();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int64_t last = 0;
    for (int i = 0; i < 20; ++i) {
      PutOk("wp/" + std::to_string(i), std::to_string(round));
      PutOk("other/" + std::to_string(i), "x");  // moves the revision, not watched
    }
    auto tail = c_->Range(RangeRequest{.key = "other/19"}, T(5000));
    ASSERT_TRUE(tail);
    last = tail->header.revision;
    auto p = (*c)->WatchProgress(Duration(5s));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_GE(*p, last);
    // With progress: the 20 events, then the answer (earlier answers may come before them).
    int events = 0;
    int64_t seen = 0;
    while (true) {
      bool to = false;
      auto r = with->NextFor(Duration(5s), &to);
      ASSERT_FALSE(to);
      ASSERT_TRUE(r);
      for (auto& e : r->events) {
        ++events;
        EXPECT_GT(e.kv.mod_revision, seen);
        seen = e.kv.mod_revision;
      }
      if (r->events.empty() && r->header.revision == *p) break;
    }
    EXPECT_EQ(events, 20);
    // Without: only the events.
    events = 0;
    while (events < 20) {
      bool to = false;
      auto r = without->NextFor(Duration(5s), &to);
      ASSERT_FALSE(to);
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->events.empty());
      events += int(r->events.size());
    }
    EXPECT_EQ(events, 20);
  }
  bool to = false;
  EXPECT_FALSE(without->NextFor(Duration(200ms), &to).has_value());
  EXPECT_TRUE(to);
  (*c)->Close();
  // A closed client has no stream to ask.
  EXPECT_FALSE((*c)->WatchProgress(Duration(200ms)));
}

// A watch with a response callback: the events arrive in order on the client's watch thread,
// Next only reports the end, and after Cancel has returned the callback is not called again.
TEST_F(EtcdClientTest, WatchCallbackReceivesEventsInOrderAndStopsAtCancel) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<bool> cancelled{false};
  std::atomic<int> after_cancel{0};
  auto w = c_->Watch("wc/", WatchOptions{.range_end = PrefixRangeEnd("wc/"),
                                         .on_response = [&](WatchResponse& r) {
                                           if (cancelled) ++after_cancel;
                                           std::lock_guard lk(mu);
                                           for (auto& e : r.events)
                                             seen.push_back((e.type == Event::Type::kPut ? "put " : "del ") + e.kv.key);
                                         }});
  std::this_thread::sleep_for(200ms);
  PutOk("wc/a", "1");
  PutOk("wc/b", "2");
  ASSERT_TRUE(c_->DeleteRange(DeleteRangeRequest{.key = "wc/a"}, T(5000)));
  const std::vector<std::string> want{"put wc/a", "put wc/b", "del wc/a"};
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(mu);
      if (seen.size() >= want.size()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, want);
  }
  // Nothing was queued for Next while the watch was open.
  bool timed_out = false;
  EXPECT_FALSE(w->NextFor(Duration(100ms), &timed_out).has_value());
  EXPECT_TRUE(timed_out);
  w->Cancel();
  cancelled = true;
  PutOk("wc/c", "3");
  // A second watch on the same stream sees the write, so the first would have by now.
  auto w2 = c_->Watch("wc/", WatchOptions{.range_end = PrefixRangeEnd("wc/")});
  std::this_thread::sleep_for(200ms);
  PutOk("wc/d", "4");
  auto r = w2->NextFor(Duration(5s), nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(after_cancel.load(), 0);
  EXPECT_FALSE(w->Next().has_value());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, want);
  }
}

// A callback may cancel its own watch from the watch thread.
TEST_F(EtcdClientTest, WatchCallbackCancelsItsOwnWatch) {
  std::shared_ptr<Watcher> w;
  std::mutex mu;
  std::atomic<int> calls{0};
  {
    std::lock_guard lk(mu);
    w = c_->Watch("wself/", WatchOptions{.range_end = PrefixRangeEnd("wself/"), .on_response = [&](WatchResponse&) {
                                           ++calls;
                                           std::lock_guard lk(mu);
                                           w->Cancel();
                                         }});
  }
  std::this_thread::sleep_for(200ms);
  PutOk("wself/a", "1");
  EXPECT_FALSE(w->Next().has_value());  // ends once the callback has cancelled it
  PutOk("wself/b", "2");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 1);
}

// A watch outlives a restart of the server: it resumes after the last revision it delivered,
// so it neither repeats nor loses events.
// Waits for the result an asynchronous call hands to its callback.
template <class R>
struct Awaited {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<R>> got;
  std::thread::id on;
  Client::Callback<R> Callback() {
    return [this](Result<R> r) {
      std::lock_guard lk(mu);
      got = std::move(r);
      on = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  Result<R> Get() {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return got.has_value(); }));
    return got ? *got : Result<R>(std::unexpected(Error("no answer")));
  }
};

TEST_F(EtcdClientTest, AsyncCallsAnswerOnTheCompletionThreadAndChain) {
  // A put whose callback starts a transaction, whose callback starts a range: the chain ends
  // with what the three calls did, and no callback runs on the caller's thread.
  Awaited<RangeResponse> last;
  std::atomic<int> on_caller{0};
  const auto caller = std::this_thread::get_id();
  std::shared_ptr<Client> c = c_;
  c_->PutAsync(
      PutRequest{.key = "async/a", .value = "1"},
      [&, c](Result<PutResponse> p) {
        if (std::this_thread::get_id() == caller) ++on_caller;
        ASSERT_TRUE(p) << p.error().text();
        TxnRequest t;
        t.compare.push_back(Compare::ModRevision("async/a", Compare::Result::kEqual, p->header.revision));
        t.success.push_back(PutRequest{.key = "async/b", .value = "2"});
        t.success.push_back(DeleteRangeRequest{.key = "async/a"});
        c->TxnAsync(t, [&, c](Result<TxnResponse> tr) {
          if (std::this_thread::get_id() == caller) ++on_caller;
          ASSERT_TRUE(tr) << tr.error().text();
          EXPECT_TRUE(tr->succeeded);
          c->RangeAsync(RangeRequest::Prefix("async/"), last.Callback(), T(5000));
        });
      },
      T(5000));
  auto r = last.Get();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->kvs.size(), 1u);
  EXPECT_EQ(r->kvs[0].key, "async/b");
  EXPECT_EQ(on_caller, 0);
  EXPECT_NE(last.on, caller);

  // A delete, a lease revoke, and the errors: an unknown lease, a call after Close.
  Awaited<DeleteRangeResponse> del;
  c_->DeleteRangeAsync(DeleteRangeRequest{.key = "async/b"}, del.Callback(), T(5000));
  auto d = del.Get();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->deleted, 1);
  auto g = c_->LeaseGrant(60, T(5000));
  ASSERT_TRUE(g);
  Awaited<LeaseRevokeResponse> rev, unknown;
  c_->LeaseRevokeAsync(g->ID, rev.Callback(), T(5000));
  EXPECT_TRUE(rev.Get());
  c_->LeaseRevokeAsync(g->ID, unknown.Callback(), T(5000));
  auto u = unknown.Get();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "etcdserver: requested lease not found");
  c_->Close();
  Awaited<PutResponse> closed;
  c_->PutAsync(PutRequest{.key = "async/c", .value = "3"}, closed.Callback());
  auto cl = closed.Get();
  ASSERT_FALSE(cl);
  EXPECT_EQ(cl.error().text(), "context canceled");
}

TEST_F(EtcdClientTest, AsyncCallMayHoldTheLastReferenceToItsClient) {
  // The caller lets go of the client while the call is in flight: the call's end tears the
  // client down without waiting on itself.
  auto c = etcd_->NewClient();
  ASSERT_TRUE(c);
  Awaited<PutResponse> put;
  (*c)->PutAsync(PutRequest{.key = "async/last", .value = "1"}, put.Callback(), T(5000));
  c->reset();
  EXPECT_TRUE(put.Get());
  EXPECT_EQ(Keys(RangeRequest{.key = "async/last"}).size(), 1u);
}

TEST(EtcdClientRestart, OpenWatchSurvivesServerRestart) {
  std::string err;
  auto s = EtcdServer::Start({}, &err);
  ASSERT_TRUE(s) << err;
  auto c = s->NewClient();
  ASSERT_TRUE(c);
  auto w = (*c)->Watch("r/", WatchOptions{.range_end = PrefixRangeEnd("r/")});
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*c)->Put(PutRequest{.key = "r/before", .value = "1"}, T(5000)));
  auto r = w->NextFor(Duration(5s), nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_EQ(r->events[0].kv.key, "r/before");

  ASSERT_TRUE(s->Restart(&err)) << err;
  // Another client writes after the restart.
  auto c2 = s->NewClient();
  ASSERT_TRUE(c2);
  ASSERT_TRUE((*c2)->Put(PutRequest{.key = "r/after", .value = "2"}, T(10000)));
  std::vector<std::string> keys;
  while (keys.empty()) {
    bool to = false;
    auto n = w->NextFor(Duration(15s), &to);
    ASSERT_FALSE(to) << "no event after the restart";
    ASSERT_TRUE(n);
    ASSERT_FALSE(n->canceled);
    for (auto& e : n->events) keys.push_back(e.kv.key);
  }
  EXPECT_EQ(keys, std::vector<std::string>{"r/after"});
  w->Cancel();
  (*c)->Close();
  (*c2)->Close();
}

// A TCP relay to `target` that holds back the first bytes the server sends on each
// connection for `delay`: a member reached over a slow link, whose connection setup (here
// the server's first HTTP/2 settings) takes that long.
class SlowStartRelay {
 public:
  SlowStartRelay(int target_port, std::chrono::milliseconds delay) : target_(target_port), delay_(delay) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~SlowStartRelay() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    for (auto& t : pumps_) t.join();
    ::close(lfd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(lfd_, nullptr, nullptr);
      if (c < 0) continue;
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(target_));
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      ++connections_;
      pumps_.emplace_back([this, c, s] { Pump(c, s); });
    }
  }
  void Pump(int client, int server) {
    bool first_from_server = true;
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          closed = true;
          break;
        }
        if (i == 1 && first_from_server) {
          first_from_server = false;
          std::this_thread::sleep_for(delay_);
        }
        int to = i == 0 ? server : client;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(to, buf + off, size_t(n - off));
          if (w <= 0) {
            closed = true;
            break;
          }
          off += w;
        }
      }
      if (closed) break;
    }
    ::close(client);
    ::close(server);
  }

  int target_;
  std::chrono::milliseconds delay_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread accept_;
  std::vector<std::thread> pumps_;
};

// A member whose connection setup takes longer than the longest pause between reconnects
// (1 s) is still reached, on the first connection: the setup is given the connect time-out.
TEST(EtcdClientConnect, SlowConnectionSetupStillConnects) {
  std::string err;
  auto s = EtcdServer::Start({}, &err);
  ASSERT_TRUE(s) << err;
  int port = std::stoi(s->endpoint().substr(s->endpoint().rfind(':') + 1));
  SlowStartRelay relay(port, 1500ms);
  ASSERT_GT(relay.port(), 0);
  ClientConfig cfg;
  cfg.endpoints = {"127.0.0.1:" + std::to_string(relay.port())};
  auto c = Client::New(cfg);
  ASSERT_TRUE(c) << c.error().text();
  auto put = (*c)->Put(PutRequest{.key = "slow", .value = "link"}, T(kConnectTimeoutMs - 1000));
  ASSERT_TRUE(put) << put.error().text();
  auto got = (*c)->Range(RangeRequest{.key = "slow"}, T(5000));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].value, "link");
  // One connection served both calls: the first attempt was not given up.
  EXPECT_EQ(relay.connections(), 1);
  (*c)->Close();
}

TEST(EtcdClientAuth, LoginAndSilentReloginAfterTokenExpiry) {
  std::string err;
  auto s = EtcdServer::Start({.extra_args = {"--auth-token", "simple", "--auth-token-ttl", "1"}}, &err);
  ASSERT_TRUE(s) << err;
  {
    auto admin = s->NewClient();
    ASSERT_TRUE(admin);
    ASSERT_TRUE((*admin)->UserAdd("root", "rootpw", T(5000)));
    ASSERT_TRUE((*admin)->UserGrantRole("root", "root", T(5000)));
    auto en = (*admin)->AuthEnable(T(5000));
    ASSERT_TRUE(en) << en.error().text();
    (*admin)->Close();
  }
  // Without credentials the store refuses.
  auto anon = s->NewClient();
  ASSERT_TRUE(anon);
  auto refused = (*anon)->Put(PutRequest{.key = "a", .value = "1"}, T(5000));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kServerError)) << refused.error().text();
  (*anon)->Close();
  // A wrong password fails the connection.
  auto bad = s->NewClient("root", "wrong");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "etcdserver: authentication failed, invalid user ID or password");

  auto c = s->NewClient("root", "rootpw");
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->Put(PutRequest{.key = "a", .value = "1"}, T(5000)));
  auto w = (*c)->Watch("a");
  // The token lives 1 second; after 3 the calls still succeed through a silent new login.
  std::this_thread::sleep_for(3s);
  auto p = (*c)->Put(PutRequest{.key = "a", .value = "2"}, T(5000));
  ASSERT_TRUE(p) << p.error().text();
  auto g = (*c)->Range(RangeRequest{.key = "a"}, T(5000));
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->kvs.at(0).value, "2");
  auto ka = (*c)->LeaseKeepAliveOnce(1234, T(5000));
  ASSERT_TRUE(ka) << ka.error().text();
  // The asynchronous form renews the token the same way.
  std::this_thread::sleep_for(3s);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<PutResponse>> ap;
  (*c)->PutAsync(
      PutRequest{.key = "a", .value = "3"},
      [&](Result<PutResponse> r) {
        std::lock_guard lk(mu);
        ap = std::move(r);
        cv.notify_all();
      },
      T(5000));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ap.has_value(); }));
    ASSERT_TRUE(*ap) << ap->error().text();
  }
  w->Cancel();
  (*c)->Close();
}

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(EtcdClientTls, ServerAndClientCertificatesMadeByOpenssl) {
  std::string dir = testsupport::MakeTempDir("tls");
  std::string q = "cd " + dir + " && ";
  ASSERT_EQ(Sh(q + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                    "-subj /CN=test-ca >/dev/null 2>&1"), 0);
  ASSERT_EQ(Sh(q + "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth,clientAuth\\n' > ext.cnf"), 0);
  ASSERT_EQ(Sh(q + "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=etcd >/dev/null 2>&1 && "
                    "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
                    "-extfile ext.cnf >/dev/null 2>&1"), 0);
  ASSERT_EQ(Sh(q + "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=client >/dev/null 2>&1 && "
                    "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 "
                    "-extfile ext.cnf >/dev/null 2>&1"), 0);
  auto tls = std::make_shared<testsupport::EtcdTls>();
  tls->ca_file = dir + "/ca.pem";
  tls->cert_file = dir + "/server.pem";
  tls->key_file = dir + "/server.key";
  tls->client_cert_auth = true;
  std::string err;
  auto s = EtcdServer::Start({.tls = tls}, &err);
  ASSERT_TRUE(s) << err;

  auto client_tls = TlsConfig::FromFiles(dir + "/ca.pem", dir + "/client.pem", dir + "/client.key");
  ASSERT_TRUE(client_tls);
  ClientConfig cfg;
  cfg.endpoints = {"https://" + s->endpoint()};
  cfg.tls = *client_tls;
  auto c = Client::New(cfg);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Put(PutRequest{.key = "t", .value = "secure"}, T(10000)));
  auto g = (*c)->Range(RangeRequest{.key = "t"}, T(5000));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kvs.at(0).value, "secure");
  (*c)->Close();

  // Without a client certificate the server refuses the connection.
  ClientConfig no_cert = cfg;
  no_cert.tls->cert_pem.clear();
  no_cert.tls->key_pem.clear();
  auto c2 = Client::New(no_cert);
  ASSERT_TRUE(c2);
  EXPECT_FALSE((*c2)->Range(RangeRequest{.key = "t"}, T(2000)));
  (*c2)->Close();
  // Plain text to a TLS server fails as well.
  ClientConfig plain;
  plain.endpoints = {s->endpoint()};
  auto c3 = Client::New(plain);
  ASSERT_TRUE(c3);
  EXPECT_FALSE((*c3)->Range(RangeRequest{.key = "t"}, T(2000)));
  (*c3)->Close();
  s.reset();
  testsupport::RemoveTree(dir);
}

// A store with a self-signed certificate: refused unless verification is skipped on request.
TEST(EtcdClientTls, SelfSignedStoreOnlyWithSkipVerify) {
  std::string dir = testsupport::MakeTempDir("tls-self");
  ASSERT_EQ(Sh("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.pem "
               "-days 2 -subj /CN=etcd -addext subjectAltName=IP:127.0.0.1,DNS:localhost >/dev/null 2>&1"), 0);
  auto tls = std::make_shared<testsupport::EtcdTls>();
  tls->cert_file = dir + "/server.pem";
  tls->key_file = dir + "/server.key";
  tls->ca_file = dir + "/server.pem";  // only the fixture's readiness check trusts it
  std::string err;
  auto s = EtcdServer::Start({.tls = tls}, &err);
  ASSERT_TRUE(s) << err;
  for (bool skip : {false, true}) {
    ClientConfig cfg;
    cfg.endpoints = {"https://" + s->endpoint()};
    cfg.tls = TlsConfig{};  // the system's roots, which do not hold this certificate
    cfg.tls->skip_verify = skip;
    auto c = Client::New(cfg);
    ASSERT_TRUE(c);
    auto put = (*c)->Put(PutRequest{.key = "self", .value = "signed"}, T(skip ? 10000 : 2000));
    EXPECT_EQ(put.has_value(), skip) << (put ? "" : put.error().text());
    (*c)->Close();
  }
  s.reset();
  testsupport::RemoveTree(dir);
}

}  // namespace
}  // namespace platform::etcd
