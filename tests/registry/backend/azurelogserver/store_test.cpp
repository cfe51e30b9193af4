// The Data Lake store against the fake service: start-up, log file names, its own failure
// texts, the file routes over it, and failures that must not lose or half-replace data.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "centralLogging/messages.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"
#include "registry/backend/azurelogserver/backend.hpp"
#include "registry/file_server/file_server.hpp"
#include "support/adl_fake.hpp"
#include "support/proc.hpp"

namespace {

namespace az = registry::plugins::azure::azureadl2;
namespace fl = registry::fileslogsloader;
using registry::backend::azurelogserver::Backend;
using testsupport::AdlFake;

az::AzureInitOptions Init(const std::string& fs) {
  az::AzureInitOptions o;
  o.Account = AdlFake::kAccount;
  o.Key = AdlFake::kKey;
  o.AuthType = "sharedKey";
  o.FileSystemName = fs;
  return o;
}

std::shared_ptr<centralLogging::Message> Msg(const std::string& service, const std::string& content) {
  auto m = std::make_shared<centralLogging::Message>();
  m->Service = service;
  m->Host = "h";
  m->MachineName = "m";
  m->Content = content;
  return m;
}

std::string ReadAll(fl::ReadSeekerCloser& f) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(AzureStore, StartUpCreatesWhatIsMissingOnly) {
  AdlFake fake;
  auto ops = [&] {
    std::vector<std::string> out;
    for (auto& e : fake.Log())
      if (e["op"] != "props") out.push_back(e["op"].get<std::string>() + " " + e["path"].get<std::string>());
    return out;
  };
  {
    auto b = registry::backend::azurelogserver::NewBackend("x", "logs", Init("store"), {}, fake.Settings());
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(ops(), (std::vector<std::string>{"createfs ", "create logs"}));
  }
  fake.Reset();
  {
    az::AdlClient* raw = nullptr;
    auto c = az::CreateNewADLClientWithOptions(Init("store"), fake.Settings());
    raw = c->get();
    ASSERT_TRUE(raw->DeleteDir("logs"));
    fake.Reset();
    auto b = registry::backend::azurelogserver::NewBackend("x", "logs", Init("store"), {}, fake.Settings());
    ASSERT_TRUE(b);
    EXPECT_EQ(ops(), (std::vector<std::string>{"createfs ", "create logs"}));  // the file system exists: no error
  }
  fake.Reset();
  {
    auto b = registry::backend::azurelogserver::NewBackend("x", "logs", Init("store"), {}, fake.Settings());
    ASSERT_TRUE(b);
    EXPECT_TRUE(ops().empty());
  }
  auto bad = registry::backend::azurelogserver::NewBackend("x", "logs", Init(""), {}, fake.Settings());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "missing FileSystemName");
}

class Store : public testing::Test {
 protected:
  void SetUp() override {
    auto b = registry::backend::azurelogserver::NewBackend("x", "logs", Init("store"), {}, fake.Settings());
    ASSERT_TRUE(b) << b.error().text();
    store = *b;
  }
  AdlFake fake;
  std::shared_ptr<Backend> store;
};

TEST_F(Store, LogFilesAreNamedWithTwoDotsAndHaveNoLink) {
  ASSERT_TRUE(store->IncomingMessage(Msg("controller", "hello")));
  std::vector<fl::FileInfo> files;
  for (int i = 0; i < 400 && files.empty(); ++i) {
    store->Flush();
    auto l = store->ListFiles("logs/controller");
    if (l) files = *l;
    if (files.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].Name, std::regex("controller\\.\\.log\\.\\d{8}-\\d{6}\\." + std::to_string(getpid()))))
      << files[0].Name;
  EXPECT_EQ(store->GetFreeDiskSpaceInBytes(), INT64_MAX);
  ASSERT_TRUE(store->MkdirAll("logs/empty"));
  auto t = store->TailServiceLog("empty");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "No file to tail");
}

