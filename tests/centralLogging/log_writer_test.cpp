// The per-service log files: header and link, size and date rotation (with an injected clock),
// a failed rotation that recovers at the next line, rotations within one second, the writer
// queue, service names that must not leave the log directory, the cleaner's age rule, and the
// flush task both stores' writers use.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "centralLogging/log_writer.hpp"
#include "centralLogging/messages.hpp"
#include "centralLogging/messages_server.hpp"
#include "centralLogging/queue.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"

namespace {

namespace fs = std::filesystem;
using namespace centralLogging;
using testproc::ReadFile;
using testproc::TempDir;

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

Message Line(std::string service, std::string content) {
  Message m;
  m.Service = std::move(service);
  m.Host = "10.0.0.5:50000";
  m.MachineName = "m1";
  m.Content = std::move(content);
  return m;
}

// A clock the test moves.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> secs = std::make_shared<std::atomic<int64_t>>(0);
  Clock clock() const {
    auto s = secs;
    return [s] { return std::chrono::system_clock::time_point(std::chrono::seconds(s->load())); };
  }
  void SetLocal(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    secs->store(mktime(&t));
  }
};

TEST(LogWriter, FirstLineMakesDirectoryHeaderAndLink) {
  TempDir tmp;
  FakeClock fc;
  fc.SetLocal(2021, 3, 5, 14, 3, 9);
  {
    LogWriter w(tmp.path, LogWriterOptions{}, fc.clock());
    ASSERT_TRUE(w.Write(Line("controller", "hello")));
    Message nl = Line("controller", "");
    nl.Host = "h";
    nl.MachineName = "m";
    nl.Content = "ends\n";
    ASSERT_TRUE(w.Write(nl));
  }
  std::string name = "controller.log.20210305-140309." + std::to_string(getpid());
  EXPECT_EQ(Files(tmp / "controller"), std::vector<std::string>{name});
  EXPECT_EQ(fs::read_symlink(tmp / "controller/controller.log").string(), name);
  // A content that already ends in a line end gets no second one (nor the format's blank after it).
  EXPECT_EQ(ReadFile(tmp / ("controller/" + name)),
            "Log file created at: 2021/03/05 14:03:09\n10.0.0.5:50000 (m1) hello \nh (m) ends\n \n");
}

