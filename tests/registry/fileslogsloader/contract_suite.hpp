// The contract of the log-and-file store, as one suite run against every store kind. A store
// kind takes part by giving a StoreKind: how to build a store under a fresh base directory,
// and the few ways in which kinds differ. The disk store instantiates it in
// contract_disk_test.cpp; another kind adds one file doing the same.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "centralLogging/formatable.hpp"
#include "registry/fileslogsloader/contract/logs_and_files.hpp"

namespace contract {

namespace fl = registry::fileslogsloader;

struct StoreKind {
  std::string name;
  // Builds a store whose file area is "files" and whose log directory is "files/logs".
  std::function<std::shared_ptr<fl::LogsAndFilesBackend>(const std::string& base,
                                                         const centralLogging::LogWriterOptions& options)>
      make;
  // Makes written log lines visible to readers (the 5-second commit, done now).
  std::function<void(fl::LogsAndFilesBackend&)> commit;
  // The differences between kinds:
  bool hasCurrentLink = true;          // the service directory holds S.log, naming the current file
  bool streamFollowsRotation = true;   // a live stream moves on to the new file after a rotation
  bool realFreeSpace = true;           // free space is the file system's (else the largest 64-bit count)
  std::chrono::milliseconds commitDelay{0};  // extra wait until a committed line reaches a stream
};

class StoreContract : public testing::TestWithParam<StoreKind> {};

}  // namespace contract
