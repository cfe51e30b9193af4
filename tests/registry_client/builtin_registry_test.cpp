// The registry client against the built-in registry in a process of its own: the records it
// serves, the envelope's status deciding over the HTTP code, ids that need escaping, the
// API-version check (one request, none after "v2" whatever the address), the Authorization rule against the registry's own login, the delete event, and
// a stopped and a hanging (SIGSTOP) registry. The faults this registry cannot be made to show
// (an "OK" with HTTP 500, first-form {} and null payloads, a non-JSON answer, a connection cut
// mid-body) stay with the Go test registry.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "eventLog/eventLog.hpp"
#include "http_clients/http_clients.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/httpserver/url.hpp"
#include "registry/http_interface/registry_http_fixture.hpp"
#include "registry_client/registry_client.hpp"
#include "support/event_receiver.hpp"

namespace rc = registry_client;
using registryhttp::Q;
using registryhttp::RegistryProcess;
using registryhttp::RunCurl;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(2);
const std::string kRootToken = "client-test-root-token";

class BuiltinRegistryClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http_clients::KovaHTTPClientConfig conf;
    conf.RequestTimeout = kRequestTimeout;
    http_clients::SetClientConfiguration(conf);
    events_ = new testsupport::EventReceiver();
    ASSERT_FALSE(events_->url().empty());
    eventLog::MakeAgent([] { return events_->url() + "/log/event"; });
  }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
  }
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "work");
    rc::ResetApiVersionStateForTesting();
    rc::SetClockForTesting(nullptr);
  }
  void TearDown() override {
    rc::SetClockForTesting(nullptr);
    if (up_) reg_.Stop();
  }

  void Start(std::vector<std::string> extra = {}) {
    extra.push_back("access-logs=1");
    reg_.Start(dir_ / "registry", extra);
    up_ = true;
    addr_ = "http://127.0.0.1:" + std::to_string(reg_.Port());
  }
  // Pushes a version of template `id` (query-escaped here) with curl; curl's -u when given.
  int Push(const std::string& id, const std::string& name, const std::string& tag, const std::string& login = "") {
    std::string cfg = dir_ / "work/config.yaml", nv = dir_ / "work/nvram", img = dir_ / "work/disk.img";
    testproc::WriteFile(cfg, "name: " + name + "\ndescription: client test\n");
    testproc::WriteFile(nv, "nvram");
    testproc::WriteFile(img, std::string(1000, 'i'));
    std::string url = reg_.Url("/registry/vm?id=" + platform::httpserver::QueryEscape(id) + "&tag=" + tag);
    std::string auth = login.empty() ? "" : "-u " + Q(login) + " ";
    return RunCurl(auth + "-F " + Q("vm_files=@" + cfg) + " -F " + Q("vm_files=@" + nv) + " -F " +
                       Q("image_files=@" + img) + " " + Q(url),
                   dir_ / "work")
        .code;
  }
  // Access-log lines of the public listener that contain text (waits until at least `least`).
  size_t Seen(const std::string& text, size_t least = 0) {
    size_t n = 0;
    auto count = [&] {
      std::string log = reg_.Log();
      n = 0;
      for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
      return n >= least;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!count() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return n;
  }
  std::vector<nlohmann::json> DeleteEvents(const std::string& id) {
    std::vector<nlohmann::json> out;
    for (const auto& e : events_->Events()) {
      auto j = nlohmann::json::parse(e.body);
      if (j.value("name", "") == "DeleteRegistryVm" && j.value("template_id", "") == id) out.push_back(j);
    }
    return out;
  }

  static inline testsupport::EventReceiver* events_ = nullptr;
  testproc::TempDir dir_;
  RegistryProcess reg_;
  bool up_ = false;
  std::string addr_;
};

