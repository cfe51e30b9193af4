// The registry client against the Go test registry (tests/peers/registry): the envelope rule
// across every operation and fault, query escaping, both list forms and the API-version
// check, the Authorization rule, a stopped and a hanging registry, and the log lines.
#include "registry_client/registry_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "http_clients/http_clients.hpp"
#include "platform/httpserver/url.hpp"
#include "eventLog/eventLog.hpp"
#include "support/event_receiver.hpp"
#include "support/log_capture.hpp"
#include "support/test_registry.hpp"

namespace rc = registry_client;
using testsupport::TestRegistry;

namespace {

// The client's request time limit in these tests: a hanging registry fails the call then.
constexpr auto kTimeLimit = std::chrono::seconds(2);

class RegistryClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http_clients::KovaHTTPClientConfig conf;
    conf.RequestTimeout = kTimeLimit;
    http_clients::SetClientConfiguration(conf);
    reg_ = new TestRegistry();
    events_ = new testsupport::EventReceiver();
    ASSERT_FALSE(events_->url().empty());
    eventLog::MakeAgent([] { return events_->url() + "/log/event"; });
    ASSERT_EQ(reg_->PushSimple("t1", "Template One", "v1").first, 200);
  }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
    delete reg_;
    reg_ = nullptr;
  }
  void SetUp() override {
    reg_->ClearFaults();
    reg_->ClearRequests();
    reg_->ClearEvents();
    reg_->Accept();
    rc::ResetApiVersionStateForTesting();
    rc::SetClockForTesting(nullptr);
  }
  void TearDown() override { rc::SetClockForTesting(nullptr); }

  // The requests the registry saw for a path (without query).
  static std::vector<TestRegistry::RequestSeen> seen(const std::string& path) {
    std::vector<TestRegistry::RequestSeen> out;
    for (auto& r : reg_->Requests())
      if (r.uri.substr(0, r.uri.find('?')) == path) out.push_back(r);
    return out;
  }
  static std::string raw(const std::string& path, const std::string& body, int code = 200) {
    return R"({"path":")" + path + R"(","code":)" + std::to_string(code) + R"(,"raw":)" + Quote(body) + "}";
  }
  static std::string Quote(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') o += '\\';
      if (c == '\n') {
        o += "\\n";
        continue;
      }
      o += c;
    }
    return o + "\"";
  }

  static TestRegistry* reg_;
  static testsupport::EventReceiver* events_;
};
TestRegistry* RegistryClientTest::reg_ = nullptr;
testsupport::EventReceiver* RegistryClientTest::events_ = nullptr;

enum class Outcome { kOk, kFailed, kError };
const char* Name(Outcome o) { return o == Outcome::kOk ? "ok" : o == Outcome::kFailed ? "failed" : "error"; }

template <class T>
Outcome Of(const std::optional<T>& v) {
  return v ? Outcome::kOk : Outcome::kFailed;
}

struct Op {
  std::string name, path, okBody;
  bool optional;  // the result is only present or absent: an error shows as a failure
  std::function<Outcome(const std::string&)> call;
};

std::vector<Op> Ops() {
  return {
      {"GetRegistryStatus", "/registry/status", R"({"status":"Running","version":"x"})", true,
       [](const std::string& a) { return Of(rc::GetRegistryStatus(a)); }},
      {"GetRegistryVm", "/registry/vm", R"({"id":"t","name":"n","versions":[]})", true,
       [](const std::string& a) { return Of(rc::GetRegistryVm(a, "t1")); }},
      {"GetRegistryVmListV2", "/registry/v2/vm", "[]", true,
       [](const std::string& a) { return Of(rc::GetRegistryVmListV2(a)); }},
      {"DeleteRegistryVm", "/registry/vm", "null", false,
       [](const std::string& a) {
         auto r = rc::DeleteRegistryVm(a, "not-there");
         return !r ? Outcome::kError : *r ? Outcome::kOk : Outcome::kFailed;
       }},
      {"RegistryDiskInfo", "/registry/disk", R"({"total":10,"free":5})", false,
       [](const std::string& a) {
         auto r = rc::RegistryDiskInfo(a);
         return !r ? Outcome::kError : *r ? Outcome::kOk : Outcome::kFailed;
       }},
      {"GetRegistryApiVersion", "/registry/apiVersion", R"({"version":"v7"})", false,
       [](const std::string& a) {
         auto r = rc::GetRegistryApiVersion(a);
         return !r ? Outcome::kError : !r->empty() ? Outcome::kOk : Outcome::kFailed;
       }},
  };
}

