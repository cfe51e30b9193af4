// The main of every test program. The tests run with TMPDIR set to a directory of their own
// that is removed when they end, so that what they and the programs they start write to the
// temporary directory (logs, stores, keys, browser profiles) does not stay behind.
//
// A program built from several test sources (kova_test under KOVA_TEST_UNITY) runs as one
// ctest test per source: --kova_source=PATH (a path below tests/, given once or more) runs only
// the tests defined in those sources, within any --gtest_filter given too.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Whether `name` matches one of the ':'-separated patterns (gtest's * and ?).
bool MatchesAny(const std::string& name, std::string_view patterns) {
  while (true) {
    auto end = patterns.find(':');
    std::string p(patterns.substr(0, end));
    if (!p.empty() && ::fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
    if (end == std::string_view::npos) return false;
    patterns.remove_prefix(end + 1);
  }
}

// Whether gtest's filter (positive patterns, then '-' and negative ones) selects `name`.
bool FilterSelects(const std::string& filter, const std::string& name) {
  std::string_view f(filter);
  auto dash = f.find('-');
  std::string_view pos = f.substr(0, dash);
  std::string_view neg = dash == std::string_view::npos ? std::string_view() : f.substr(dash + 1);
  if (!pos.empty() && !MatchesAny(name, pos)) return false;
  return neg.empty() || !MatchesAny(name, neg);
}

// Narrows the filter to the tests defined in `sources`. False when none is.
bool SelectSources(const std::vector<std::string>& sources) {
  std::string filter = ::testing::GTEST_FLAG(filter);
  std::string names;
  auto* unit = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const auto* test = suite->GetTestInfo(j);
      std::string_view file = test->file();
      bool mine = false;
      for (const auto& s : sources) mine = mine || file == s || file.ends_with("/" + s);
      std::string name = std::string(suite->name()) + "." + test->name();
      if (mine && FilterSelects(filter, name)) names += (names.empty() ? "" : ":") + name;
    }
  }
  if (names.empty()) return false;
  ::testing::GTEST_FLAG(filter) = names;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.starts_with("--kova_source=")) sources.emplace_back(a.substr(std::string_view("--kova_source=").size()));
  }
  if (!sources.empty() && !SelectSources(sources)) {
    std::fprintf(stderr, "no test of this program is defined in %s (or selected by the filter)\n", sources[0].c_str());
    return 1;
  }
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
