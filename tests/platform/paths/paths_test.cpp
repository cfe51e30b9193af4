// Path rules: cleaning against Go's own path.Clean (the gofmt peer), the below-a-root form,
// and the dot-dot guard over a table of paths.
#include "platform/paths/paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "peers/go_peer.hpp"

using nlohmann::json;
namespace paths = platform::paths;

namespace {

const std::vector<std::string> kPaths = {
    "", ".", "..", "/", "//", "/..", "/../..", "../..", "../a", "a/..", "a/../..", "a/b/../../..", "abc",
    "abc/", "/abc/", "a//b", "a/./b", "./a", "a/.", "/a/b/c/../../d", "a/b/../c/./d/", "/../a/b", "..a/b",
    "a/..b", "...", "a\\..\\b", "//a//b//", "/a/../../b", "./", "./..", "a/b/c/.././../d/../e"};

TEST(Paths, CleanMatchesGo) {
  std::string in;
  for (const auto& p : kPaths) in += json{{"op", "pathclean"}, {"s", peers::Hex(p)}}.dump() + "\n";
  auto ans = peers::ParseAnswers(peers::RunGoPeer("gofmt", in));
  ASSERT_EQ(ans.size(), kPaths.size());
  for (size_t k = 0; k < kPaths.size(); ++k) {
    ASSERT_TRUE(ans[k].ok) << kPaths[k];
    EXPECT_EQ(paths::Clean(kPaths[k]), ans[k].text) << "\"" << kPaths[k] << "\"";
  }
}

TEST(Paths, CleanBeneathNeverLeavesTheRoot) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},           {"/", ""},         {".", ""},           {"..", ""},      {"../../etc/passwd", "etc/passwd"},
      {"a/../..", ""},    {"a/b", "a/b"},    {"/a//b/", "a/b"},   {"a/./b/..", "a"}, {"./a/../../b", "b"},
      {"...", "..."},     {"..a", "..a"},
  };
  for (const auto& c : cases) {
    std::string got = paths::CleanBeneath(c.name);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_FALSE(paths::ContainsDotDot(got)) << c.name;
  }
  // Whatever the name, joining the result to a root as text stays below it.
  for (const auto& p : kPaths) {
    std::string joined = paths::Clean("/root/" + paths::CleanBeneath(p));
    EXPECT_TRUE(joined == "/root" || joined.starts_with("/root/")) << p << " -> " << joined;
  }
}

TEST(Paths, ContainsDotDotTable) {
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
  for (const auto& c : cases) EXPECT_EQ(paths::ContainsDotDot(c.path), c.want) << c.path;
}

}  // namespace