// Only the envelope's status decides; the HTTP code never does. A reply that cannot be read
// or a failed exchange is an error for the operations that report errors, and a failure
// (absent result) for the others.
TEST_F(RegistryClientTest, EnvelopeRuleAcrossOperationsAndFaults) {
  struct Row {
    std::string name;
    std::function<std::string(const Op&)> fault;  // JSON of the fault; null for none
    bool refuse;
    Outcome want;
  };
  auto env = [](const std::string& status, const std::string& body) {
    return R"({"status":")" + status + R"(","body":)" + body + R"(,"message":"m"})" + "\n";
  };
  std::vector<Row> rows = {
      {"OK with HTTP 500", [&](const Op& op) { return raw(op.path, env("OK", op.okBody), 500); }, false, Outcome::kOk},
      {"OK with HTTP 404", [&](const Op& op) { return raw(op.path, env("OK", op.okBody), 404); }, false, Outcome::kOk},
      {"FAIL with HTTP 200", [&](const Op& op) { return raw(op.path, env("FAIL", "null")); }, false, Outcome::kFailed},
      {"ERROR with HTTP 500", [&](const Op& op) { return raw(op.path, env("ERROR", "null"), 500); }, false,
       Outcome::kFailed},
      {"status in lower case", [&](const Op& op) { return raw(op.path, env("ok", op.okBody)); }, false,
       Outcome::kFailed},
      {"body not JSON", [&](const Op& op) { return raw(op.path, "<html>502 Bad Gateway</html>"); }, false,
       Outcome::kError},
      {"empty body", [&](const Op& op) { return raw(op.path, ""); }, false, Outcome::kError},
      {"one JSON value, then more", [&](const Op& op) { return raw(op.path, env("OK", op.okBody) + "trailing"); },
       false, Outcome::kOk},
      {"connection cut mid-body", [&](const Op& op) { return R"({"path":")" + op.path + R"(","drop_after":5})"; },
       false, Outcome::kError},
      {"connection refused", nullptr, true, Outcome::kError},
  };
  for (const auto& row : rows) {
    for (const auto& op : Ops()) {
      SCOPED_TRACE(row.name + " / " + op.name);
      reg_->ClearFaults();
      if (row.fault) reg_->AddFault(row.fault(op));
      if (row.refuse) reg_->Refuse();
      Outcome want = op.optional && row.want == Outcome::kError ? Outcome::kFailed : row.want;
      EXPECT_STREQ(Name(op.call(reg_->Address())), Name(want));
      if (row.refuse) reg_->Accept();
    }
  }
  // The status and the template record take what decodes: a payload member of the wrong kind
  // does not fail an "OK" reply.
  reg_->ClearFaults();
  reg_->AddFault(raw("/registry/vm", R"({"status":"OK","body":{"id":5,"name":"n","versions":[null]}})"));
  auto vm = rc::GetRegistryVm(reg_->Address(), "t1");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->Name, "n");
  ASSERT_EQ(vm->Versions.size(), 1u);
  EXPECT_FALSE(vm->Versions[0]);
  EXPECT_FALSE(vm->HasTag(""));  // an absent version has no tag
  reg_->AddFault(raw("/registry/v2/vm", R"({"status":"OK","body":[{"id":5}]})"));
  EXPECT_FALSE(rc::GetRegistryVmListV2(reg_->Address()));  // the lists do fail on it
}

