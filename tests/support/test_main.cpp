// The main of every test program. The tests run with TMPDIR set to a directory of their own
// that is removed when they end, so that what they and the programs they start write to the
// temporary directory (logs, stores, keys, browser profiles) does not stay behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kova-test-XXXXXX";
  std::string dir;
  if (char* d = ::mkdtemp(tmpl.data())) {
    dir = d;
    ::setenv("TMPDIR", d, 1);
  }
  int rc = RUN_ALL_TESTS();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return rc;
}
