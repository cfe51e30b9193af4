// The queue at depth, against a real etcd: a backlog drained over HTTP by two controller
// processes, wake-ups in proportion to the work, and queues forgotten once idle.
#include <curl/curl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "kovaqueue/api.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/json/json.hpp"
#include "queue_answers.hpp"
#include "queue_support.hpp"

namespace kovaqueue::testing {
namespace {

using cent_common::ReserveRequest;
using Clock = std::chrono::steady_clock;

std::string Do(CURL* h, const std::string& url, const char* method, const std::string& body) {
  std::string out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  return curl_easy_perform(h) == CURLE_OK ? out : std::string();
}

// A controller: a queue manager and its HTTP API on a loopback port.
struct Controller {
  std::shared_ptr<HTTPQueueManager> manager;
  std::unique_ptr<QueueAPI> api;
  platform::router::Router router;
  std::unique_ptr<platform::httpserver::Server> server;
  std::string base;

  Controller(std::shared_ptr<QueueEtcdBackend> backend, QueueTimings t) {
    manager = std::make_shared<HTTPQueueManager>(std::move(backend), t);
    api = std::make_unique<QueueAPI>(manager);
    api->RegisterRoutes(router.PathPrefix("/queue").Subrouter());
    server = std::make_unique<platform::httpserver::Server>(router.AsHandler());
    auto port = server->Listen("127.0.0.1:0");
    EXPECT_TRUE(port);
    base = "http://127.0.0.1:" + std::to_string(port ? *port : 0);
    EXPECT_TRUE(server->Start());
  }
  ~Controller() {
    server->Stop();
    manager->Stop();
  }
};

// One task handed out over HTTP: its request id, its priority, when its reserve request
// started and when its answer came (seconds on this process's steady clock).
struct Delivery {
  std::string rid;
  int prio = 0;
  double start = 0, answered = 0;
};

double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Reservers over HTTP: reserve, then done, until posting is over and nothing is ready.
std::vector<Delivery> DrainOverHttp(const std::string& base, const std::string& queue, int reservers,
                                    EtcdQueueBackend& backend) {
  std::mutex mu;
  std::vector<Delivery> got;
  std::vector<std::thread> threads;
  for (int i = 0; i < reservers; ++i)
    threads.emplace_back([&] {
      CURL* h = curl_easy_init();
      const std::string url = base + "/queue/v1/" + queue;
      for (int empty_in_a_row = 0;;) {
        double t0 = Now();
        auto [task, id] = TaskAndId(Do(h, url, "POST", "{\"timeout\":120000000000}"));
        double t1 = Now();
        if (!id.empty()) {
          empty_in_a_row = 0;
          Do(h, url, "DELETE", "{\"id\":\"" + id + "\"}");
          auto t = Decode(task);
          bool ok = t && *t;
          std::lock_guard lk(mu);
          got.push_back({ok ? (*t)->GetRequestId() : "?", ok ? int((*t)->GetPriority()) : -1, t0, t1});
          continue;
        }
        auto done = backend.Get("test/posting-done");
        auto left = backend.FirstUnder(StatePrefix(queue, kStateReady), {}, nullptr);
        if (done && !done->kvs.empty() && left && !*left && ++empty_in_a_row >= 2) break;
      }
      curl_easy_cleanup(h);
    });
  for (auto& t : threads) t.join();
  return got;
}

// Within one process, a task is never handed out after a task of a later priority was, unless
// its reserve request had already started then (it was being moved at the same time).
// Returns the violations found.
std::vector<std::string> OrderViolations(std::vector<Delivery> ds) {
  std::vector<std::string> out;
  auto by_answer = ds;
  std::sort(by_answer.begin(), by_answer.end(), [](auto& a, auto& b) { return a.answered < b.answered; });
  std::sort(ds.begin(), ds.end(), [](auto& a, auto& b) { return a.start < b.start; });
  size_t j = 0;
  int max_prio = 0;
  std::string max_rid;
  for (auto& b : ds) {
    for (; j < by_answer.size() && by_answer[j].answered < b.start; ++j)
      if (by_answer[j].prio > max_prio) {
        max_prio = by_answer[j].prio;
        max_rid = by_answer[j].rid;
      }
    if (max_prio > b.prio)
      out.push_back(b.rid + " (priority " + std::to_string(b.prio) + ") after " + max_rid + " (priority " +
                    std::to_string(max_prio) + ")");
  }
  return out;
}

class QueueScaleTest : public QueueTest {
 protected:
  static QueueTimings DrainTimings() {
    QueueTimings t;
    t.waitTime = Seconds(0.5);
    return t;
  }
};

constexpr int kBacklog = 5000, kLate = 500, kReservers = 32;

// The second controller process of DrainedByTwoProcessesOnceEachInPriorityOrder.
TEST_F(QueueScaleTest, DISABLED_DrainProcess) {
  const char* out = std::getenv("KOVA_QUEUE_DRAIN_OUT");
  ASSERT_NE(out, nullptr);
  curl_global_init(CURL_GLOBAL_ALL);
  Controller c(backend_, DrainTimings());
  ASSERT_TRUE(backend_->Put("test/child-ready", "1"));
  auto got = DrainOverHttp(c.base, "deep", kReservers, *backend_);
  std::ofstream f(out);
  for (auto& d : got) f << d.rid << " " << d.prio << " " << std::fixed << d.start << " " << d.answered << "\n";
}

pid_t RunChild(const std::string& name, const std::string& endpoint) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KOVA_TEST_ETCD_ENDPOINT", endpoint.c_str(), 1);
    execl("/proc/self/exe", "queue_scale_test", "--gtest_also_run_disabled_tests",
          ("--gtest_filter=QueueScaleTest." + name).c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

TEST_F(QueueScaleTest, DrainedByTwoProcessesOnceEachInPriorityOrder) {
  curl_global_init(CURL_GLOBAL_ALL);
  Controller c(backend_, DrainTimings());
  auto q = c.manager->GetHTTPQueue("deep");
  ASSERT_TRUE(q->WaitWatchersReady(Seconds(10)));
  // The backlog, priorities 1 to 3 mixed (text order is number order for one digit).
  {
    std::vector<std::thread> posters;
    for (int p = 0; p < 8; ++p)
      posters.emplace_back([&, p] {
        for (int i = p; i < kBacklog; i += 8) MustPost(*q, Report("b" + std::to_string(i), 1 + (i * 7) % 3));
      });
    for (auto& t : posters) t.join();
  }
  auto dir = testsupport::MakeTempDir("queue-drain");
  std::string out = dir + "/child.txt";
  setenv("KOVA_QUEUE_DRAIN_OUT", out.c_str(), 1);
  pid_t child = RunChild("DISABLED_DrainProcess", endpoint_);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(Eventually([&] { return !Keys("test/child-ready").empty(); }, Seconds(60)));
  // 500 more, of the last priority, posted over HTTP while both processes drain.
  std::thread late([&] {
    CURL* h = curl_easy_init();
    for (int i = 0; i < kLate; ++i)
      Do(h, c.base + "/queue/v1/deep/task", "POST", "{\"task\":\"" + *Encode(Report("l" + std::to_string(i), 9)) + "\"}");
    curl_easy_cleanup(h);
    EXPECT_TRUE(backend_->Put("test/posting-done", "1"));
  });
  auto mine = DrainOverHttp(c.base, "deep", kReservers, *backend_);
  late.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<Delivery> theirs;
  {
    std::ifstream f(out);
    Delivery d;
    while (f >> d.rid >> d.prio >> d.start >> d.answered) theirs.push_back(d);
  }
  testsupport::RemoveTree(dir);

  std::map<std::string, int> seen;
  for (auto* ds : {&mine, &theirs})
    for (auto& d : *ds) ++seen[d.rid];
  EXPECT_EQ(seen.size(), size_t(kBacklog + kLate));
  for (auto& [rid, n] : seen) EXPECT_EQ(n, 1) << rid;
  EXPECT_GT(mine.size(), 0u);
  EXPECT_GT(theirs.size(), 0u);
  EXPECT_TRUE(Keys("queue/deep/").empty());
  for (auto* ds : {&mine, &theirs}) {
    auto bad = OrderViolations(*ds);
    EXPECT_TRUE(bad.empty()) << bad.size() << " out of order, first: " << bad.front();
  }
  std::cerr << "delivered here " << mine.size() << ", in the other process " << theirs.size()
            << "; store range requests here " << backend_->counters.ranges << ", lost moves "
            << backend_->counters.lost << "\n";
}

TEST_F(QueueScaleTest, ANewKeyWakesOneWaitingReserver) {
  QueueTimings t;
  t.waitTime = Seconds(60);
  auto& m = Manager(t);
  auto q = Queue(m, "wake");
  const int n = 50;
  std::vector<std::future<TaskResult>> waiting;
  for (int i = 0; i < n; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return q->Reserve(ReserveRequest{}); }));
  ASSERT_TRUE(Eventually([&] { return q->parked() == n; }));
  uint64_t parks = q->parks(), ranges = backend_->counters.ranges;
  for (int k = 1; k <= 3; ++k) {
    MustPost(*q, Report("w" + std::to_string(k)));
    // One call takes it; the others stay parked: none of them was woken to look.
    ASSERT_TRUE(Eventually([&] { return q->parked() == n - k; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(q->parked(), n - 3);
  EXPECT_EQ(q->parks(), parks);
  EXPECT_EQ(backend_->counters.ranges, ranges);  // nothing read from the store
  EXPECT_EQ(backend_->counters.lost, 0u);
  m.Stop();
  int with_task = 0;
  for (auto& f : waiting) with_task += f.get().value().task ? 1 : 0;
  EXPECT_EQ(with_task, 3);
}

TEST_F(QueueScaleTest, ANewStartRequestWakesOneOfTheQueriesItSuits) {
  QueueTimings t;
  t.waitTime = Seconds(60);
  auto& m = Manager(t);
  auto q = Queue(m, "cmd");
  const int n = 20;
  std::vector<std::future<TaskResult>> waiting;
  for (int i = 0; i < n; ++i)
    waiting.push_back(std::async(std::launch::async, [&, i] {
      cent_common::QueueQuery query;
      query.NodeID = "node-" + std::to_string(i);
      return q->Query(query);
    }));
  ASSERT_TRUE(Eventually([&] { return q->parked() == n; }));
  uint64_t ranges = backend_->counters.ranges;
  MustPost(*q, Start({"any-node"}));
  ASSERT_TRUE(Eventually([&] { return q->parked() == n - 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(q->parked(), n - 1);
  EXPECT_EQ(backend_->counters.ranges, ranges);
  EXPECT_TRUE(Keys("queue/cmd/ready").empty());
  m.Stop();
  int with_task = 0;
  for (auto& f : waiting) with_task += f.get().value().task ? 1 : 0;
  EXPECT_EQ(with_task, 1);
}

// A reservation whose move lost to another process goes on to the next key of the index;
// keys that the other process posted before the ones it knew come first once its watch shows
// them, without a store read.
TEST_F(QueueScaleTest, ALostMoveTakesTheNextKeyAndEarlierKeysComeFirst) {
  QueueTimings t;
  t.waitTime = Seconds(0.3);
  t.orderCheckRead = Seconds(60);  // the watch decides, however slow the machine
  auto rt = std::make_shared<Runtime>(2);
  TwoProcesses processes(backend_, NewBackend(), "race", rt, t);
  ASSERT_TRUE(processes.started());
  auto& [q, watch, other_backend, other, other_watch] = processes;
  ASSERT_EQ(q->Reserve(ReserveRequest{})->task, nullptr);  // loads the (empty) index
  for (auto& name : {"k1", "k2", "k3"}) MustPost(*q, Report(name, 5));
  // What the other process does stays unseen here until the watch is let go.
  watch.Hold();
  MustPost(*other, Report("e1", 3));
  MustPost(*other, Report("e2", 4));
  ASSERT_EQ(RequestIdOf(other->Reserve(ReserveRequest{})), "e1");
  // "k1" is taken elsewhere.
  auto taken = backend_->Page("queue/race/ready/5", "", 1);
  ASSERT_TRUE(taken && taken->size() == 1);
  ASSERT_TRUE(backend_->Delete((*taken)[0].key));
  uint64_t ranges = backend_->counters.ranges, lost = backend_->counters.lost;
  auto first = std::async(std::launch::async, [&] { return q->Reserve(ReserveRequest{}); });
  // The move of "k1" lost; "k2" was moved and waits for the watch.
  // Read with the other back end, whose reads are not counted.
  ASSERT_TRUE(Eventually([&] {
    auto moved = other_backend->Page("queue/race/reserved", "", 0);
    return moved && moved->size() == 2;
  }));
  EXPECT_EQ(backend_->counters.lost, lost + 1);
  watch.Release();
  std::vector<std::string> got{RequestIdOf(first.get())};
  for (int i = 0; i < 2; ++i) got.push_back(RequestIdOf(q->Reserve(ReserveRequest{})));
  EXPECT_EQ(got, (std::vector<std::string>{"e2", "k2", "k3"}));
  EXPECT_EQ(backend_->counters.ranges, ranges);  // told by the watch alone
  EXPECT_EQ(q->Reserve(ReserveRequest{})->task, nullptr);
  other->Stop();
  q->Stop();
  rt->Stop();
}

// With a queue per node and each node's agent waiting on its own, a reserve that may wait does
// not read the store before it parks while the store answers this process's other calls: a key
// that another process posted and the watch has not brought yet reaches the parked call with
// the watch. A reserve that cannot wait still reads, and so does a waiting one once the store
// has been silent for a second (a store that does not answer fails the call).
TEST_F(QueueScaleTest, AWaitingReserveParksWithoutAReadWhileTheStoreAnswers) {
  QueueTimings t;
  t.waitTime = Seconds(60);  // a call that parks for want of the held watch would outlast the test
  t.tickTime = Seconds(3600);  // no sweep answers in the quiet second
  auto rt = std::make_shared<Runtime>(2);
  TwoProcesses processes(backend_, NewBackend(), "agent", rt, t);
  ASSERT_TRUE(processes.started());
  auto& [q, watch, other_backend, other, other_watch] = processes;
  auto* now = dynamic_cast<ReservesNow*>(q.get());
  ASSERT_TRUE(now);
  ASSERT_EQ(now->ReserveNow(ReserveRequest{})->task, nullptr);  // loads the (empty) index

  // The process's other store calls go on meanwhile (through the client itself, so that the
  // queue's read counter counts the queue's reads alone).
  std::atomic<bool> busy{true};
  std::thread others([&] {
    while (busy) {
      (void)backend_->client()->Range({.key = "other/key"});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the index load's own read is old
  watch.Hold();
  MustPost(*other, Report("a1"));
  uint64_t ranges = backend_->counters.ranges;
  auto waiting = std::async(std::launch::async, [&] { return q->Reserve(ReserveRequest{}); });
  ASSERT_TRUE(Eventually([&] { return q->parked() == 1; }));
  EXPECT_EQ(backend_->counters.ranges, ranges);  // parked without asking the store
  watch.Release();
  EXPECT_EQ(RequestIdOf(waiting.get()), "a1");

  // A reserve that cannot wait asks the store, and finds what the held watch has not brought.
  watch.Hold();
  MustPost(*other, Report("a2"));
  EXPECT_EQ(RequestIdOf(now->ReserveNow(ReserveRequest{})), "a2");

  // The store silent for a second: a waiting reserve asks it too.
  busy = false;
  others.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  MustPost(*other, Report("a3"));  // through the other process's connection
  EXPECT_EQ(RequestIdOf(q->Reserve(ReserveRequest{})), "a3");
  watch.Release();
  other->Stop();
  q->Stop();
  rt->Stop();
}

// Resident memory, after the allocator has handed its free pages back: what stays is memory
// in use, not the allocator's cache of what was freed.
long RssKB() {
  malloc_trim(0);
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Cores used by this process over `seconds`.
double CoresOver(double seconds) {
  double c0 = CpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return (CpuSeconds() - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST_F(QueueScaleTest, IdleEmptyQueuesAreForgottenAndAQueueWithKeysKeepsItsSweep) {
  curl_global_init(CURL_GLOBAL_ALL);
  std::atomic<int64_t> clock_offset{0};
  QueueTimings t;
  t.idleAfter = Seconds(2);
  t.tickTime = Seconds(3);
  t.now_unix = [&] { return NowUnix() + clock_offset.load(); };
  Controller c(backend_, t);
  // A queue holding a reserved task.
  auto kept = c.manager->GetHTTPQueue("kept");
  ASSERT_TRUE(kept->WaitWatchersReady(Seconds(10)));
  MustPost(*kept, Report("held"));
  auto r = kept->Reserve(ReserveRequest{Seconds(1000)});
  ASSERT_TRUE(r && r->task);
  CURL* h = curl_easy_init();
  ASSERT_EQ(TaskAndId(Do(h, c.base + "/queue/v1/warm-up", "GET", "")).second, "");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long rss0 = RssKB();
  double cores0 = CoresOver(2);
  // 10,000 queue names, each touched once.
  const int n = 10000;
  for (int i = 0; i < n; ++i) {
    auto answer = Do(h, c.base + "/queue/v1/idle-" + std::to_string(i), "GET", "");
    ASSERT_NE(answer.find("\"OK\""), std::string::npos) << answer;
  }
  curl_easy_cleanup(h);
  long rss_touched = RssKB();
  // After the idle period only the queue with a key is left.
  ASSERT_TRUE(Eventually([&] { return c.manager->queue_count() == 1; }, Seconds(120)))
      << c.manager->queue_count() << " queues left";
  EXPECT_EQ(c.manager->GetHTTPQueue("kept"), kept);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rss1 = RssKB();
  double cores1 = CoresOver(2);
  std::cerr << "RSS " << rss0 / 1024 << " MB before, " << rss_touched / 1024 << " MB with " << n
            << " queues, " << rss1 / 1024 << " MB after; cores " << cores0 << " before, " << cores1 << " after\n";
  EXPECT_LE(rss1, rss0 + 8 * 1024);
  EXPECT_LE(cores1, cores0 + 0.05);
  // The kept queue's sweep still runs: its reservation is released once expired past grace.
  clock_offset = 2000;
  EXPECT_TRUE(Eventually([&] { return Keys("queue/kept/ready").size() == 1; }, Seconds(30)));
  // A forgotten queue comes back on its next use.
  auto again = c.manager->GetHTTPQueue("idle-7");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->WaitWatchersReady(Seconds(10)));
  auto back = std::async(std::launch::async, [&] { return again->Reserve(ReserveRequest{}); });
  ASSERT_TRUE(Eventually([&] { return again->parked() == 1; }));
  MustPost(*again, Report("after-forgetting"));
  EXPECT_EQ(back.get().value().task->GetRequestId(), "after-forgetting");
}

}  // namespace
}  // namespace kovaqueue::testing