TEST_F(RegistryClientTest, ReadsTheRegistrysRecords) {
  ASSERT_EQ(reg_->PushSimple("t2", "Two", "v1", {{"disk.img", "0123456789"}}).first, 200);
  ASSERT_EQ(reg_->PushSimple("t2", "Two renamed", "").first, 200);
  auto vm = rc::GetRegistryVm(reg_->Address(), "t2");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->Id, "t2");
  EXPECT_EQ(vm->Name, "Two renamed");  // from the newest version's configuration
  ASSERT_EQ(vm->Versions.size(), 2u);
  ASSERT_TRUE(vm->Versions[0]);
  EXPECT_EQ(vm->Versions[0]->Number, 0);
  EXPECT_EQ(vm->Versions[0]->Tag, "v1");
  EXPECT_EQ(vm->Versions[0]->ConfigFile, "config.yaml");
  EXPECT_EQ(vm->Versions[0]->NvRamFile, "nvram");
  EXPECT_EQ(vm->Versions[0]->Images, std::vector<std::string>{"disk.img"});
  EXPECT_EQ(vm->Versions[0]->Description, "test template");
  EXPECT_GT(vm->Versions[0]->Size, 10);
  EXPECT_TRUE(vm->HasTag("v1"));
  EXPECT_TRUE(vm->HasTag(""));  // version 1 is untagged
  EXPECT_FALSE(vm->HasTag("v2"));
  EXPECT_TRUE(vm->HasVersionNumber(1));
  EXPECT_FALSE(vm->HasVersionNumber(2));

  auto list = rc::GetRegistryVmListV2(reg_->Address());
  ASSERT_TRUE(list);
  std::map<std::string, std::pair<std::string, int64_t>> byId;
  for (const auto& i : *list) byId[i.Id] = {i.Name, i.Size};
  EXPECT_EQ(byId["t2"].first, "Two renamed");
  EXPECT_GT(byId["t2"].second, 10);

  auto status = rc::GetRegistryStatus(reg_->Address());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "Running");
  EXPECT_EQ(status->Version, "test-registry");
  auto disk = rc::RegistryDiskInfo(reg_->Address());
  ASSERT_TRUE(disk && *disk);
  EXPECT_GT((*disk)->Total, 0u);
  EXPECT_LE((*disk)->Free, (*disk)->Total);
  auto version = rc::GetRegistryApiVersion(reg_->Address());
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "v2");

  auto deleted = rc::DeleteRegistryVm(reg_->Address(), "t2");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(rc::GetRegistryVm(reg_->Address(), "t2"));
  auto again = rc::DeleteRegistryVm(reg_->Address(), "t2");  // the registry answers ERROR
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// A template id travels as one escaped "id" value: it can neither end the value nor add
// parameters, and the registry reads back exactly the id.
TEST_F(RegistryClientTest, TemplateIdsAreQueryEscaped) {
  const std::vector<std::string> ids = {"a&b", "c#d", "with blanks", "x=1&id=other", "plus+sign", "percent%41",
                                        "ütf-8", "semi;colon"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_EQ(reg_->PushSimple(id, "name of " + id, "").first, 200);
    reg_->ClearRequests();
    auto vm = rc::GetRegistryVm(reg_->Address(), id);
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->Id, id);
    EXPECT_EQ(vm->Name, "name of " + id);
    auto deleted = rc::DeleteRegistryVm(reg_->Address(), id);
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(*deleted);
    auto reqs = seen("/registry/vm");
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
      auto q = platform::httpserver::ParseQuery(r.uri.substr(r.uri.find('?') + 1));
      ASSERT_EQ(q.map().size(), 1u) << r.uri;
      ASSERT_EQ(q.map().at("id").size(), 1u) << r.uri;
      EXPECT_EQ(q.Get("id"), id) << r.uri;
      EXPECT_EQ(r.uri.find('#'), std::string::npos) << r.uri;
    }
  }
}

TEST_F(RegistryClientTest, FirstAndSecondFormPayloads) {
  struct Row {
    std::string body;
    std::optional<size_t> first, second;  // number of items, or absent
  };
  std::vector<Row> rows = {
      {R"([{"t1":"One"},{},{"t3":"Three"}])", 3, 3},
      {"null", 0, std::nullopt},
      {"[]", 0, 0},
      {R"([{"t1":5}])", std::nullopt, 1},  // the first form's values are texts
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    reg_->ClearFaults();
    // A registry that speaks only the first form.
    reg_->AddFault(raw("/registry/apiVersion", R"({"status":"OK","body":{"version":"v1"},"message":""})"));
    reg_->AddFault(raw("/registry/vm", R"({"status":"OK","body":)" + row.body + "}"));
    reg_->AddFault(raw("/registry/v2/vm", R"({"status":"OK","body":)" + row.body + "}"));
    auto first = rc::GetRegistryVmList(reg_->Address());
    ASSERT_EQ(first.has_value(), row.first.has_value());
    if (first) {
      EXPECT_EQ(first->size(), *row.first);
    }
    auto second = rc::GetRegistryVmListV2(reg_->Address());
    ASSERT_EQ(second.has_value(), row.second.has_value());
    if (second) {
      EXPECT_EQ(second->size(), *row.second);
    }
  }
  reg_->ClearFaults();
  reg_->AddFault(raw("/registry/apiVersion", R"({"status":"OK","body":{"version":"v1"},"message":""})"));
  reg_->AddFault(raw("/registry/vm", R"({"status":"OK","body":[{"t1":"One"},{},{"t3":"Three"}]})"));
  auto list = rc::GetRegistryVmList(reg_->Address());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Id, "t1");
  EXPECT_EQ((*list)[0].Name, "One");
  EXPECT_EQ((*list)[0].Size, 0);
  EXPECT_EQ((*list)[1].Id, "");
  EXPECT_EQ((*list)[1].Name, "");
  EXPECT_EQ((*list)[2].Id, "t3");
  EXPECT_EQ((*list)[2].Name, "Three");
}

