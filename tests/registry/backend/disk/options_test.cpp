// The registry's storage options on the controller's command line and in its option dump:
// registered by the program entry before the first parse.
#include <gtest/gtest.h>

#include "support/proc.hpp"

namespace {

const std::string kBin = std::string(KOVA_BINARY_DIR) + "/src/controllermain/kova-controller";

TEST(StorageOptions, CommandLineAndDefaults) {
  auto r = testsupport::Run("cd \"$(mktemp -d)\" && " + kBin +
                            " -logtostderr -base-path=/srv/registry -vm-dir-path templates -dumpflags; rc=$?; rm -rf \"$PWD\"; exit $rc");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  for (auto line : {"base-path = /srv/registry  # select the base path for registry's data",
                    "vm-dir-path = templates  # select the path to put vm directory (relative to base)",
                    "image-dir-path = images_dir  # select the path to put images directory (relative to base)",
                    "state-file-dir-path = state_file_dir  # select the path to put the state files directory "
                    "(relative to base)"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("Unknown arguments"), std::string::npos) << r.out;
}

}  // namespace