TEST(LogWriter, SizeRotationKeepsFilesAtOrBelowTheLimit) {
  TempDir tmp;
  LogWriterOptions o;
  o.MaxFileSize = 1;
  std::vector<std::string> sent;
  {
    LogWriter w(tmp.path, o);
    std::string pad(999, 'x');
    // 3,500 lines of about 1,000 bytes: at least three rotations, most within one second.
    for (int i = 0; i < 3500; ++i) {
      Message m = Line("svc", std::to_string(i) + pad);
      sent.push_back(m.Format());
      ASSERT_TRUE(w.Write(m));
    }
  }
  auto files = Files(tmp / "svc");
  ASSERT_GE(files.size(), 4u);
  std::vector<std::string> got;
  for (size_t k = 0; k < files.size(); ++k) {
    std::string text = ReadFile(tmp / ("svc/" + files[k]));
    EXPECT_LE(text.size(), 1000000u) << files[k];
    if (k + 1 < files.size()) { EXPECT_GT(text.size() + 1020, 1000000u) << "rotated early: " << files[k]; }
    ASSERT_EQ(text.rfind("Log file created at: ", 0), 0u);
    size_t pos = text.find('\n') + 1;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      got.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
  EXPECT_EQ(got, sent);  // nothing lost or repeated across rotations within the same second
  EXPECT_EQ(fs::read_symlink(tmp / "svc/svc.log").string(), files.back());
}

TEST(LogWriter, OneLineLargerThanTheLimitGoesWholeToANewFile) {
  TempDir tmp;
  LogWriterOptions o;
  o.MaxFileSize = 1;
  {
    LogWriter w(tmp.path, o);
    ASSERT_TRUE(w.Write(Line("svc", "small")));
    ASSERT_TRUE(w.Write(Line("svc", std::string(1200000, 'y'))));
    ASSERT_TRUE(w.Write(Line("svc", "after")));
  }
  auto files = Files(tmp / "svc");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_NE(ReadFile(tmp / ("svc/" + files[0])).find("small"), std::string::npos);
  EXPECT_GT(ReadFile(tmp / ("svc/" + files[1])).size(), 1200000u);
  EXPECT_NE(ReadFile(tmp / ("svc/" + files[2])).find("after"), std::string::npos);
}

TEST(LogWriter, DateRotationComparesTheWholeLocalDate) {
  struct Case {
    const char* what;
    int mo2, d2, h2;
    bool rotates;
  } cases[] = {
      {"same day, later hour", 3, 5, 23, false},
      {"after midnight", 3, 6, 0, true},
      {"same day of the next month", 4, 5, 14, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    FakeClock fc;
    fc.SetLocal(2021, 3, 5, 14, 3, 9);
    LogWriterOptions o;
    o.RotateAtEndOfDay = true;
    {
      LogWriter w(tmp.path, o, fc.clock());
      ASSERT_TRUE(w.Write(Line("svc", "one")));
      fc.SetLocal(2021, c.mo2, c.d2, c.h2, 0, 1);
      ASSERT_TRUE(w.Write(Line("svc", "two")));
    }
    EXPECT_EQ(Files(tmp / "svc").size(), c.rotates ? 2u : 1u) << c.what;
  }
}

TEST(LogWriter, AFailedRotationIsRetriedAtTheNextLine) {
  TempDir tmp;
  LogWriterOptions o;
  o.MaxFileSize = 1;
  LogWriter w(tmp.path, o);
  ASSERT_TRUE(w.Write(Line("svc", "first")));
  // The service directory becomes a plain file: the next rotation cannot create its file.
  fs::rename(tmp / "svc", tmp / "svc.moved");
  testproc::WriteFile(tmp / "svc", "not a directory");
  auto st = w.Write(Line("svc", std::string(1000000, 'z')));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("not a directory"), std::string::npos) << st.error().text();
  // Once the directory is back, the very next line gets a new file.
  fs::remove(tmp / "svc");
  fs::create_directory(tmp / "svc");
  ASSERT_TRUE(w.Write(Line("svc", "recovered")));
  w.flushAll();
  auto files = Files(tmp / "svc");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(ReadFile(tmp / ("svc/" + files[0])).find("recovered"), std::string::npos);
}

TEST(LogWriter, ServiceNamesStayInsideTheLogDirectory) {
  TempDir tmp;
  fs::create_directory(tmp / "logs");
  fs::create_directory(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", tmp / "logs/planted");
  {
    LogWriter w(tmp / "logs", LogWriterOptions{});
    struct Case {
      std::string name;
      std::string error;
    } cases[] = {
        {"..", "contains too many dots"},
        {"a/../..", "contains too many dots"},
        {"..\\x", "contains too many dots"},
        {"a/b", "invalid service name \"a/b\""},
        {"/abs", "invalid service name \"/abs\""},
        {"", "invalid service name \"\""},
        {".", "invalid service name \".\""},
        {"bad\x01name", "invalid service name \"bad\\x01name\""},
        {std::string("nul\0x", 5), "invalid service name \"nul\\x00x\""},
    };
    for (const auto& c : cases) {
      auto st = w.Write(Line(c.name, "x"));
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error);
    }
    // A link planted in place of a service directory is not followed.
    EXPECT_FALSE(w.Write(Line("planted", "x")));
    EXPECT_TRUE(w.Write(Line("a..b", "fine")));
  }
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
  std::vector<std::string> top;
  for (auto& e : fs::directory_iterator(tmp.path)) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"logs", "outside"}));
  EXPECT_EQ(Files(tmp / "logs/a..b").size(), 1u);
}

TEST(MessagesServer, WritesInArrivalOrderAndNeedsAWriter) {
  MessagesServer none(nullptr, 10);
  auto st = none.Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kLoggingConfigError));
  EXPECT_EQ(st.error().text(), "No writer defined");

  TempDir tmp;
  auto w = NewLogWriter(tmp.path, LogWriterOptions{});
  MessagesServer s(w, 200);
  std::thread t([&] { EXPECT_TRUE(s.Start()); });
  for (int i = 0; i < 1000; ++i) s.IncomingMessage(std::make_shared<Message>(Line("svc", std::to_string(i))));
  s.Close();
  t.join();
  EXPECT_TRUE(s.Start());  // a later Start returns at once
  w->flushAll();
  std::string text = ReadFile(tmp / ("svc/" + Files(tmp / "svc")[0]));
  size_t pos = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string want = "(m1) " + std::to_string(i) + " \n";
    size_t at = text.find(want, pos);
    ASSERT_NE(at, std::string::npos) << i;
    pos = at + want.size();
  }
}

