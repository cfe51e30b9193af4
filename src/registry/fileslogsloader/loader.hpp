// Builds the log-and-file store by kind: "disk" or "azure".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "registry/fileslogsloader/contract/logs_and_files.hpp"

namespace registry::fileslogsloader {

// The Data Lake client settings that the loader fills for kind "azure".
struct AzureStoreSettings {
  std::string Account;
  std::string Key;
  std::string AuthType;
  std::string FileSystem;  // = the files directory name
  std::string Container;   // = the files directory name
  std::string LogDir;      // = the log directory name
};
using AzureBackendFactory = std::function<platform::Result<std::shared_ptr<LogsAndFilesBackend>>(
    const AzureStoreSettings& settings, const centralLogging::LogWriterOptions& options)>;
// The Data Lake store installs its constructor here.
void SetAzureBackendFactory(AzureBackendFactory factory);

platform::Result<std::shared_ptr<LogsAndFilesBackend>> LoadLogServerBackend(const LogServerBackendType& kind,
                                                                            const std::string& basePath,
                                                                            const std::string& logDirName,
                                                                            const std::string& filesDirName,
                                                                            const centralLogging::LogWriterOptions& options);

}  // namespace registry::fileslogsloader
