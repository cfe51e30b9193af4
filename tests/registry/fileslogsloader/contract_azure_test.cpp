// The store contract on the Data Lake store, built by the loader's kind "azure" against the
// fake service (each store in a file system of its own).
#include <atomic>
#include <cstdlib>

#include "contract_suite.hpp"
#include "registry/backend/azurelogserver/backend.hpp"
#include "registry/fileslogsloader/loader.hpp"
#include "support/adl_fake.hpp"

namespace {

namespace fl = registry::fileslogsloader;
using registry::backend::azurelogserver::Backend;

// The fake is built on first use and lives until the process ends, so every store made below talks
// to the same instance.
testsupport::AdlFake& Fake() {
  static testsupport::AdlFake fake;
  return fake;
}

contract::StoreKind Azure() {
  contract::StoreKind k;
  k.name = "azure";
  k.make = [](const std::string&, const centralLogging::LogWriterOptions& o) -> std::shared_ptr<fl::LogsAndFilesBackend> {
    // Since all stores share one fake, the counter gives each call its own file system, files1,
    // files2 and so on. The base directory passed in is ignored.
    static std::atomic<int> n{0};
    registry::plugins::azure::azureadl2::SetDefaultServiceSettings(Fake().Settings());
    registry::backend::azurelogserver::Install();
    setenv("AZURE_ACCOUNT", testsupport::AdlFake::kAccount, 1);
    setenv("AZURE_KEY", testsupport::AdlFake::kKey, 1);
    auto b = fl::LoadLogServerBackend("azure", "", "logs", "files" + std::to_string(++n), o);
    EXPECT_TRUE(b) << b.error().text();
    return b ? *b : nullptr;
  };
  // The downcast is unchecked and holds only while the loader's kind "azure" builds this Backend
  // type.
  k.commit = [](fl::LogsAndFilesBackend& b) { static_cast<Backend&>(b).Flush(); };
  k.hasCurrentLink = false;
  k.streamFollowsRotation = false;
  k.realFreeSpace = false;
  // The stream test adds these two seconds to its ten-second limit when it waits for a line
  // written after the stream was opened.
  k.commitDelay = std::chrono::seconds(2);
  return k;
}

}  // namespace

using contract::StoreContract;
INSTANTIATE_TEST_SUITE_P(Azure, StoreContract, testing::Values(Azure()),
                         [](const auto& info) { return info.param.name; });
