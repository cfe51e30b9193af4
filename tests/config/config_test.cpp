// The settings store: absent keys, text forms, replacement, copies and one instance per process.
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

// Checks the settings store in two ways: on a Manager local to the test for text forms,
// replacement and copying, and on the shared GetConfigInstance from many threads. ClientConf plays
// the part of a caller's own type, stored by Set and read back with any_cast. The shared instance
// outlives a test, so keys written there stay set.
struct ClientConf {
  int Timeout = 0;
  std::string Name;
};

TEST(Settings, GetAndGetStringOfEveryKind) {
  config::Manager m;
  EXPECT_FALSE(m.Get("config/never").has_value());
  // GetString gives an empty text for an absent key and for a stored empty string; only Get tells
  // them apart, as the config/empty row shows.
  EXPECT_EQ(m.GetString("config/never"), "");
  struct Row {
    std::string key;
    std::function<void()> set;
    std::string text;
  };
  // Each lambda calls Set with its own argument type, which a plain value field could not keep.
  // The LL avoids int overflow: 90 * 10^9 ns is 1m30s.
  std::vector<Row> rows = {
      {"config/LocalRegistryAddress", [&] { m.Set("config/LocalRegistryAddress", "http://r:8080"); }, "http://r:8080"},
      {"config/empty", [&] { m.Set("config/empty", std::string()); }, ""},
      {"config/n", [&] { m.Set("config/n", 42); }, "42"},
      {"config/neg", [&] { m.Set("config/neg", int64_t(-7)); }, "-7"},
      {"config/b", [&] { m.Set("config/b", true); }, "true"},
      {"config/f", [&] { m.Set("config/f", 0.5); }, "0.5"},
      {"config/big", [&] { m.Set("config/big", 1e21); }, "1e+21"},
      {"config/d", [&] { m.Set("config/d", platform::Duration(90LL * 1000000000)); }, "1m30s"},
  };
  for (const auto& r : rows) {
    r.set();
    EXPECT_TRUE(m.Get(r.key).has_value()) << r.key;
    EXPECT_EQ(m.GetString(r.key), r.text) << r.key;
  }
}

TEST(Settings, SetReplacesAndStoresACopy) {
  config::Manager m;
  m.Set("config/EventLogUrl", "a");
  m.Set("config/EventLogUrl", "b");
  EXPECT_EQ(m.GetString("config/EventLogUrl"), "b");
  ClientConf c{5, "x"};
  m.Set("http_clients/default_client_conf", c);
  // Changed after Set, so a store that kept a reference would return 9 instead of 5.
  c.Timeout = 9;
  auto got = std::any_cast<ClientConf>(m.Get("http_clients/default_client_conf"));
  EXPECT_EQ(got.Timeout, 5);
  EXPECT_EQ(got.Name, "x");
}

TEST(Settings, OneInstanceAcrossThreadsAndConcurrentUse) {
  std::vector<std::thread> ts;
  // Sized beforehand so that each thread writes its own slot without a lock.
  std::vector<config::Manager*> seen(16);
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([i, &seen] {
      seen[size_t(i)] = &config::GetConfigInstance();
      for (int k = 0; k < 200; ++k) {
        config::GetConfigInstance().Set("config/k" + std::to_string(i), k);
        (void)config::GetConfigInstance().GetString("config/k" + std::to_string((i + 1) % 16));
      }
    });
  }
  for (auto& t : ts) t.join();
  std::set<config::Manager*> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 1u);
  // Each key has a single writer whose last k is 199, so the result does not depend on thread
  // order.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(config::GetConfigInstance().GetString("config/k" + std::to_string(i)), "199");
}

}  // namespace
