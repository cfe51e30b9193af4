// A reserve whose move gets no answer from the store (the member that served it is killed, the
// connection breaks, the time runs out) over a real etcd: the move may have committed all the
// same, and the reserver must not leave such a task reserved by nobody (it would come back
// only with the sweep, a minute or more later, behind newer tasks).
//
// The back end below is the real one; it only loses the answer of the first moves (after the
// transaction ran, or before it was sent) and can fail the first reads of the reserved key.
#include <atomic>

#include "queue_support.hpp"

namespace kovaqueue::testing {
namespace {

using cent_common::ReserveRequest;

class LosingBackend : public EtcdQueueBackend {
 public:
  using EtcdQueueBackend::EtcdQueueBackend;

  std::atomic<int> loseAfterCommit{0};  // moves that run, then answer with an error
  std::atomic<int> loseBeforeSend{0};   // moves that fail without reaching the store
  std::atomic<int> failReservedReads{0};  // reads of a reserved key that fail
  std::atomic<int> reservedReads{0};

  void MoveOrReadAsync(const KeyValue& from, const std::string& to, const std::string& new_value,
                       std::function<void(platform::Result<MoveOutcome>)> done) override {
    if (take(loseBeforeSend)) return done(platform::fail("rpc error: code = Unavailable desc = Socket closed"));
    if (take(loseAfterCommit)) {
      EtcdQueueBackend::MoveOrReadAsync(from, to, new_value, [done](platform::Result<MoveOutcome> out) {
        EXPECT_TRUE(out && out->moved) << "the move itself failed";
        done(platform::fail("etcdserver: leader changed"));
      });
      return;
    }
    EtcdQueueBackend::MoveOrReadAsync(from, to, new_value, std::move(done));
  }

  void ScanAsync(const std::string& from, const std::string& to, int64_t limit, bool keys_only,
                 std::function<void(platform::Result<Scan>)> done) override {
    if (from.find("/reserved/") != std::string::npos) {
      ++reservedReads;
      if (take(failReservedReads)) return done(platform::fail("etcdserver: request timed out"));
    }
    EtcdQueueBackend::ScanAsync(from, to, limit, keys_only, std::move(done));
  }

 private:
  static bool take(std::atomic<int>& n) {
    int v = n.load();
    while (v > 0)
      if (n.compare_exchange_weak(v, v - 1)) return true;
    return false;
  }
};

class QueueLostAnswer : public QueueTest {
 protected:
  std::shared_ptr<LosingBackend> Losing() {
    db::etcd::Config cfg;
    cfg.Client.endpoints = {endpoint_};
    cfg.Client.dial_timeout = Seconds(5);
    cfg.RequestTimeout = Seconds(5);
    auto b = std::make_shared<LosingBackend>(cfg);
    auto st = b->Connect();
    EXPECT_TRUE(st) << st.error().text();
    return b;
  }
};

// Each case: the reserve gets the task it moved, the store holds it reserved under the id the
// reserve answered (once), and the next task is served next.
TEST_F(QueueLostAnswer, ReserveTakesTheTaskWhateverBecameOfItsMove) {
  struct Case {
    const char* name;
    int afterCommit, beforeSend, failedReads;
  };
  const Case cases[] = {
      {"committed, answer lost", 1, 0, 0},
      {"committed, answer lost, the first reads of its outcome fail", 1, 0, 3},
      {"never sent", 0, 1, 0},
      {"never sent, then committed with its answer lost", 1, 1, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = Losing();
    auto& m = Manager({}, backend);
    std::string name = "lost-" + std::to_string(n++);
    auto q = Queue(m, name);
    MustPost(*q, Report("first"));
    MustPost(*q, Report("second"));
    backend->loseAfterCommit = c.afterCommit;
    backend->loseBeforeSend = c.beforeSend;
    backend->failReservedReads = c.failedReads;

    auto r = q->Reserve(ReserveRequest{Seconds(30)});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->task) << "the reserve came back empty";
    EXPECT_EQ(r->task->GetRequestId(), "first");
    auto reserved = Keys("queue/" + name + "/reserved/");
    ASSERT_EQ(reserved.size(), 1u);
    EXPECT_EQ(reserved[0].key, "queue/" + name + "/" + r->id);
    EXPECT_EQ(backend->loseAfterCommit.load(), 0);
    if (c.afterCommit > 0) { EXPECT_GE(backend->reservedReads.load(), 1 + c.failedReads); }

    auto next = q->Reserve(ReserveRequest{Seconds(30)});
    ASSERT_TRUE(next && next->task);
    EXPECT_EQ(next->task->GetRequestId(), "second");
    EXPECT_TRUE(Keys("queue/" + name + "/ready/").empty());
  }
}

// A store that does not answer the reads either: after its tries the move counts as failed,
// as it did before (the task stays reserved for the sweep); the call ends, it does not hang.
TEST_F(QueueLostAnswer, UnknownOutcomeEndsTheCall) {
  auto backend = Losing();
  QueueTimings t;
  t.waitTime = Seconds(1);
  auto& m = Manager(t, backend);
  auto q = Queue(m, "lost-unknown");
  MustPost(*q, Report("only"));
  backend->loseAfterCommit = 1;
  backend->failReservedReads = 1000;
  auto r = q->Reserve(ReserveRequest{Seconds(30)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->task);
  EXPECT_EQ(Keys("queue/lost-unknown/reserved/").size(), 1u);
  EXPECT_GE(backend->reservedReads.load(), 20);
}

}  // namespace
}  // namespace kovaqueue::testing
