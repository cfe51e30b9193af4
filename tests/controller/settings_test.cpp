// Runtime settings and the controller's creation against a real etcd.
#include <gtest/gtest.h>

#include "controller_fixture.hpp"
#include "http_clients/http_clients.hpp"
#include "support/event_receiver.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace controllertest;
using testsupport::LogCapture;
using testsupport::Lines;

// Checks which registry addresses and event log URL a controller uses after creation, and what a
// change at run time leaves in the store. The fixture tests write records under "config/" through
// dao_ where needed, create a controller with Make, then compare its answers with the store, the
// log or the process-wide config instance. A log capture has to start before creation, because the
// import logs during it. HasLine compares whole lines, so "12 Keys changed" cannot pass for "2
// Keys changed". The last test runs its own etcd because it stops it.
bool HasLine(const std::string& log, const std::string& line) {
  for (const auto& l : Lines(log))
    if (l == line) return true;
  return false;
}

class SettingsTest : public ControllerTest {};

TEST_F(SettingsTest, PersistedSettingsOverrideTheOptionsAtCreation) {
  // Set stores a value in the form the import can decode, unlike the raw Put used for the broken
  // record further down. Both records must exist before Make, since the import runs during
  // creation.
  ASSERT_TRUE(dao_->Set("config/LocalRegistryAddress", std::string("http://persisted-local:8085")));
  ASSERT_TRUE(dao_->Set("config/RemoteRegistryAddress", std::string("http://persisted-remote:8089")));
  controller::Config cfg;
  cfg.LocalRegistryAddress = "http://option-local";
  cfg.RemoteRegistryAddress = "http://option-remote";
  LogCapture cap;
  auto c = Make(cfg);
  std::string log = cap.Take();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->LocalRegAddr(), "http://persisted-local:8085");
  EXPECT_EQ(c->RemoteRegAddr(), "http://persisted-remote:8089");
  // Both stored addresses replace an option here, which makes the count 2; with nothing stored,
  // the next test expects 0.
  EXPECT_TRUE(HasLine(log, "2 Keys changed after config import")) << log;
  EXPECT_TRUE(HasLine(log, "Imported Config From DB: config/LocalRegistryAddress : http://persisted-local:8085")) << log;
}

TEST_F(SettingsTest, WithoutPersistedSettingsTheOptionsHold) {
  controller::Config cfg;
  cfg.LocalRegistryAddress = "http://option-local";
  cfg.RemoteRegistryAddress = "http://option-remote";
  LogCapture cap;
  auto c = Make(cfg);
  std::string log = cap.Take();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->LocalRegAddr(), "http://option-local");
  EXPECT_EQ(c->RemoteRegAddr(), "http://option-remote");
  EXPECT_TRUE(HasLine(log, "0 Keys changed after config import")) << log;
  auto listed = c->GetConfig();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(SettingsTest, PersistChangesTheRunningValueAndSurvivesARestart) {
  controller::Config cfg;
  cfg.LocalRegistryAddress = "http://option-local";
  cfg.RemoteRegistryAddress = "http://option-remote";
  auto c = Make(cfg);
  ASSERT_TRUE(c);
  // PersistConfigParam takes the bare name and stores the record under "config/", hence the
  // prefixed key in the direct read below. It must also update the running value, as the same
  // controller is asked next.
  ASSERT_TRUE(c->PersistConfigParam("LocalRegistryAddress", "http://changed-local"));
  ASSERT_TRUE(c->PersistConfigParam("EventLogUrl", "http://events/log/event"));
  ASSERT_TRUE(c->PersistConfigParam("SomethingElse", "kept"));  // read by nobody, still kept
  EXPECT_EQ(c->LocalRegAddr(), "http://changed-local");
  EXPECT_EQ(c->EventLogUrl(), "http://events/log/event");
  std::string stored;
  ASSERT_EQ(dao_->Get("config/LocalRegistryAddress", stored), true);
  EXPECT_EQ(stored, "http://changed-local");
  auto listed = c->GetConfig();
  ASSERT_TRUE(listed);
  // The maps must match exactly: names come back without the "config/" prefix, and
  // RemoteRegistryAddress is absent because it was given only as an option.
  EXPECT_EQ(*listed, (std::map<std::string, std::string>{{"EventLogUrl", "http://events/log/event"},
                                                          {"LocalRegistryAddress", "http://changed-local"},
                                                          {"SomethingElse", "kept"}}));

  // A restart with other options: the persisted values win, the unpersisted option stays.
  cfg.LocalRegistryAddress = "http://other-local";
  cfg.RemoteRegistryAddress = "http://other-remote";
  // The restart happens inside one process, so the event log URL set earlier would still be in the
  // config instance. Blanking it makes the later check prove that the import brought the value
  // back from the store.
  config::GetConfigInstance().Set(controller::kEventLogUrlKey, std::string());
  auto again = Make(cfg);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->LocalRegAddr(), "http://changed-local");
  EXPECT_EQ(again->RemoteRegAddr(), "http://other-remote");
  EXPECT_EQ(again->EventLogUrl(), "http://events/log/event");
  EXPECT_EQ(config::GetConfigInstance().GetString("config/SomethingElse"), "kept");
}

