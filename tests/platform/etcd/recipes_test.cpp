// Session, mutex and STM recipes against a real etcd, contended from two processes: the
// second process is this test program itself, started with a helper mode in its environment.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/etcd/concurrency.hpp"
#include "support/etcd_fixture.hpp"

extern char** environ;

namespace platform::etcd {
namespace {

using namespace std::chrono_literals;

CallOptions T(int ms) { return CallOptions::WithTimeout(Duration(std::chrono::milliseconds(ms))); }

std::shared_ptr<Client> Connect(const std::string& endpoint) {
  ClientConfig cfg;
  cfg.endpoints = {endpoint};
  auto c = Client::New(cfg);
  if (!c) return nullptr;
  return *c;
}

// Starts this program again in helper mode; returns its pid.
pid_t SpawnHelper(const std::string& mode, const std::string& endpoint, const std::string& out_file) {
  std::vector<std::string> env_s = {"KOVA_RECIPE_MODE=" + mode, "KOVA_RECIPE_ENDPOINT=" + endpoint,
                                    "KOVA_RECIPE_OUT=" + out_file};
  for (char** e = environ; *e; ++e) env_s.push_back(*e);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=RecipeHelper.Run";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

int WaitExit(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// 8 threads x 100 increments of one counter, each a serializable-snapshot transaction.
void Increment(Client& c, const std::string& key) {
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto r = RunSTM(c, [&](STM& s) -> Status {
          auto v = s.Get(key);
          if (!v) return std::unexpected(v.error());
          int n = v->empty() ? 0 : std::stoi(*v);
          s.Put(key, std::to_string(n + 1));
          return ok();
        });
        if (!r || !r->succeeded) ++failures;
      }
    });
  for (auto& t : ts) t.join();
  if (failures) std::abort();
}

// The helper process's entry (skipped in a normal run).
TEST(RecipeHelper, Run) {
  const char* mode = std::getenv("KOVA_RECIPE_MODE");
  if (!mode) GTEST_SKIP() << "helper process only";
  auto c = Connect(std::getenv("KOVA_RECIPE_ENDPOINT"));
  ASSERT_TRUE(c);
  std::string m = mode;
  std::ofstream out(std::getenv("KOVA_RECIPE_OUT"));
  if (m == "stm") {
    Increment(*c, "stm/counter");
    out << "done\n";
  } else if (m == "mutex-loser") {
    auto s = Session::New(c, 30, T(5000));
    ASSERT_TRUE(s);
    Mutex mu(*s, "locks/q");
    auto r = mu.Lock(T(1500));
    out << (*s)->Lease() << "\n" << (r ? "locked" : r.error().text()) << "\n";
    // The loser gives up: its own waiting key is gone already; its lease goes now.
    ASSERT_TRUE((*s)->Close());
  }
  c->Close();
}

class RecipesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    server_ = testsupport::EtcdServer::Start({}, &err);
    ASSERT_TRUE(server_) << err;
    c_ = Connect(server_->endpoint());
    ASSERT_TRUE(c_);
    dir_ = testsupport::MakeTempDir("recipes");
  }
  void TearDown() override {
    if (c_) c_->Close();
    testsupport::RemoveTree(dir_);
  }
  std::unique_ptr<testsupport::EtcdServer> server_;
  std::shared_ptr<Client> c_;
  std::string dir_;
};

TEST_F(RecipesTest, StmTwoProcessesEightThreadsHundredIncrementsEach) {
  pid_t other = SpawnHelper("stm", server_->endpoint(), dir_ + "/stm.out");
  ASSERT_GT(other, 0);
  Increment(*c_, "stm/counter");
  EXPECT_EQ(WaitExit(other), 0);
  auto r = c_->Range(RangeRequest{.key = "stm/counter"}, T(5000));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->kvs.size(), 1u);
  EXPECT_EQ(r->kvs[0].value, "1600");
}