// A write-out whose append fails is kept and sent again: no line is lost or doubled.
TEST_F(Store, FailedWriteOutIsSentAgain) {
  ASSERT_TRUE(store->IncomingMessage(Msg("svc", "first")));
  std::string path;
  for (int i = 0; i < 400 && path.empty(); ++i) {
    store->Flush();
    auto l = store->ListFiles("logs/svc");
    if (l && !l->empty()) path = "logs/svc/" + (*l)[0].Name;
    else std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_FALSE(path.empty());
  auto text = [&] {
    auto f = store->OpenFile(path);
    return f ? ReadAll(*f->File) : "<" + f.error().text() + ">";
  };
  for (int i = 0; i < 400 && text().find("first") == std::string::npos; ++i) {
    store->Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The write-out and its resend before the commit both fail: nothing new is committed.
  fake.Reset();
  fake.Faults(nlohmann::json::array({{{"op", "append"}, {"kind", "status"}, {"status", 400}, {"count", 2}}}));
  ASSERT_TRUE(store->IncomingMessage(Msg("svc", "second")));
  for (int i = 0; i < 400 && fake.LogOf("append").size() < 2; ++i) {
    store->Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(text().find("second"), std::string::npos);
  ASSERT_TRUE(store->IncomingMessage(Msg("svc", "third")));
  for (int i = 0; i < 400 && text().find("third") == std::string::npos; ++i) {
    store->Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::string t = text();
  EXPECT_EQ(t.substr(t.find('\n') + 1), "h (m) first \nh (m) second \nh (m) third \n");
}

// The file routes over the store: upload and download through curl; a failed commit of an
// upload answers 500 and leaves the earlier file whole, with no temporary left beside it.
TEST_F(Store, FileRoutesUploadDownloadAndFailedCommit) {
  registry::file_server::FileServer fs(store);
  platform::router::Router router;
  fs.RegisterRoutes(router);
  platform::httpserver::Server server(router.AsHandler());
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  ASSERT_TRUE(server.Start());
  std::string base = "http://127.0.0.1:" + std::to_string(*port);
  testproc::TempDir tmp;
  testproc::WriteFile(tmp / "a.bin", std::string("first version\n"));
  auto up = testsupport::Run("curl -s -o /dev/null -w '%{http_code}' -F 'file=@" + tmp / "a.bin" + "' " + base + "/files/up/");
  EXPECT_EQ(up.out, "200");
  auto down = testsupport::Run("curl -s " + base + "/files/up/a.bin");
  EXPECT_EQ(down.out, "first version\n");

  fake.Faults(nlohmann::json::array({{{"op", "flush"}, {"kind", "status"}, {"status", 400}, {"count", 1}}}));
  testproc::WriteFile(tmp / "a.bin", std::string("second version\n"));
  up = testsupport::Run("curl -s -o /dev/null -w '%{http_code}' -F 'file=@" + tmp / "a.bin" + "' " + base + "/files/up/");
  EXPECT_EQ(up.out, "500");
  EXPECT_EQ(testsupport::Run("curl -s " + base + "/files/up/a.bin").out, "first version\n");
  auto list = store->ListFiles("up");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "a.bin");
  server.Stop();
}

// A rotation whose commit of the old file fails keeps that file and what it still has to send
// (a failed append's bytes, or bytes appended but not committed); the next flush commits them
// there, so no line is lost and each file holds its own lines, in order.
TEST_F(Store, FailedCommitAtRotationKeepsTheOldFilesBytes) {
  struct Row {
    const char* name;
    nlohmann::json faults;  // set after "first" is committed, before "second" is written out
  };
  const Row rows[] = {
      // The write-out of "second", its resend at the flush, and its resend at rotation fail.
      {"append fails", nlohmann::json::array({{{"op", "append"}, {"kind", "status"}, {"status", 400}, {"count", 3}}})},
      // "second" is appended; its commit at the flush and the commit at rotation fail.
      {"commit fails", nlohmann::json::array({{{"op", "flush"}, {"kind", "status"}, {"status", 400}, {"count", 2}}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string dir = std::string("logs-") + (row.name[0] == 'a' ? "append" : "commit");
    auto client = az::CreateNewADLClientWithOptions(Init("store"), fake.Settings());
    ASSERT_TRUE(client) << client.error().text();
    auto now = std::make_shared<std::atomic<int64_t>>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    centralLogging::LogWriterOptions opts;
    opts.RotateAtEndOfDay = true;
    opts.DaysToKeepFiles = 30;
    {
      registry::backend::azurelogserver::LogWriter w(
          *client, dir, opts, [now] { return std::chrono::system_clock::from_time_t(now->load()); },
          std::chrono::hours(1));
      ASSERT_TRUE(w.Write(*Msg("svc", "first")));
      w.flushAll();
      fake.Faults(row.faults);
      ASSERT_TRUE(w.Write(*Msg("svc", "second")));
      w.flushAll();
      *now += 26 * 3600;  // the next day: the next line starts a new file
      ASSERT_TRUE(w.Write(*Msg("svc", "third")));
      w.flushAll();
    }
    auto list = store->ListFiles(dir + "/svc");
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 2u);
    std::vector<std::string> names;
    for (auto& f : *list) names.push_back(f.Name);
    std::sort(names.begin(), names.end());
    std::vector<std::string> bodies;
    for (auto& n : names) {
      auto f = store->OpenFile(dir + "/svc/" + n);
      ASSERT_TRUE(f) << f.error().text();
      std::string t = ReadAll(*f->File);
      EXPECT_TRUE(t.starts_with("Log file created at: ")) << t;
      bodies.push_back(t.substr(t.find('\n') + 1));
      auto st = fake.Stat("store", dir + "/svc/" + n);
      EXPECT_EQ(st["uncommitted"], 0) << st.dump();
    }
    EXPECT_EQ(bodies[0], "h (m) first \nh (m) second \n");
    EXPECT_EQ(bodies[1], "h (m) third \n");
  }
}

}  // namespace
