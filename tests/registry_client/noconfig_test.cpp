// Before the HTTP client settings exist there is no registry client: calls fail at once, and a
// later call, once the settings are stored, makes the client and succeeds.
#include <gtest/gtest.h>

#include "http_clients/http_clients.hpp"
#include "registry_client/registry_client.hpp"
#include "support/test_registry.hpp"

namespace {

TEST(RegistryClientWithoutSettings, FailsThenAsksAgain) {
  testsupport::TestRegistry reg;
  ASSERT_EQ(reg.PushSimple("t1", "One", "").first, 200);
  reg.ClearRequests();
  EXPECT_FALSE(registry_client::GetRegistryVm(reg.Address(), "t1"));
  auto d = registry_client::DeleteRegistryVm(reg.Address(), "t1");
  EXPECT_FALSE(d);
  EXPECT_TRUE(reg.Requests().empty());

  http_clients::SetClientConfiguration(http_clients::KovaHTTPClientConfig{});
  auto vm = registry_client::GetRegistryVm(reg.Address(), "t1");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->Name, "One");
}

}  // namespace
