// The log file cleaner on a directory of real files and links, at a fixed time.
#include "cent_common/clean_logs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"
#include "support/child_process.hpp"

namespace {

// 2026-03-20T12:00:00Z
const platform::Time kNow = platform::Time::Unix(1774008000);

std::string Stamp(int daysAgo) {
  platform::Time t = kNow.Add(platform::Duration(-int64_t(daysAgo) * 24 * platform::Duration::Hour));
  std::string f = t.Format();  // 2026-03-12T12:00:00Z
  return f.substr(0, 4) + f.substr(5, 2) + f.substr(8, 2) + "-120000";
}

std::set<std::string> List(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(CleanLogs, DeletesByAgeKeepsLinkedFilesAndSkipsUnreadableNames) {
  sevlog::SetToStderr(true);
  testproc::TempDir d;
  const std::string p = "kova-controller.host.user.log.";
  struct Row {
    std::string name;
    bool kept;
  };
  std::vector<Row> rows = {
      {"kova-controller-old.tar", true},                       // sorts first, not a log name: skipped
      {p + "INFO." + Stamp(8) + ".100", false},
      {p + "INFO." + Stamp(6) + ".101", true},
      {p + "INFO." + Stamp(30) + ".102", true},                // the INFO link points to it
      {p + "WARNING." + Stamp(10) + ".103", true},
      {p + "WARNING." + Stamp(15) + ".104", false},
      {p + "ERROR." + Stamp(20) + ".105", true},
      {p + "ERROR." + Stamp(22) + ".106", false},
      {p + "FATAL." + Stamp(22) + ".107", false},
      {p + "INFO." + Stamp(9) + ".108.gz", false},             // judged without the .gz
      {p + "NOTICE." + Stamp(40) + ".109", true},              // weird level: skipped
      {p + "INFO.2026x101-000000.110", true},                  // invalid date: skipped
      {"kova-controller.gz", true},                            // too few parts
      {"other-program.INFO." + Stamp(40) + ".1", true},        // not matched by the name
  };
  for (const auto& r : rows) testproc::WriteFile(d / r.name, "x\n");
  ASSERT_EQ(symlink((p + "INFO." + Stamp(30) + ".102").c_str(), (d / "kova-controller.INFO").c_str()), 0);
  sevlog::Flush();  // the log writes standard error from a thread of its own: nothing earlier is captured
  testing::internal::CaptureStderr();
  cent_common::CleanLogs(d.path, "kova-controller", kNow);
  sevlog::Flush();
  std::string log = testing::internal::GetCapturedStderr();
  auto left = List(d.path);
  for (const auto& r : rows) EXPECT_EQ(left.count(r.name) == 1, r.kept) << r.name;
  EXPECT_EQ(left.count("kova-controller.INFO"), 1u) << "links are never deleted";
  const std::vector<std::string> want = {
      "clean " + d.path + "/kova-controller*...",
      "unexpected filename: \"" + d.path + "/kova-controller-old.tar\"",
      "don't touch: " + d.path + "/" + p + "INFO." + Stamp(30) + ".102",
      "delete " + d.path + "/" + p + "INFO." + Stamp(8) + ".100",
      "weird log level: \"NOTICE\"",
      "invalid date: parsing time \"2026x101\" as \"20060102\": cannot parse \"x101\" as \"01\"",
      "unexpected filename: \"" + d.path + "/kova-controller.gz\"",
  };
  for (const auto& w : want) EXPECT_NE(log.find("] " + w + "\n"), std::string::npos) << w << "\n" << log;
}

TEST(CleanLogs, EmptyDirectoryWritesOnlyTheFirstLine) {
  sevlog::SetToStderr(true);
  testproc::TempDir d;
  sevlog::Flush();  // the log writes standard error from a thread of its own: nothing earlier is captured
  testing::internal::CaptureStderr();
  cent_common::CleanLogs(d.path, "kova-controller", kNow);
  sevlog::Flush();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("] clean " + d.path + "/kova-controller*...\n"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