// The list form: the first form until a registry answers "v2"; a completed check holds for
// 300 seconds; a check that could not read its answer is repeated at the next listing.
TEST_F(RegistryClientTest, ApiVersionCheckTiming) {
  int64_t now = 1'000'000;
  rc::SetClockForTesting([&] { return now; });
  auto versionAsks = [] { return seen("/registry/apiVersion").size(); };
  auto listed = [](const std::string& path) { return seen(path).size(); };

  // A registry answering "v1": checked at t, not at t+300, again at t+301.
  reg_->AddFault(raw("/registry/apiVersion", R"({"status":"OK","body":{"version":"v1"},"message":""})"));
  ASSERT_TRUE(rc::GetRegistryVmList(reg_->Address()));
  EXPECT_EQ(versionAsks(), 1u);
  EXPECT_EQ(listed("/registry/vm"), 1u);
  now += 300;
  ASSERT_TRUE(rc::GetRegistryVmList(reg_->Address()));
  EXPECT_EQ(versionAsks(), 1u);
  now += 1;
  ASSERT_TRUE(rc::GetRegistryVmList(reg_->Address()));
  EXPECT_EQ(versionAsks(), 2u);
  EXPECT_EQ(listed("/registry/vm"), 3u);

  // A failure status counts as a completed check.
  reg_->ClearFaults();
  reg_->ClearRequests();
  reg_->AddFault(raw("/registry/apiVersion", R"({"status":"FAIL","body":null,"message":"no"})"));
  now += 301;
  ASSERT_TRUE(rc::GetRegistryVmList(reg_->Address()));
  ASSERT_TRUE(rc::GetRegistryVmList(reg_->Address()));
  EXPECT_EQ(versionAsks(), 1u);
  EXPECT_EQ(listed("/registry/vm"), 2u);

  // A registry without the route (a body that is not JSON) is asked at every listing.
  reg_->ClearFaults();
  reg_->ClearRequests();
  reg_->AddFault(raw("/registry/apiVersion", "404 page not found\n", 404));
  now += 301;
  ASSERT_TRUE(rc::GetRegistryVmList(reg_->Address()));
  ASSERT_TRUE(rc::GetRegistryVmList(reg_->Address()));
  EXPECT_EQ(versionAsks(), 2u);
  EXPECT_EQ(listed("/registry/vm"), 2u);
  // ... and so is one that cannot be reached for the check.
  reg_->ClearRequests();
  reg_->ClearFaults();
  reg_->AddFault(R"({"path":"/registry/apiVersion","drop_after":0})");
  ASSERT_TRUE(rc::GetRegistryVmList(reg_->Address()));
  ASSERT_TRUE(rc::GetRegistryVmList(reg_->Address()));
  EXPECT_EQ(versionAsks(), 2u);

  // "v2" once: the second form from then on, without asking again, whatever the address.
  reg_->ClearFaults();
  reg_->ClearRequests();
  ASSERT_TRUE(rc::GetRegistryVmList(reg_->Address()));
  EXPECT_EQ(versionAsks(), 1u);
  EXPECT_EQ(listed("/registry/v2/vm"), 1u);
  now += 100'000;
  TestRegistry other(TestRegistry::Options{.apiVersion = "v1"});
  ASSERT_TRUE(rc::GetRegistryVmList(other.Address()));
  std::string localhost = reg_->Address();
  localhost.replace(localhost.find("127.0.0.1"), 9, "localhost");
  ASSERT_TRUE(rc::GetRegistryVmList(localhost));
  EXPECT_EQ(versionAsks(), 1u);
  EXPECT_EQ(listed("/registry/v2/vm"), 2u);
  for (const auto& r : other.Requests()) EXPECT_EQ(r.uri, "/registry/v2/vm");
}