// The queue between the log routes and the writer, whose consumer keeps looking for a while
// after each batch instead of waiting to be woken: whatever the pace of the producers (a steady
// stream it finds by looking, pauses long enough for it to wait and be woken again, several
// producers at once), every item arrives once, each producer's in its order, and a close ends
// the consumer whether it looks or waits.
TEST(BoundedQueue, EveryItemArrivesInOrderWhateverThePace) {
  struct Case {
    const char* name;
    int producers, items;
    std::chrono::microseconds gap;  // between one producer's pushes
  };
  const Case cases[] = {
      {"back to back", 1, 5000, std::chrono::microseconds(0)},
      {"steady, within the gather interval", 2, 300, std::chrono::microseconds(200)},
      {"pauses past the lingering", 1, 12, std::chrono::microseconds(10000)},
      {"eight producers", 8, 2000, std::chrono::microseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<std::pair<int, int>> q(16, std::chrono::microseconds(500));
    std::vector<std::vector<int>> got(size_t(c.producers));
    std::thread consumer([&] {
      std::vector<std::pair<int, int>> batch;
      while (q.PopBatch(batch, 4)) {
        for (auto& [p, i] : batch) got[size_t(p)].push_back(i);
        batch.clear();
      }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < c.items; ++i) {
          ASSERT_TRUE(q.Push({p, i}));
          if (c.gap.count() > 0) std::this_thread::sleep_for(c.gap);
        }
      });
    for (auto& t : producers) t.join();
    q.Close();
    consumer.join();
    EXPECT_FALSE(q.Push({0, -1}));
    for (int p = 0; p < c.producers; ++p) {
      ASSERT_EQ(got[size_t(p)].size(), size_t(c.items)) << "producer " << p;
      for (int i = 0; i < c.items; ++i) ASSERT_EQ(got[size_t(p)][size_t(i)], i) << "producer " << p;
    }
  }
}

TEST(CleanLogs, AgeIsRoundedToWholeDays) {
  TempDir tmp;
  auto now = std::chrono::system_clock::now();
  auto age = [&](const std::string& name, std::chrono::hours h, bool link = false) {
    std::string p = tmp / name;
    if (link)
      fs::create_symlink("target", p);
    else
      testproc::WriteFile(p, "x");
    struct timespec ts[2];
    auto t = std::chrono::system_clock::to_time_t(now - h);
    ts[0] = ts[1] = {t, 0};
    utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  };
  using std::chrono::hours;
  age("keep-7d11h", hours(7 * 24 + 11));
  age("drop-7d12h", hours(7 * 24 + 12));
  age("drop-link-9d", hours(9 * 24), true);
  age("keep-fresh", hours(1));
  ASSERT_TRUE(CleanLogs(tmp.path, 7, now));
  EXPECT_EQ(Files(tmp.path), (std::vector<std::string>{"keep-7d11h", "keep-fresh"}));
  EXPECT_FALSE(fs::is_symlink(tmp / "drop-link-9d"));
  ASSERT_TRUE(CleanLogs(tmp.path, 0, now));
  EXPECT_EQ(Files(tmp.path), (std::vector<std::string>{"keep-fresh"}));
  auto bad = CleanLogs(tmp / "missing", 7, now);
  EXPECT_FALSE(bad);
}

TEST(FlushTask, FlushesEveryIntervalUntilStoppedThenNeverAgain) {
  std::atomic<int> flushes{0};
  FlushTask task(std::chrono::milliseconds(1), [&] { ++flushes; });
  ASSERT_TRUE(testsupport::Eventually([&] { return flushes.load() >= 3; }));
  task.Stop();
  const int stopped = flushes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(flushes.load(), stopped);
  task.Stop();  // again (as the destructor does): nothing left to join
  EXPECT_EQ(flushes.load(), stopped);
}

TEST(FlushTask, StopWaitsForTheFlushInProgress) {
  std::atomic<bool> inFlush{false}, release{false}, finished{false};
  FlushTask task(std::chrono::milliseconds(1), [&] {
    if (finished) return;
    inFlush = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return inFlush.load(); }));
  std::thread stopper([&] { task.Stop(); });
  release = true;
  stopper.join();
  EXPECT_TRUE(finished);  // Stop returned only after the flush it met had ended
}

}  // namespace
