// The controller's option table, the store-client settings derived from it and the default
// registry address, checked in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "controllermain/front.hpp"
#include "controllermain/options.hpp"
#include "controllermain/startup.hpp"
#include "support/child_process.hpp"

namespace controllermain {
namespace {

// The tests feed values into the controller's options and check what is computed from them, using
// a real flag set and real certificate files but no running controller. Values travel in one
// direction: RegisterOptions binds the table to process-wide variables, Parse or Store fills them,
// DeriveSettings turns them into endpoint lists and TLS and etcd configs, and
// BuildStoreClientSettings reads those results. Because the variables are shared by the whole
// process, the steps must run in that order after each change. The last two tests stand apart and
// cover the registry address and the dashboard path list.
TEST(Options, TableNamesDefaultsHelpAndSecrets) {
  flag::FlagSet set("test", flag::ContinueOnError);
  RegisterOptions(set);
  int n = 0;
  set.VisitAll([&](const flag::Flag&) { ++n; });
  // Counts the whole table, so adding or removing an option means changing this number too.
  EXPECT_EQ(n, 84);
  struct Row {
    std::string name, def;
    bool secret;
  };
  // A sample of the table. Defaults are compared as text, so a duration option reads back in its
  // full form ("1h0m0s"), while "30m" for auto-compaction-retention must stay exactly as written.
  const Row rows[] = {
      {"version", "false", false},
      {"listen_addr", ":80", false},
      {"etcd-endpoints", "127.0.0.1:2379", false},
      {"clean-queues-interval", "1h0m0s", false},
      {"num-workers", "2", false},
      {"scheduler-interval", "30m0s", false},
      {"etcd-request-timeout", "20s", false},
      {"root-token", "", true},
      {"client-keypass", "", true},
      {"api-key-string", "", true},
      {"etcd-password", "", true},
      {"oidc-groups-claim", "groups", false},
      {"registry-listen-address", ":8089", false},
      {"name", "kova-etcd", false},
      {"data-dir", "/tmp/etcd-data", false},
      {"listen-peer-urls", "http://127.0.0.1:2380", false},
      {"initial-advertise-peer-urls", "http://127.0.0.1:2380", false},
      {"initial-cluster", "kova-etcd=http://127.0.0.1:2380", false},
      {"auto-compaction-retention", "30m", false},
      {"mac-addr-range-max-retries", "100", false},
      {"vramThreshold", "0", false},
  };
  for (const auto& r : rows) {
    const flag::Flag* f = set.Lookup(r.name);
    // Stops the test here on an unknown name, since the next lines dereference the flag.
    ASSERT_NE(f, nullptr) << r.name;
    EXPECT_EQ(f->DefValue, r.def) << r.name;
    EXPECT_EQ(set.IsSecret(r.name), r.secret) << r.name;
  }
  // The four rows marked secret above must be the only ones: another option flagged secret would
  // raise the sum to 5.
  int secrets = 0;
  set.VisitAll([&](const flag::Flag& f) { secrets += f.Secret; });
  EXPECT_EQ(secrets, 4);
  EXPECT_EQ(set.Lookup("min-tls-version")->Usage,
            "The min tls version to use with HTTPS/TLS. Supported Options: tls_1.0, tls_1.1, tls_1.2, tls_1.3");
  EXPECT_EQ(set.Lookup("listen_addr")->Usage,
            "The address and/or port the controller will listen on (format: \"[address]:port\")");
  EXPECT_TRUE(set.Lookup("cipher-suites")->Usage.starts_with(
      "A list of cipher suites to use for HTTPS/TLS. Supported Options: tls_"));
  EXPECT_EQ(set.Lookup("queue-etcd-endpoints")->Usage,
            "A comma seperated list of ETCD endpoints to use for queue data (only available in standalone mode)");
}

TEST(Options, DerivedSettings) {
  flag::FlagSet set("test", flag::ContinueOnError);
  RegisterOptions(set);
  // The peer URL ":2380" is deliberately one that does not parse, and the queue endpoints and
  // advertised peer URLs are left out to show what their defaults give.
  ASSERT_TRUE(set.Parse({"-etcd-endpoints=a:1,b:2", "-listen-client-urls=http://127.0.0.1:1", "-listen-peer-urls=:2380",
                         "-enable-auth", "-ca-cert=/ca.pem", "-queue-server-cert=/q.pem", "-min-tls-version=tls_1.2",
                         "-etcd-ca-cert=/etcd-ca.pem"}));
  DeriveSettings();
  EXPECT_EQ(etcdEndpoints, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_TRUE(queueEtcdEndpoints.empty());
  ASSERT_EQ(etcdServerConfig.LCUrls.list.size(), 1u);
  EXPECT_EQ(etcdServerConfig.LCUrls.list[0].Host, "127.0.0.1:1");
  EXPECT_TRUE(etcdServerConfig.LPUrls.list.empty()) << "a URL text that does not parse leaves its list empty";
  // Not passed to Parse, so the table's default comes through as a parsed URL.
  EXPECT_EQ(etcdServerConfig.APUrls.String(), "http://127.0.0.1:2380");
  EXPECT_TRUE(serverTLSConfig.AuthenticateClients);
  EXPECT_EQ(serverTLSConfig.CAFilePath, "/ca.pem");
  // The queue server has its own certificate but takes the shared minimum TLS version. Client
  // authentication stays off there even though -enable-auth switched it on for the main server.
  EXPECT_EQ(queueTLSConfig.CertPath, "/q.pem");
  EXPECT_EQ(queueTLSConfig.MinTLSVersion, "tls_1.2");
  EXPECT_FALSE(queueTLSConfig.AuthenticateClients);
  EXPECT_EQ(clientTLSCerts.CACert, "/ca.pem");
  // The CA for etcd goes into RootCert, whereas the controller's own -ca-cert goes into CACert, so
  // the two fields must not be swapped.
  EXPECT_EQ(etcdTLSCerts.RootCert, "/etcd-ca.pem");
  EXPECT_TRUE(etcdTLSCerts.CACert.empty());
  // Empty text must give an empty list, not a list holding one empty string. The second derivation
  // must also replace the earlier a:1 and b:2 rather than add to them.
  ASSERT_TRUE(set.Parse({"-etcd-endpoints="}));
  DeriveSettings();
  EXPECT_TRUE(etcdEndpoints.empty());
}

// Which of the four store clients gets TLS and login, and which endpoints.
TEST(StoreClientSettings, TLSAndLoginPerClientAndMode) {
  testproc::TempDir d;
  // One self-signed certificate serves as both CA and client certificate; -nodes leaves the key
  // unencrypted, so no passphrase is needed to load it.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=etcd -keyout '" + d / "k.pem" +
                    "' -out '" + d / "c.pem" + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  flag::FlagSet set("test", flag::ContinueOnError);
  RegisterOptions(set);
  struct Row {
    bool standalone, tls, login;
    std::vector<std::string> queueEndpoints;
  };
  // The last row is standalone without queue endpoints of its own, which exercises the fallback to
  // the main ones.
  const Row rows[] = {
      {false, false, false, {}},
      {false, true, true, {}},
      {true, true, true, {"q:1"}},
      {true, false, true, {}},
  };
  for (const auto& r : rows) {
    standAloneMode.Store(r.standalone);
    useEtcdTLS.Store(r.tls);
    useEtcdLogin.Store(r.login);
    etcdUserName.Store("kova");
    etcdPassword.Store("pw");
    // The file paths and credentials are stored for every row, so only the switches can decide
    // whether a client uses them.
    etcdCaFile.Store(d / "c.pem");
    etcdClientCert.Store(d / "c.pem");
    etcdClientCertKey.Store(d / "k.pem");
    etcdRequestTimeout.Store(platform::Duration(7 * platform::Duration::Second));
    DeriveSettings();
    // Set after DeriveSettings, which would otherwise overwrite both lists from the option text.
    etcdEndpoints = {"e:1"};
    queueEtcdEndpoints = r.queueEndpoints;
    auto s = BuildStoreClientSettings();
    ASSERT_TRUE(s) << s.error().text();
    const std::string tag = std::to_string(r.standalone) + std::to_string(r.tls) + std::to_string(r.login);
    // These three clients follow the TLS and login switches in both modes; the dao is checked
    // separately because standalone mode changes its answer.
    for (const auto* c : {&s->queueManager, &s->scheduler, &s->macPool}) {
      EXPECT_EQ(c->Client.tls.has_value(), r.tls) << tag;
      if (r.tls) {
        EXPECT_NE(c->Client.tls->ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
        EXPECT_NE(c->Client.tls->key_pem.find("PRIVATE KEY"), std::string::npos);
      }
      EXPECT_EQ(c->Client.username, r.login ? "kova" : "") << tag;
      EXPECT_EQ(c->Client.password, r.login ? "pw" : "") << tag;
      EXPECT_EQ(c->RequestTimeout.ns, 7 * platform::Duration::Second);
    }
    // With {"q:1"} the queue manager alone moves to q:1; with an empty list it uses e:1 like the
    // others.
    EXPECT_EQ(s->queueManager.Client.endpoints, r.queueEndpoints.empty() ? etcdEndpoints : r.queueEndpoints);
    EXPECT_EQ(s->scheduler.Client.endpoints, etcdEndpoints);
    EXPECT_EQ(s->macPool.Client.endpoints, etcdEndpoints);
    EXPECT_EQ(s->dao.Client.endpoints, etcdEndpoints);
    // In standalone mode the dao gets neither TLS nor a user name. For the row {true, true, true}
    // the scheduler has both while the dao has none.
    EXPECT_EQ(s->dao.Client.tls.has_value(), r.tls && !r.standalone) << tag;
    EXPECT_EQ(s->dao.Client.username, r.login && !r.standalone ? "kova" : "") << tag;
    // Follows the login switch alone, so it is true in standalone mode even where the dao's user
    // name is empty.
    EXPECT_EQ(s->daoLogin, r.login);
  }
  // TLS settings that cannot be built are an error, whatever the mode.
  for (bool standalone : {false, true}) {
    standAloneMode.Store(standalone);
    useEtcdTLS.Store(true);
    // Only the key path is broken, so the error has to name that file.
    etcdClientCertKey.Store(d / "missing.pem");
    DeriveSettings();
    auto s = BuildStoreClientSettings();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find("missing.pem"), std::string::npos) << s.error().text();
  }
}

TEST(Registry, DefaultRemoteAddressUsesTheListenPort) {
  struct Row {
    bool https;
    std::string ip, listen, want;
  };
  const Row rows[] = {
      {false, "10.1.2.3", ":8089", "http://10.1.2.3:8089"},
      {false, "10.1.2.3", "0.0.0.0:8089", "http://10.1.2.3:8089"},
      {true, "10.1.2.3", "[::]:9000", "https://10.1.2.3:9000"},
      {false, "fd00::5", ":8089", "http://[fd00::5]:8089"},
  };
  for (const auto& r : rows) EXPECT_EQ(DefaultRemoteRegistryAddress(r.https, r.ip, r.listen), r.want) << r.listen;
}

TEST(Front, WalkRoutesListsEveryDashboardFileOnce) {
  walkRoutes();
  walkRoutes();  // a second walk starts afresh
  const auto& paths = PushPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/index.html"), paths.end());
  // The set drops repeats, so equal sizes prove that no path is listed twice, which would fail if
  // the second walk had appended to the first.
  std::set<std::string> unique(paths.begin(), paths.end());
  EXPECT_EQ(unique.size(), paths.size());
  for (const auto& p : paths) {
    EXPECT_TRUE(p.starts_with("/") && p != "/") << p;
  }
}

}  // namespace
}  // namespace controllermain
