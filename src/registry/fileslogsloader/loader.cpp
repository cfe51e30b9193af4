/*
 * Picks the log-and-file store by its kind string. The disk store is built directly from the
 * arguments, while the azure store comes from a constructor that has to be installed before the
 * load. The azure settings are read from the environment and checked first, so a missing variable
 * is reported even when no constructor is installed.
 */
#include "registry/fileslogsloader/loader.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/gofmt/gofmt.hpp"
#include "registry/backend/disklogserver/backend.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::fileslogsloader {

namespace {
// Guards the slot behind Factory(), which hands out a bare reference.
std::mutex factoryMu;
// The function-local static is built at first use, so an installer that runs during static
// initialization finds it ready.
AzureBackendFactory& Factory() {
  static AzureBackendFactory f;
  return f;
}
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

void SetAzureBackendFactory(AzureBackendFactory factory) {
  std::lock_guard lk(factoryMu);
  Factory() = std::move(factory);
}

platform::Result<std::shared_ptr<LogsAndFilesBackend>> LoadLogServerBackend(const LogServerBackendType& kind,
                                                                            const std::string& basePath,
                                                                            const std::string& logDirName,
                                                                            const std::string& filesDirName,
                                                                            const centralLogging::LogWriterOptions& options) {
  if (kind == "disk") {
    std::shared_ptr<LogsAndFilesBackend> b =
        registry::backend::disklogserver::NewBackend(basePath, logDirName, filesDirName, options);
    return b;
  }
  if (kind == "azure") {
    AzureStoreSettings s;
    s.AuthType = Env("AZURE_AUTH_TYPE");
    s.Account = Env("AZURE_ACCOUNT");
    s.Key = Env("AZURE_KEY");
    // Account and key together override AZURE_AUTH_TYPE. Otherwise type and account are both
    // required, and the error lists each one that is absent.
    if (!s.Account.empty() && !s.Key.empty()) {
      s.AuthType = "sharedKey";
    } else {
      std::vector<std::string> missing;
      if (s.AuthType.empty()) missing.push_back(platform::Sprintf("No %s env var found", "AZURE_AUTH_TYPE"));
      if (s.Account.empty()) missing.push_back(platform::Sprintf("No %s env var found", "AZURE_ACCOUNT"));
      if (!missing.empty()) {
        std::string text;
        for (size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
        return platform::fail(text);
      }
    }
    sevlog::Infoln("Starting azure log server, account", s.Account);
    s.FileSystem = filesDirName;
    s.Container = filesDirName;
    s.LogDir = logDirName;
    // Copied under the lock but called after it is released, so a slow constructor does not block
    // an installer.
    AzureBackendFactory f;
    {
      std::lock_guard lk(factoryMu);
      f = Factory();
    }
    if (!f) return platform::fail("the azure log-and-file store is not available in this build");
    return f(s, options);
  }
  return platform::fail(platform::Sprintf("No such backend %s", kind));
}

}  // namespace registry::fileslogsloader
