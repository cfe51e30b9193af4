// The path guard over a table of paths.
#include <gtest/gtest.h>

#include "registry/utils/utils.hpp"

namespace {

TEST(ContainsDotDot, Table) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"..", true},
      {"../", true},
      {"/..", true},
      {"a/../b", true},
      {"a\\..\\b", true},
      {"..\\x", true},
      {"x/..", true},
      {"x//..//y", true},
      {"a/b/c/..", true},
      {"\\..", true},
      {"a..b", false},
      {"...", false},
      {"a/..b", false},
      {"..a/b", false},
      {"a/b..", false},
      {"a/.../b", false},
      {".", false},
      {"./a", false},
      {"a/./b", false},
      // Percent-encoded dots are plain text here: the router decodes paths before they reach
      // the guard, and a name spelled "%2e%2e" does not climb on a file system.
      {"%2e%2e", false},
      {"a/%2E%2E/b", false},
      {"%2e./b", false},
      // Dots inside names never count.
      {"images_dir/disk..img", false},
      {"vm_dir/t/0/..config.yaml", false},
  };
  for (const auto& c : cases) EXPECT_EQ(registry::utils::ContainsDotDot(c.path), c.want) << c.path;
}

}  // namespace