// Authorization: the first value of the caller's header, only when not empty; with several
// header sets the last non-empty one wins. Nothing else of the caller's header is copied.
TEST_F(RegistryClientTest, AuthorizationRule) {
  using H = platform::httpserver::Header;
  H a, b, empty, none, two;
  a.Set("Authorization", "Bearer aaa");
  a.Set("X-Other", "x");
  b.Set("Authorization", "Bearer bbb");
  empty.Set("Authorization", "");
  none.Set("Accept", "text/plain");
  two.Add("Authorization", "Bearer first");
  two.Add("Authorization", "Bearer second");
  struct Row {
    std::string name;
    std::function<void()> call;
    std::vector<std::string> want;
  };
  const std::string addr = reg_->Address();
  std::vector<Row> rows = {
      {"status, no header", [&] { rc::GetRegistryStatus(addr); }, {}},
      {"status, header without it", [&] { rc::GetRegistryStatus(addr, &none); }, {}},
      {"status, empty value", [&] { rc::GetRegistryStatus(addr, &empty); }, {}},
      {"status, value", [&] { rc::GetRegistryStatus(addr, &a); }, {"Bearer aaa"}},
      {"status, two values", [&] { rc::GetRegistryStatus(addr, &two); }, {"Bearer first"}},
      {"vm, a then b", [&] { rc::GetRegistryVm(addr, "t1", {&a, &b}); }, {"Bearer bbb"}},
      {"vm, a then empty", [&] { rc::GetRegistryVm(addr, "t1", {&a, &empty}); }, {"Bearer aaa"}},
      {"vm, a then null", [&] { rc::GetRegistryVm(addr, "t1", {&a, nullptr}); }, {"Bearer aaa"}},
      {"vm, none", [&] { rc::GetRegistryVm(addr, "t1"); }, {}},
      {"list v2", [&] { rc::GetRegistryVmListV2(addr, &b); }, {"Bearer bbb"}},
      {"disk", [&] { (void)rc::RegistryDiskInfo(addr, &a); }, {"Bearer aaa"}},
      {"apiVersion", [&] { (void)rc::GetRegistryApiVersion(addr, &b); }, {"Bearer bbb"}},
      {"delete", [&] { (void)rc::DeleteRegistryVm(addr, "absent", &a); }, {"Bearer aaa"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reg_->ClearRequests();
    row.call();
    auto reqs = reg_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].authorization, row.want);
  }
  // The listing's version check carries it too.
  reg_->ClearRequests();
  rc::GetRegistryVmList(addr, &a);
  auto reqs = reg_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.authorization, std::vector<std::string>{"Bearer aaa"}) << r.uri;
}