// The registry's records through every read; the status decides: ERROR answers (404, 400,
// 500 from this registry) give absent or false, and only a confirmed delete sends its event.
TEST_F(BuiltinRegistryClient, RecordsAndTheEnvelopeRule) {
  Start({"version=client-test"});
  ASSERT_EQ(Push("t1", "Template One", "v1"), 200);
  ASSERT_EQ(Push("t1", "Template One again", ""), 200);

  auto status = rc::GetRegistryStatus(addr_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "Running");
  EXPECT_EQ(status->Version, "client-test");
  auto vm = rc::GetRegistryVm(addr_, "t1");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->Id, "t1");
  EXPECT_EQ(vm->Name, "Template One again");
  ASSERT_EQ(vm->Versions.size(), 2u);
  EXPECT_TRUE(vm->HasTag("v1"));
  EXPECT_TRUE(vm->HasVersionNumber(1));
  ASSERT_TRUE(vm->Versions[0]);
  EXPECT_EQ(vm->Versions[0]->Images, std::vector<std::string>{"disk.img"});
  EXPECT_EQ(vm->Versions[0]->Description, "client test");
  auto list = rc::GetRegistryVmList(addr_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Id, "t1");
  EXPECT_GE((*list)[0].Size, 1000);  // the second form carries sizes (the image, held once)
  auto disk = rc::RegistryDiskInfo(addr_);
  ASSERT_TRUE(disk && *disk);
  EXPECT_GT((*disk)->Total, 0u);
  EXPECT_LE((*disk)->Free, (*disk)->Total);
  auto version = rc::GetRegistryApiVersion(addr_);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "v2");

  // ERROR answers with 404 and 500: absent, or false without an event.
  EXPECT_FALSE(rc::GetRegistryVm(addr_, "nope"));
  auto refused = rc::DeleteRegistryVm(addr_, "nope");
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_FALSE(*refused);
  auto deleted = rc::DeleteRegistryVm(addr_, "t1");
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(rc::GetRegistryVm(addr_, "t1"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (DeleteEvents("t1").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a stray second event
  EXPECT_EQ(DeleteEvents("t1").size(), 1u);
  EXPECT_TRUE(DeleteEvents("nope").empty());
  list = rc::GetRegistryVmList(addr_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// Ids with "&", "#", "=" and blanks travel as one escaped id value: the registry stores and
// finds exactly the id, and deletes only it.
TEST_F(BuiltinRegistryClient, IdsThatNeedEscaping) {
  Start();
  const std::vector<std::string> ids = {"a&b", "c#d", "with blanks", "x=1&id=other", "plus+sign", "percent%41"};
  ASSERT_EQ(Push("other", "Other", ""), 200);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_EQ(Push(id, "name of " + id, ""), 200);
    auto vm = rc::GetRegistryVm(addr_, id);
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->Id, id);
    EXPECT_EQ(vm->Name, "name of " + id);
    EXPECT_EQ(Seen(" GET /registry/vm?id=" + platform::httpserver::QueryEscape(id), 1), 1u);
  }
  auto list = rc::GetRegistryVmListV2(addr_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), ids.size() + 1);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto deleted = rc::DeleteRegistryVm(addr_, id);
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(*deleted);
    EXPECT_FALSE(rc::GetRegistryVm(addr_, id));
  }
  EXPECT_TRUE(rc::GetRegistryVm(addr_, "other"));
}

// The list form is asked once: "v2" ends the checks for good, whatever the address or the
// time since. (A check whose answer is not JSON is asked again: this registry logs no
// request it has no route for, so the Go test registry shows that one.)
TEST_F(BuiltinRegistryClient, ApiVersionCheckedOnceThenNeverAgain) {
  Start();
  ASSERT_EQ(Push("t1", "One", ""), 200);
  int64_t now = 1'000'000;
  rc::SetClockForTesting([&] { return now; });

  auto list = rc::GetRegistryVmList(addr_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Id, "t1");
  EXPECT_EQ(Seen(" GET /registry/apiVersion", 1), 1u);
  EXPECT_EQ(Seen(" GET /registry/v2/vm", 1), 1u);
  now += 301;
  std::string localhost = "http://localhost:" + std::to_string(reg_.Port());
  for (const auto& a : {addr_, localhost}) EXPECT_TRUE(rc::GetRegistryVmList(a)) << a;
  now += 100'000;
  ASSERT_TRUE(rc::GetRegistryVmList(addr_));
  EXPECT_EQ(Seen(" GET /registry/v2/vm", 4), 4u);
  EXPECT_EQ(Seen("/registry/apiVersion"), 1u);
  EXPECT_EQ(Seen(" GET /registry/vm"), 0u);  // never the first form
}