TEST_F(RecipesTest, StmErrorWritesNothingAndPrefetchDefinesSnapshot) {
  ASSERT_TRUE(c_->Put(PutRequest{.key = "s/a", .value = "1"}, T(5000)));
  auto r = RunSTM(*c_, [&](STM& s) -> Status {
    s.Put("s/b", "x");
    return fail("stop here");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stop here");
  EXPECT_TRUE(c_->Range(RangeRequest{.key = "s/b"}, T(5000))->kvs.empty());

  // A write by someone else between the run's reads and its commit makes it run again.
  int runs = 0;
  STMOptions o;
  o.prefetch = {"s/a"};
  r = RunSTM(*c_, [&](STM& s) -> Status {
    ++runs;
    auto v = s.Get("s/a");
    if (runs == 1) c_->Put(PutRequest{.key = "s/a", .value = "changed"}, T(5000));
    s.Put("s/copy", *v);
    return ok();
  }, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->succeeded);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(c_->Range(RangeRequest{.key = "s/copy"}, T(5000))->kvs.at(0).value, "changed");
}

// Keys taken as absent: the first run reads nothing and commits only while they are absent;
// a key that exists makes the commit fail and the next run read it.
TEST_F(RecipesTest, StmAbsentKeysAreReadOnlyAfterAConflict) {
  ASSERT_TRUE(c_->Put(PutRequest{.key = "abs/taken", .value = "old"}, T(5000)));
  struct Case {
    std::string key;
    int runs;           // runs of the edit
    std::string first;  // what the first run reads
    std::string last;   // what the last run reads
  };
  const std::vector<Case> cases = {
      {"abs/new", 1, "", ""},
      {"abs/taken", 2, "", "old"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    std::vector<std::string> seen;
    STMOptions o;
    o.absent = {k.key};
    auto r = RunSTM(*c_, [&](STM& s) -> Status {
      auto v = s.Get(k.key);
      if (!v) return std::unexpected(v.error());
      seen.push_back(*v);
      s.Put(k.key, *v + "+");
      return ok();
    }, o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->succeeded);
    ASSERT_EQ(int(seen.size()), k.runs);
    EXPECT_EQ(seen.front(), k.first);
    EXPECT_EQ(seen.back(), k.last);
    EXPECT_EQ(c_->Range(RangeRequest{.key = k.key}, T(5000))->kvs.at(0).value, k.last + "+");
  }
  // A key written by someone else between a first run and its commit is not overwritten.
  int runs = 0;
  STMOptions o;
  o.absent = {"abs/raced"};
  auto r = RunSTM(*c_, [&](STM& s) -> Status {
    if (++runs == 1) c_->Put(PutRequest{.key = "abs/raced", .value = "theirs"}, T(5000));
    auto v = s.Get("abs/raced");
    if (!v) return std::unexpected(v.error());
    if (!v->empty()) return fail("exists: " + *v);
    s.Put("abs/raced", "mine");
    return ok();
  }, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exists: theirs");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(c_->Range(RangeRequest{.key = "abs/raced"}, T(5000))->kvs.at(0).value, "theirs");
}

TEST_F(RecipesTest, MutexContendedByTwoProcessesLoserLeavesNoKeyNoLease) {
  auto s = Session::New(c_, 30, T(5000));
  ASSERT_TRUE(s);
  Mutex mu(*s, "locks/q");
  ASSERT_TRUE(mu.Lock(T(5000)));

  pid_t other = SpawnHelper("mutex-loser", server_->endpoint(), dir_ + "/mutex.out");
  ASSERT_GT(other, 0);
  EXPECT_EQ(WaitExit(other), 0);
  std::ifstream in(dir_ + "/mutex.out");
  int64_t lease = 0;
  std::string line;
  in >> lease;
  std::getline(in, line);
  std::getline(in, line);
  EXPECT_EQ(line, "context deadline exceeded");
  // Only the holder's key remains; the loser's lease is gone.
  auto keys = c_->Range(RangeRequest::Prefix("locks/q/"), T(5000));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->kvs.size(), 1u);
  EXPECT_EQ(keys->kvs[0].key, mu.Key());
  auto ttl = c_->LeaseTimeToLive(lease, false, T(5000));
  ASSERT_TRUE(ttl);
  EXPECT_EQ(ttl->TTL, -1);

  // A waiter in this process gets the lock once the holder unlocks.
  auto s2 = Session::New(c_, 30, T(5000));
  ASSERT_TRUE(s2);
  Mutex mu2(*s2, "locks/q");
  EXPECT_TRUE(mu2.TryLock(T(5000)).error().is(kLocked));
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = mu2.Lock(T(10000)).has_value(); });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(got.load());
  ASSERT_TRUE(mu.Unlock(T(5000)));
  waiter.join();
  EXPECT_TRUE(got.load());
  // Closing the session revokes its lease, which releases the lock key.
  ASSERT_TRUE((*s2)->Close());
  EXPECT_TRUE(c_->Range(RangeRequest::Prefix("locks/q/"), T(5000))->kvs.empty());
  (*s)->Close();
}

}  // namespace
}  // namespace platform::etcd
