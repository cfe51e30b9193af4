// Faults of the service, one row each: files of 0 B, 1 B and 10 MiB + 3 B written through
// ADLFile, the parallel uploader (memory and disk spool) and the log writer read back
// byte-identical through the read-ahead reader and the ranged reader; listings are complete;
// the follower delivers every committed line exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "centralLogging/messages.hpp"
#include "registry/backend/azurelogserver/backend.hpp"
#include "registry/plugins/azure/azureadl2/tail.hpp"
#include "support/adl_fake.hpp"
#include "support/proc.hpp"

namespace {

namespace az = registry::plugins::azure::azureadl2;
using testsupport::AdlFake;
using nlohmann::json;

// An empty fault list means that this phase runs undisturbed. The name becomes part of the gtest
// name, so it must be unique and hold just letters, digits and underscores.
struct Row {
  std::string name;
  json write;  // faults in force while a file is written
  json read;   // faults in force while it is read, listed or followed
};

// The count is fixed at 2, so the fault runs out and a client that repeats its request gets
// through.
json Status(const char* op, int status, int retryAfter = 0) {
  return {{"op", op}, {"kind", "status"}, {"status", status}, {"retryAfter", retryAfter}, {"count", 2}};
}

// nlohmann::json reads a braced list of pairs that start with a string as an object, so the nested
// braces in json::array build an array holding one fault object. Dropping a pair of braces changes
// the shape.
std::vector<Row> Rows() {
  return {
      {"Status503", json::array({Status("append", 503), Status("flush", 503)}), json::array({Status("read", 503)})},
      {"Status503RetryAfter", json::array({Status("append", 503, 1)}), json::array({Status("read", 503, 1)})},
      {"Status429", json::array({Status("append", 429), Status("create", 429)}),
       json::array({Status("read", 429), Status("props", 429)})},
      {"DropMidAppend", json::array({{{"op", "append"}, {"kind", "drop"}, {"count", 2}}}), json::array()},
      {"DropMidRead", json::array(), json::array({{{"op", "read"}, {"kind", "drop"}, {"count", 2}}})},
      {"TruncatedReadBodies", json::array(), json::array({{{"op", "read"}, {"kind", "short"}, {"count", 3}}})},
      {"SlowAnswers", json::array({{{"op", ""}, {"kind", "slow"}, {"delayMs", 150}, {"count", 4}}}),
       json::array({{{"op", ""}, {"kind", "slow"}, {"delayMs", 150}, {"count", 4}}})},
      {"PagesOfThree", json::array(), json::array({{{"op", "list"}, {"kind", "page"}, {"pageSize", 3}, {"count", -1}}})},
  };
}

// Pseudo-random but repeatable: the same seed gives the same bytes on every run, so a mismatch can
// be reproduced.
std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class FaultTable : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    // This interval is global to the process. It is lowered so that following a file does not slow
    // the test down, and TearDown puts 800 back for the tests that run afterwards.
    az::POLL_DURATION_MS = 30;
    az::AzureInitOptions o;
    o.Account = AdlFake::kAccount;
    o.Key = AdlFake::kKey;
    o.AuthType = "sharedKey";
    o.FileSystemName = "faults";
    c = *az::CreateNewADLClientWithOptions(o, fake.Settings());
    // No faults are set yet, so preparing the file system does not depend on the row under test.
    ASSERT_TRUE(c->CreateFS());
    ASSERT_TRUE(c->Mkdir("out"));
  }
  void TearDown() override { az::POLL_DURATION_MS = 800; }
  // Starts a phase with the row's write faults. Reset leaves the stored files in place: CheckFile
  // reads, after a reset, what was written before it.
  void Writing() {
    fake.Reset();
    fake.Faults(GetParam().write);
  }
  void Reading() {
    fake.Reset();
    fake.Faults(GetParam().read);
  }
  // Returns an error as text in angle brackets, which then fails the caller's comparison. The
  // checks are EXPECT and not ASSERT because a fatal assertion cannot be used in a function that
  // returns a value.
  std::string ReadBuffered(const std::string& path) {
    Reading();
    auto r = c->OpenFileForReading(path);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return "<none>";
    std::string out, buf(1 << 20, '\0');
    for (;;) {
      auto n = (*r)->Read(buf.data(), buf.size());
      // The bytes are taken before the status is looked at, so data that arrives together with the
      // end of the file is kept.
      out.append(buf.data(), n.n);
      if (n.eof()) break;
      if (n.err) return "<" + n.err->text() + ">";
    }
    return out;
  }
  std::string ReadRanged(const std::string& path) {
    Reading();
    auto r = c->OpenReaderSeekerAt(path);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return "<none>";
    std::string out, buf(3 << 20, '\0');
    for (;;) {
      auto n = (*r)->Read(buf.data(), buf.size());
      out.append(buf.data(), n.n);
      if (n.eof()) break;
      if (n.err) return "<" + n.err->text() + ">";
    }
    return out;
  }
  // Each reader sets the read faults anew, so the second one meets them too. The contents are
  // compared inside EXPECT_TRUE so that a mismatch does not print 10 MiB of binary data.
  void CheckFile(const std::string& path, const std::string& want) {
    SCOPED_TRACE(path);
    std::string a = ReadBuffered(path);
    EXPECT_EQ(a.size(), want.size());
    EXPECT_TRUE(a == want) << "read-ahead reader differs";
    std::string b = ReadRanged(path);
    EXPECT_EQ(b.size(), want.size());
    EXPECT_TRUE(b == want) << "ranged reader differs";
  }
  AdlFake fake;
  // Declared after the fake, so this reference is released before the fake is destroyed.
  std::shared_ptr<az::AdlClient> c;
};