TEST_F(SettingsTest, AnUndecodableRecordIsSkippedAtImportAndListedEmpty) {
  // Put stores the bytes as they are, without the encoding Set applies, so the import meets a
  // value it cannot decode.
  ASSERT_TRUE(dao_->Put("config/Broken", "not a record"));
  ASSERT_TRUE(dao_->Set("config/RemoteRegistryAddress", std::string("http://persisted-remote")));
  LogCapture cap;
  auto c = Make();
  std::string log = cap.Take();
  ASSERT_TRUE(c);
  EXPECT_TRUE(HasLine(log, "Failed decoding \"not a record\" while importing persistend configuration. skipping"))
      << log;
  // Only the good record counts, which also shows that the broken one did not end the import.
  EXPECT_TRUE(HasLine(log, "1 Keys changed after config import")) << log;
  EXPECT_EQ(config::GetConfigInstance().GetString("config/Broken"), "");
  auto listed = c->GetConfig();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::map<std::string, std::string>{{"Broken", ""},
                                                          {"RemoteRegistryAddress", "http://persisted-remote"}}));
}

TEST_F(SettingsTest, AnEmptyLocalAddressAnswersTheRemoteOne) {
  controller::Config cfg;
  cfg.LocalRegistryAddress = "http://option-local";
  cfg.RemoteRegistryAddress = "http://option-remote";
  auto c = Make(cfg);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->PersistConfigParam("LocalRegistryAddress", ""));
  // The fallback takes effect on a running controller: the local address was option-local until
  // the empty value was persisted.
  EXPECT_EQ(c->LocalRegAddr(), "http://option-remote");
}

TEST_F(SettingsTest, SetEventLogUrlStaysInMemory) {
  auto c = Make();
  ASSERT_TRUE(c);
  c->SetEventLogUrl("http://127.0.0.1:1/log/event");
  EXPECT_EQ(c->EventLogUrl(), "http://127.0.0.1:1/log/event");
  std::map<std::string, std::string> raw;
  ASSERT_TRUE(dao_->GetManyByPrefix("config/", raw, 0));
  EXPECT_TRUE(raw.empty());
  auto listed = c->GetConfig();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// The outgoing clients put an API-key token only on requests to the registry addresses of the
// runtime settings, so the token follows a changed address. The hand/shake client stands in
// for the API-key package's: it hands out a fixed token.
TEST_F(SettingsTest, ApiKeyTokensFollowTheRegistryAddress) {
  struct FixedToken : http_clients::APIKeysClient {
    platform::Result<std::string> GetAuthToken(bool, const std::string&) override { return std::string("tok"); }
  };
  http_clients::SetAPIKeyClientFactory([](const std::string&, const std::string&,
                                          std::shared_ptr<http_clients::BaseHttpClient>) {
    return platform::Result<std::shared_ptr<http_clients::APIKeysClient>>(std::make_shared<FixedToken>());
  });
  testsupport::EventReceiver registry;  // any HTTP server that records the header will do
  ASSERT_FALSE(registry.url().empty());
  controller::Config cfg;
  // Neither starting address matches the receiver's URL, so the first request must go out without
  // a token.
  cfg.LocalRegistryAddress = "http://127.0.0.1:1";
  cfg.RemoteRegistryAddress = "http://127.0.0.1:2";
  auto c = Make(cfg);
  ASSERT_TRUE(c);
  auto plain = std::make_shared<http_clients::PlainHttpClient>(platform::httpclient::TransportOptions{},
                                                               Seconds(10));
  auto client = http_clients::NewApiKeyHttpClient("key-id", "key", plain);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Post(registry.url() + "/before", "application/json", "{}"));
  // The client was built before this change and is used again after it, so it must look at the
  // current address for each request.
  ASSERT_TRUE(c->PersistConfigParam("LocalRegistryAddress", registry.url()));
  ASSERT_TRUE((*client)->Post(registry.url() + "/after", "application/json", "{}"));
  auto got = registry.Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].authorization, "");
  EXPECT_EQ(got[1].authorization, "Bearer tok");
  http_clients::SetAPIKeyClientFactory(nullptr);
}

TEST(SettingsStore, CreationFailsWhenTheStoreIsDown) {
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  ASSERT_TRUE(etcd) << err;
  // Connecting must succeed while the server is up; stopping it afterwards places the failure in
  // the controller's creation.
  auto dao = db::ConnectEtcdClient({etcd->endpoint()}, Seconds(1), db::etcd::Config{}, false);
  ASSERT_TRUE(dao);
  etcd->Stop();
  LogCapture cap;
  auto c = controller::NewController(nullptr, *dao, controller::Config{});
  std::string log = cap.Take();
  EXPECT_FALSE(c);
  EXPECT_TRUE(HasLine(log, "Exiting import persisted config")) << log;
  // A failed import must end before its summary, so not even a count of 0 is logged.
  EXPECT_EQ(log.find("Keys changed after config import"), std::string::npos) << log;
}

}  // namespace