// A stopped registry fails every call at once; a hanging one fails it at the client's time
// limit; nothing is left waiting.
TEST_F(RegistryClientTest, StoppedAndHangingRegistry) {
  reg_->Refuse();
  auto start = std::chrono::steady_clock::now();
  for (const auto& op : Ops()) EXPECT_NE(op.call(reg_->Address()), Outcome::kOk) << op.name;
  EXPECT_FALSE(rc::GetRegistryVmList(reg_->Address()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeLimit);  // none waited for the limit
  reg_->Accept();

  reg_->AddFault(R"({"hang":true})");
  for (const auto& op : {Ops()[1], Ops()[3]}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(op.call(reg_->Address()), Outcome::kOk) << op.name;
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, kTimeLimit - std::chrono::milliseconds(200)) << op.name;
  }
  auto r = rc::DeleteRegistryVm(reg_->Address(), "t1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(platform::httpclient::kTimeoutError)) << r.error().text();
  reg_->ClearFaults();
  EXPECT_TRUE(rc::GetRegistryVm(reg_->Address(), "t1"));  // the template is still there
}

// A deletion the registry confirms sends one "DeleteRegistryVm" event; one it refuses sends none.
TEST_F(RegistryClientTest, DeleteSendsOneEventOnlyWhenConfirmed) {
  ASSERT_EQ(reg_->PushSimple("gone", "Gone", "").first, 200);
  ASSERT_EQ(reg_->PushSimple("kept", "Kept", "").first, 200);
  auto withId = [](const std::string& id) {
    std::vector<nlohmann::json> out;
    for (const auto& e : events_->Events()) {
      auto j = nlohmann::json::parse(e.body);
      if (j.value("template_id", "") == id) out.push_back(j);
    }
    return out;
  };
  reg_->AddFault(raw("/registry/vm", R"({"status":"FAIL","body":null,"message":"refused"})"));
  auto refused = rc::DeleteRegistryVm(reg_->Address(), "kept");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  reg_->ClearFaults();
  auto deleted = rc::DeleteRegistryVm(reg_->Address(), "gone");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (withId("gone").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a stray second event
  auto sent = withId("gone");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["name"], "DeleteRegistryVm");
  EXPECT_EQ(sent[0]["type"], "apiAction");
  EXPECT_TRUE(sent[0].contains("time"));
  EXPECT_TRUE(sent[0].contains("machineName"));
  EXPECT_EQ(sent[0].size(), 5u);
  EXPECT_TRUE(withId("kept").empty());
  EXPECT_TRUE(rc::GetRegistryVm(reg_->Address(), "kept"));
}

TEST_F(RegistryClientTest, LogLines) {
  struct Row {
    std::string name, fault;
    std::function<void(const std::string&)> call;
    std::vector<std::string> want;
  };
  const std::string body = R"({"status":"FAIL","body":{"k":"v"},"message":"it failed"})";
  std::vector<Row> rows = {
      {"vm FAIL", raw("/registry/vm", body), [](auto& a) { rc::GetRegistryVm(a, "t 1"); },
       {"GetRegistryVm t 1 got response FAIL"}},
      {"status FAIL", raw("/registry/status", body), [](auto& a) { rc::GetRegistryStatus(a); },
       {"GetRegistryStatus: got response FAIL"}},
      {"delete FAIL", raw("/registry/vm", body), [](auto& a) { (void)rc::DeleteRegistryVm(a, "t1"); },
       {"DeleteRegistryVm: got response FAIL", "it failed map[k:v]"}},
      {"disk FAIL", raw("/registry/disk", body), [](auto& a) { (void)rc::RegistryDiskInfo(a); },
       {"RegistryDiskInfo: got response FAIL", "it failed &{0 0}"}},
      {"list v2 not JSON", raw("/registry/v2/vm", "oops"), [](auto& a) { rc::GetRegistryVmListV2(a); },
       {"GetRegistryVmListV2: Failed to decode registry response oops"}},
      {"apiVersion without version", raw("/registry/apiVersion", R"({"status":"OK","body":{"v":"2"}})"),
       [](auto& a) {
         auto r = rc::GetRegistryApiVersion(a);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().text(),
                   "GetRegistryApiVersion: response body does not contain 'version' key. Body: map[v:2]");
       },
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reg_->ClearFaults();
    reg_->AddFault(row.fault);
    testsupport::LogCapture cap;
    row.call(reg_->Address());
    auto lines = testsupport::Lines(cap.Take());
    for (const auto& w : row.want) EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w;
  }
  // A transport failure of the template lookup names the id and the error.
  reg_->ClearFaults();
  reg_->Refuse();
  testsupport::LogCapture cap;
  rc::GetRegistryVm(reg_->Address(), "t1");
  rc::GetRegistryStatus(reg_->Address());  // writes nothing for a transport error
  auto lines = testsupport::Lines(cap.Take());
  reg_->Accept();
  ASSERT_EQ(lines.size(), 1u) << cap.Take();
  EXPECT_EQ(lines[0].rfind("GetRegistryVm t1 returned with error ", 0), 0u) << lines[0];
}

TEST_F(RegistryClientTest, MalformedAddressFailsWithoutSending) {
  testsupport::LogCapture cap;
  EXPECT_FALSE(rc::GetRegistryVm("http://[::1", "t1"));
  auto d = rc::DeleteRegistryVm("not an address", "t1");
  EXPECT_FALSE(d);
  auto lines = testsupport::Lines(cap.Take());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("DeleteRegistryVm not an address/registry/vm?id=t1 returned with error ", 0), 0u)
      << lines[1];
}

}  // namespace