// With the registry's own login on, a request passes only with the caller's non-empty
// Authorization; of several header sets the last non-empty one wins.
TEST_F(BuiltinRegistryClient, AuthorizationReachesTheRegistrysLogin) {
  Start({"auth=1", "root-token=" + kRootToken});
  ASSERT_EQ(Push("t1", "One", "", "root:" + kRootToken), 200);
  auto basic = [](const std::string& user, const std::string& pass) {
    auto r = testsupport::Run("printf %s " + Q(user + ":" + pass) + " | base64 -w0");
    return "Basic " + r.out;
  };
  platform::httpserver::Header good, bad, empty, none;
  good.Set("Authorization", basic("root", kRootToken));
  bad.Set("Authorization", basic("root", "wrong-token"));
  empty.Set("Authorization", "");
  none.Set("X-Other", "x");
  struct Row {
    const char* name;
    std::initializer_list<const platform::httpserver::Header*> headers;
    bool found;
  } rows[] = {
      {"no header", {}, false},
      {"header without it", {&none}, false},
      {"good", {&good}, true},
      {"good, then empty", {&good, &empty}, true},
      {"good, then null", {&good, nullptr}, true},
      {"bad, then good", {&bad, &good}, true},
      {"good, then bad", {&good, &bad}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rc::GetRegistryVm(addr_, "t1", row.headers).has_value(), row.found);
  }
  EXPECT_FALSE(rc::GetRegistryStatus(addr_));
  EXPECT_TRUE(rc::GetRegistryStatus(addr_, &good));
  // The version check refused for the bad header ("FAIL") still counts as made and says "not
  // v2": the listings of the next 300 s use the first form, which this registry serves too.
  EXPECT_FALSE(rc::GetRegistryVmList(addr_, &bad));
  auto first = rc::GetRegistryVmList(addr_, &good);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].Id, "t1");
  EXPECT_EQ((*first)[0].Name, "One");
  EXPECT_EQ((*first)[0].Size, 0);  // the first form has no sizes
  auto refused = rc::DeleteRegistryVm(addr_, "t1", &bad);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_TRUE(rc::GetRegistryVm(addr_, "t1", {&good}));
  EXPECT_EQ(reg_.Log().find(kRootToken), std::string::npos);
}

// A stopped registry fails every call at once (the connection is refused, no call waits for
// the time limit); a hanging one (the process stopped by SIGSTOP: connections accepted by the
// kernel, never answered) fails the call at the client's time limit; once it runs again the
// next call succeeds.
TEST_F(BuiltinRegistryClient, StoppedAndHangingRegistry) {
  Start();
  ASSERT_EQ(Push("t1", "One", ""), 200);
  ASSERT_EQ(kill(reg_.Pid(), SIGSTOP), 0);
  EXPECT_FALSE(rc::GetRegistryVm(addr_, "t1"));
  auto disk = rc::RegistryDiskInfo(addr_);
  ASSERT_FALSE(disk);
  EXPECT_TRUE(disk.error().is(platform::httpclient::kTimeoutError)) << disk.error().text();
  auto version = rc::GetRegistryApiVersion(addr_);
  ASSERT_FALSE(version);
  EXPECT_TRUE(version.error().is(platform::httpclient::kTimeoutError)) << version.error().text();
  ASSERT_EQ(kill(reg_.Pid(), SIGCONT), 0);
  EXPECT_TRUE(rc::GetRegistryVm(addr_, "t1"));

  reg_.Stop();
  up_ = false;
  EXPECT_FALSE(rc::GetRegistryStatus(addr_));
  EXPECT_FALSE(rc::GetRegistryVm(addr_, "t1"));
  EXPECT_FALSE(rc::GetRegistryVmList(addr_));
  EXPECT_FALSE(rc::GetRegistryVmListV2(addr_));
  auto del = rc::DeleteRegistryVm(addr_, "t1");
  auto disk2 = rc::RegistryDiskInfo(addr_);
  auto version2 = rc::GetRegistryApiVersion(addr_);
  ASSERT_FALSE(del);
  ASSERT_FALSE(disk2);
  ASSERT_FALSE(version2);
  for (const auto& e : {del.error(), disk2.error(), version2.error()})
    EXPECT_FALSE(e.is(platform::httpclient::kTimeoutError)) << e.text();
}

}  // namespace