TEST_P(FaultTable, WrittenFilesReadBackByteIdentical) {
  testproc::TempDir spool;
  std::vector<std::string> names;
  // The largest size is ten chunks of 1 MiB and 3 bytes over, so it ends in a partial chunk. The
  // seed depends on the size, which gives each size its own contents.
  for (size_t size : {size_t(0), size_t(1), size_t(10 * 1048576 + 3)}) {
    std::string data = Bytes(size, static_cast<unsigned>(size + 1));
    std::string s = std::to_string(size);
    // ADLFile, in writes of up to 3 MiB.
    {
      Writing();
      auto f = c->OpenFileForWriting("out/adlfile-" + s, O_CREAT | O_TRUNC);
      ASSERT_TRUE(f) << f.error().text();
      // For size 0 the loop does not run, yet the file is expected to exist: opening and closing
      // are enough to create it.
      for (size_t off = 0; off < data.size(); off += 3 << 20) {
        size_t n = std::min<size_t>(3 << 20, data.size() - off);
        ASSERT_FALSE((*f)->Write(data.data() + off, n).err);
      }
      ASSERT_TRUE((*f)->Close());
      names.push_back("adlfile-" + s);
    }
    // The parallel uploader, buffered in memory and spooled to disk.
    for (bool disk : {false, true}) {
      Writing();
      az::WriterOptions o;
      o.TargetWorkers = 4;
      o.ChunkSize = 1 << 20;
      o.BufferSize = disk ? (3 << 20) : (4 << 20);
      o.FlushThreshold = 5 << 20;  // commits along the way too
      o.UseDiskBuffer = disk;
      o.TmpDir = spool.path;
      std::string name = std::string(disk ? "disk-" : "memory-") + s;
      auto w = c->OpenMultiWriter("out/" + name, O_CREAT, o);
      ASSERT_TRUE(w) << w.error().text();
      // Writes of 1,500,000 bytes do not line up with the 1 MiB chunks, so the uploader has to
      // split and join them. The largest file takes seven writes, the last of 1,485,763 bytes.
      for (size_t off = 0; off < data.size(); off += 1500000) {
        size_t n = std::min<size_t>(1500000, data.size() - off);
        ASSERT_EQ((*w)->Write(data.data() + off, n).n, n);
      }
      ASSERT_TRUE((*w)->Close());
      if (size > 0) names.push_back(name);  // an upload without a byte makes no file
    }
    for (const auto& n : names)
      if (n.ends_with("-" + s)) CheckFile("out/" + n, data);
  }
  // Seven names are expected: three from ADLFile and four from the uploader. With pages of three
  // they do not fit on one page, so the listing has to follow the continuation. Comparing the
  // sorted lists catches missing, extra and repeated names alike.
  Reading();
  auto listed = c->ListDir("out", false);
  ASSERT_TRUE(listed);
  std::sort(names.begin(), names.end());
  auto got = *listed;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, names);
}

// The first line is flushed on its own so that the log file exists and its name can be listed; the
// follower is then started on it, before the other 400 lines are written.
TEST_P(FaultTable, LogWriterLinesAreCommittedAndFollowedExactlyOnce) {
  registry::backend::azurelogserver::LogWriter writer(c, "logs", {}, centralLogging::SystemClock(),
                                                      std::chrono::hours(1));
  auto msg = [](int i) {
    auto m = std::make_shared<centralLogging::Message>();
    m->Service = "svc";
    m->Host = "h";
    m->MachineName = "m";
    m->Content = "line " + std::to_string(i) + " " + std::string(3000, 'x');
    return m;
  };
  Writing();
  ASSERT_TRUE(writer.Write(*msg(0)));
  writer.flushAll();
  auto listed = c->Readdir("logs/svc");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  std::string path = *(*listed)[0].Name;
  fake.Reset();
  fake.Faults(GetParam().read);
  az::Config cfg;
  cfg.Follow = cfg.ReOpen = cfg.MustExist = cfg.Poll = true;
  cfg.logger = [](const std::string&) {};
  auto t = az::TailFile(c, path, cfg);
  ASSERT_TRUE(t) << t.error().text();
  std::vector<std::string> seen;
  std::thread reader([&] {
    while (seen.size() < 402) {
      auto l = (*t)->Lines->RecvFor(std::chrono::seconds(60));
      if (!l) break;
      seen.push_back(l->Text);
    }
  });
  // Lines are committed in batches while the follower reads; faults hit the writer's appends
  // and commits and the follower's reads.
  for (int batch = 0; batch < 4; ++batch) {
    // Sets the write faults again for each batch, without the Reset that Writing() does, since the
    // follower is reading at the same time.
    fake.Faults(GetParam().write);
    for (int i = 1 + batch * 100; i <= (batch + 1) * 100; ++i) ASSERT_TRUE(writer.Write(*msg(i)));
    writer.flushAll();
  }
  // Joining comes before Stop, so the follower is not cut off while lines are still due. It also
  // makes seen readable here without a lock.
  reader.join();
  auto reason = (*t)->Stop();
  ASSERT_EQ(seen.size(), 402u) << (reason ? reason->text() : "");
  EXPECT_EQ(seen[0].rfind("Log file created at: ", 0), 0u);
  // The header takes index 0, so line i sits at i + 1. A repeated or swapped line shifts the
  // sequence and fails at the first index it touches.
  for (int i = 0; i <= 400; ++i)
    ASSERT_EQ(seen[size_t(i) + 1], "h (m) line " + std::to_string(i) + " " + std::string(3000, 'x') + " ") << i;
  // The file read whole holds the header and the 401 lines once each.
  std::string text = ReadBuffered(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 402);
  EXPECT_EQ(ReadRanged(path), text);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
