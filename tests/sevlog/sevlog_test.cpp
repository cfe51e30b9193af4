// The levelled log: option texts in-process, and files, links, headers, gating and exits
// through a small program (probe.cpp) that logs as its arguments say.
#include "sevlog/sevlog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "support/child_process.hpp"
#include "platform/flag/flag.hpp"

namespace {

// The last part of this path, sevlog_probe, is also how the log files' links start, so Link builds
// its names on it.
const std::string kProbe = std::string(KOVA_BINARY_DIR) + "/tests/sevlog/sevlog_probe";

// The option lives in the process, not in the test, so the rows build on each other: a rejected
// text must leave the list set by an earlier row. "a=0" is accepted but leaves nothing, as level 0
// drops the entry, and "a=1,,b=2" skips the empty element. The last row clears the list for the
// tests that follow.
TEST(SevlogOptions, VModuleTexts) {
  struct Row {
    std::string text;
    std::string err;   // empty: accepted
    std::string now;   // String afterwards
  };
  std::vector<Row> rows = {
      {"a=1,b*=2", "", "a=1,b*=2"},
      {"a=0", "", ""},
      {"a=1,,b=2", "", "a=1,b=2"},
      {"a=-1", "negative value for vmodule level", "a=1,b=2"},
      {"a", "syntax error: expect comma-separated list of filename=N", "a=1,b=2"},
      {"=3", "syntax error: expect comma-separated list of filename=N", "a=1,b=2"},
      {"a=x", "syntax error: expect comma-separated list of filename=N", "a=1,b=2"},
      {"a=1=2", "syntax error: expect comma-separated list of filename=N", "a=1,b=2"},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    // A Status that converts to true means success; it is turned into an empty text here so that
    // one comparison serves accepted and rejected rows alike.
    auto st = sevlog::SetVModule(r.text);
    EXPECT_EQ(st ? std::string() : st.error().text(), r.err) << r.text;
    EXPECT_EQ(sevlog::VModuleString(), r.now) << r.text;
  }
}

// Rows share process state and must stay in this order. A bad trace location keeps "main.cpp:12",
// except the empty text, which is reported as an error and still resets the location to ":0".
// Threshold names are taken in either case and read back as numbers, "warning" as 1 and "Error" as
// 2, while "9" is taken as it stands. The closing rows put threshold and verbosity back to 0.
TEST(SevlogOptions, TraceLocationThresholdAndVerbosityTexts) {
  struct Row {
    // Setter and getter are held as functions so that one table can drive three different options.
    std::function<platform::Status()> set;
    std::string err;
    std::function<std::string()> now;
    std::string want;
  };
  std::vector<Row> rows = {
      {[] { return sevlog::SetTraceLocation("main.cpp:12"); }, "", sevlog::TraceLocationString, "main.cpp:12"},
      {[] { return sevlog::SetTraceLocation("main:12"); }, "syntax error: expect file.cpp:234", sevlog::TraceLocationString, "main.cpp:12"},
      {[] { return sevlog::SetTraceLocation("main.cpp"); }, "syntax error: expect file.cpp:234", sevlog::TraceLocationString, "main.cpp:12"},
      {[] { return sevlog::SetTraceLocation("main.cpp:0"); }, "negative or zero value for level", sevlog::TraceLocationString, "main.cpp:12"},
      {[] { return sevlog::SetTraceLocation(""); }, "syntax error: expect file.cpp:234", sevlog::TraceLocationString, ":0"},
      {[] { return sevlog::SetSeverityThreshold("warning"); }, "", sevlog::SeverityThresholdString, "1"},
      {[] { return sevlog::SetSeverityThreshold("Error"); }, "", sevlog::SeverityThresholdString, "2"},
      {[] { return sevlog::SetSeverityThreshold("9"); }, "", sevlog::SeverityThresholdString, "9"},
      {[] { return sevlog::SetSeverityThreshold("loud"); }, "strconv.ParseInt: parsing \"loud\": invalid syntax", sevlog::SeverityThresholdString, "9"},
      {[] { return sevlog::SetSeverityThreshold("0"); }, "", sevlog::SeverityThresholdString, "0"},
      {[] { return sevlog::SetVerbosity("3"); }, "", sevlog::VerbosityString, "3"},
      {[] { return sevlog::SetVerbosity("x"); }, "strconv.ParseInt: parsing \"x\": invalid syntax", sevlog::VerbosityString, "3"},
      {[] { return sevlog::SetVerbosity("0"); }, "", sevlog::VerbosityString, "0"},
  };
  // The row number is the failure message, since a stored function has no text to print.
  for (size_t i = 0; i < rows.size(); ++i) {
    auto st = rows[i].set();
    EXPECT_EQ(st ? std::string() : st.error().text(), rows[i].err) << i;
    EXPECT_EQ(rows[i].now(), rows[i].want) << i;
  }
}

// Checks names and defaults first, then drives V through parsed flags. V looks at the file that
// calls it, so this test file's own name decides what a vmodule pattern does here.
TEST(SevlogOptions, InitFlagsRegistersTheNineOptions) {
  platform::flag::FlagSet fs("t", platform::flag::ContinueOnError);
  sevlog::InitFlags(&fs);
  std::vector<std::string> names;
  // Joining name and default lets one vector comparison cover the set of options, their defaults
  // and the visiting order, which is expected to be alphabetical.
  fs.VisitAll([&](const platform::flag::Flag& f) { names.push_back(f.Name + "=" + f.DefValue); });
  EXPECT_EQ(names, (std::vector<std::string>{"alsologtostderr=true", "log_backtrace_at=:0", "log_dir=", "log_file=",
                                              "logtostderr=false", "skip_headers=false", "stderrthreshold=0", "v=0",
                                              "vmodule="}));
  std::ostringstream out;
  // The flag set's own messages go to a string and stay out of the test's output.
  fs.SetOutput(&out);
  // Both spellings are used: a value joined by "=" and a value as the next argument, where "x=1"
  // belongs wholly to vmodule. The pattern x does not match this file, so the limit of 2 comes
  // from v alone.
  ASSERT_TRUE(fs.Parse({"-v=2", "-vmodule", "x=1"}).has_value());
  EXPECT_TRUE(sevlog::V(2));
  EXPECT_FALSE(sevlog::V(3));
  // With v back at 0, V(4) can be true just through the pattern, whose star covers the rest of
  // "sevlog_test"; V(5) is above the level given there.
  ASSERT_TRUE(fs.Parse({"-v=0", "-vmodule=sevlog_te*=4"}).has_value());
  EXPECT_TRUE(sevlog::V(4)) << "this file matches the pattern";
  EXPECT_FALSE(sevlog::V(5));
  // Dropping the pattern must take effect at once, and it leaves the process without detail lines
  // for later tests.
  ASSERT_TRUE(fs.Parse({"-vmodule="}).has_value());
  EXPECT_FALSE(sevlog::V(1));
}

// One run of the probe in a fresh directory.
struct ProbeRun {
  // Declared before child, so it is destroyed after it.
  testproc::TempDir dir;
  testproc::Child child;
  // Stays -1 until Run returns, a value no test expects.
  int status = -1;
  // Runs the probe to its end inside the constructor, so a test can read status, output and files
  // right away. Relative settings such as log_dir=logs are meant for the fresh directory, which is
  // why logs is created before the start.
  ProbeRun(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::filesystem::create_directories(dir / "logs");
    // A TMPDIR given by the caller wins; the test with no usable directory depends on that.
    // Otherwise the fallback place is inside the fresh directory, where Files("tmp") can look.
    if (!env.count("TMPDIR")) env["TMPDIR"] = dir / "tmp";
    std::filesystem::create_directories(dir / "tmp");
    status = testproc::Run(child, kProbe, args, dir.path, env);
  }
  // Directory iteration has no fixed order, so the names are sorted; the rotation test then takes
  // the last one as the newest. The subdirectory must exist, or the iterator throws.
  std::vector<std::string> Files(const std::string& sub) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir / sub)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives the link's target as stored, a bare file name that callers join to "logs/" themselves. A
  // missing link gives an empty string, not an exception.
  std::string Link(const std::string& sub, const std::string& sev) const {
    std::error_code ec;
    auto t = std::filesystem::read_symlink(dir / (sub + "/sevlog_probe." + sev), ec);
    return ec ? "" : t.string();
  }
};

// Matches a header such as "I0102 03:04:05.000006    1234 probe.cpp:12] ", where the thread id is
// padded to seven places. The severity class must stay the first six characters: a test cuts them
// off with substr(6) to demand one letter.
const std::string kLine = "[IWEF]\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} [ \\d]{7} probe\\.cpp:\\d+\\] ";

// Each of the four arguments makes one line by a different call. "ln" puts spaces between its
// values, and "nl" already ends in a newline, which must not be doubled.
TEST(SevlogFiles, DefaultsWriteStderrAndInfoFileWithHeaderAndLink) {
  ProbeRun r({"log_dir=logs", "info", "infof", "ln", "nl"});
  ASSERT_EQ(r.status, 0) << r.child.Stderr();
  auto files = r.Files("logs");
  ASSERT_EQ(files.size(), 2u);  // the INFO file and its link
  std::string link = r.Link("logs", "INFO");
  // The buffer starts as 64 zero bytes; going through c_str drops the unused ones, and the cut at
  // the first dot leaves the short name, so "web1.lan" becomes "web1".
  std::string host(64, '\0');
  gethostname(host.data(), host.size());
  host = host.c_str();
  host = host.substr(0, host.find('.'));
  EXPECT_TRUE(std::regex_match(link, std::regex("sevlog_probe\\." + host + "\\.root\\.log\\.INFO\\.\\d{8}-\\d{6}\\.\\d+")))
      << link;
  std::string body = testproc::ReadFile(r.dir / ("logs/" + link));
  // The pattern must match the whole body, so a stray, missing or repeated line fails as surely as
  // a wrong header.
  std::regex want("Log file created at: \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
                  "Running on machine: " + host + "\n"
                  "Binary: Built with gcc [^ ]+ for linux/amd64\n"
                  "Log line format: \\[IWEF\\]mmdd hh:mm:ss\\.uuuuuu threadid file:line\\] msg\n" +
                  kLine + "info line 1\n" + kLine + "formatted 7 \"x\"\n" + kLine + "a 1 b\n" + kLine +
                  "ends with newline\n");
  EXPECT_TRUE(std::regex_match(body, want)) << body;
  // The same lines reached standard error.
  EXPECT_TRUE(std::regex_match(r.child.Stderr(), std::regex(kLine + "info line 1\n" + kLine + "formatted 7 \"x\"\n" +
                                                            kLine + "a 1 b\n" + kLine + "ends with newline\n")))
      << r.child.Stderr();
}

// The error comes first on purpose: that one line has to open its own file and those of the two
// lower severities. Later lines then go to the file of their severity and the ones below it.
TEST(SevlogFiles, ErrorFirstCreatesThreeFilesWithOneTimeAndCascades) {
  ProbeRun r({"log_dir=logs", "error", "warning", "info"});
  ASSERT_EQ(r.status, 0);
  auto files = r.Files("logs");
  ASSERT_EQ(files.size(), 6u) << "ERROR, WARNING, INFO files and links; no FATAL";
  std::string e = r.Link("logs", "ERROR"), w = r.Link("logs", "WARNING"), i = r.Link("logs", "INFO");
  auto stamp = [](const std::string& n) { return n.substr(n.size() - n.substr(0, n.rfind('.')).size() + 0); };
  // Drops the last dotted part and returns the one before it: from
  // "p.h.root.log.ERROR.<day>-<time>.77" it cuts ".77" and gives "<day>-<time>".
  auto timePart = [](const std::string& n) {
    std::string s = n.substr(0, n.rfind('.'));
    return s.substr(s.rfind('.') + 1);
  };
  (void)stamp;
  // Equal stamps show that the files were named from one reading of the clock; separate readings
  // could fall on two sides of a second.
  EXPECT_EQ(timePart(e), timePart(w));
  EXPECT_EQ(timePart(e), timePart(i));
  // Counts occurrences, restarting one character after each hit, so that a line written twice to
  // one file shows up as 2.
  auto count = [&](const std::string& f, const std::string& what) {
    std::string b = testproc::ReadFile(r.dir / ("logs/" + f));
    size_t n = 0;
    for (size_t p = b.find(what); p != std::string::npos; p = b.find(what, p + 1)) n++;
    return n;
  };
  EXPECT_EQ(count(e, "error line"), 1u);
  EXPECT_EQ(count(w, "error line"), 1u);
  EXPECT_EQ(count(i, "error line"), 1u);
  EXPECT_EQ(count(e, "warning line"), 0u);
  EXPECT_EQ(count(w, "warning line"), 1u);
  EXPECT_EQ(count(i, "warning line"), 1u);
  EXPECT_EQ(count(w, "info line"), 0u);
  EXPECT_EQ(count(i, "info line"), 1u);
}

// With logtostderr the threshold filters standard error itself, so info and warning vanish
// altogether.
TEST(SevlogFiles, ToStderrWithThresholdWritesNoFile) {
  ProbeRun r({"log_dir=logs", "logtostderr=true", "stderrthreshold=ERROR", "info", "warning", "error"});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.Files("logs").empty());
  // The fallback directory is checked too, since a file could have been made there instead.
  EXPECT_TRUE(r.Files("tmp").empty());
  EXPECT_TRUE(std::regex_match(r.child.Stderr(), std::regex("E" + kLine.substr(6) + "error line\n"))) << r.child.Stderr();
}

// An empty message still makes a line: without a header it is a bare newline.
TEST(SevlogFiles, SkipHeadersAndEmptyMessage) {
  ProbeRun r({"log_dir=logs", "skip_headers=true", "empty", "ln"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.child.Stderr(), "\na 1 b\n");
}

// The "nested" argument formats a Chatty, whose String logs a line of its own. That inner line is
// finished first and so comes out first; the half-built outer line must neither lose text nor take
// any from it.
TEST(SevlogFiles, ALineComposedWhileComposingAnotherKeepsBothIntact) {
  ProbeRun r({"logtostderr=true", "skip_headers=true", "nested"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.child.Stderr(), "inner line\nouter chatty line\n");
}

// Each v<N> argument logs twice, once behind an if on V and once through V(n).Info, so both ways
// of gating must agree. Note that "v=1" is a setting while "v1" is a logging call.
TEST(SevlogFiles, VerbosityAndVModuleGateDetailLines) {
  struct Row {
    std::vector<std::string> args;
    std::string want;
  };
  // In the fourth row "?" stands for the o and "[a-z]" for the e of "probe", which lets level 3
  // through and holds back level 4. A pattern for another file changes nothing here.
  std::vector<Row> rows = {
      {{"v1", "v2"}, ""},
      {{"v=1", "v1", "v2"}, "detail level 1\nverbose info 1\n"},
      {{"vmodule=probe=2", "v1", "v2", "v3"}, "detail level 1\nverbose info 1\ndetail level 2\nverbose info 2\n"},
      {{"vmodule=pr?b[a-z]=3,x=9", "v3", "v4"}, "detail level 3\nverbose info 3\n"},
      {{"vmodule=other=5", "v1"}, ""},
  };
  for (auto& row : rows) {
    std::vector<std::string> args = {"logtostderr=true", "skip_headers=true"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ProbeRun r(args);
    EXPECT_EQ(r.child.Stderr(), row.want) << row.args[0];
  }
}

// A line takes about 59 bytes, so 120 of them make some 7,000 bytes. Files kept under 2,000 bytes
// then number at least four, and asking for three leaves room.
TEST(SevlogFiles, RotationAtMaxSizeStartsANewFileWithHeaders) {
  ProbeRun r({"log_dir=logs", "alsologtostderr=false", "maxsize=2000", "burst:120"});
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> infos;
  // The link is called sevlog_probe.INFO and lacks the ".log.INFO." part, so it is left out and
  // its target is not counted twice.
  for (const auto& f : r.Files("logs"))
    if (f.find(".log.INFO.") != std::string::npos) infos.push_back(f);
  ASSERT_GE(infos.size(), 3u);
  size_t lines = 0;
  for (const auto& f : infos) {
    std::string b = testproc::ReadFile(r.dir / ("logs/" + f));
    EXPECT_EQ(b.rfind("Log file created at: ", 0), 0u) << f;
    EXPECT_LT(b.size(), 2000u) << f;
    for (size_t p = b.find("burst line"); p != std::string::npos; p = b.find("burst line", p + 1)) lines++;
  }
  // Rotations within one second get distinct names: no line is lost to an overwritten file.
  EXPECT_EQ(lines, 120u);
  // The link must have moved along with the rotations. This also needs names made within the same
  // second to sort in the order of their creation.
  EXPECT_EQ(r.Link("logs", "INFO"), infos.back());
}

TEST(SevlogFiles, LinesLoggedWhileASyncWaitsAreNotHeldUpAndAllReachTheFile) {
  // The probe's sync waits until the probe has logged 5,000 lines (about 400 KB, more than a
  // buffer) from another thread; a log that syncs under the lock its writers take never gets
  // there (the probe's watchdog then opens the sync after 20 seconds and says so).
  ProbeRun r({"log_dir=logs", "alsologtostderr=false", "stallsync:5000"});
  ASSERT_EQ(r.status, 0) << r.child.Stderr();
  EXPECT_EQ(r.child.Stdout(), "logged 5000 lines while the sync waited\n");
  std::string info = testproc::ReadFile(r.dir / ("logs/" + r.Link("logs", "INFO")));
  // The search starts after the line that was logged before the sync was held, then moves forward
  // from each hit, so a line out of order is not found.
  size_t pos = info.find("] first line\n");
  ASSERT_NE(pos, std::string::npos);
  for (int k = 0; k < 5000; ++k) {
    size_t p = info.find("] line " + std::to_string(k) + " while the sync waits\n", pos);
    ASSERT_NE(p, std::string::npos) << "line " << k << " missing or out of order";
    pos = p;
  }
  // The forward search steps over repeated lines, so a separate count is needed to rule out
  // duplicates.
  size_t lines = 0;
  for (size_t p = info.find("while the sync waits"); p != std::string::npos; p = info.find("while the sync waits", p + 1))
    lines++;
  EXPECT_EQ(lines, 5000u);
}

// Order is checked per thread and within a file; completeness is checked over all files together
// at the end.
TEST(SevlogFiles, ManyThreadsAcrossRotationsKeepEveryLineOnceAndInOrder) {
  // 8 threads x 6,000 lines (about 3 MB) into files rotated at 400 KB: full buffers and
  // rotated files' closes are written by whichever thread gets to it, in the order decided.
  ProbeRun r({"log_dir=logs", "alsologtostderr=false", "maxsize=400000", "threads:8:6000"});
  ASSERT_EQ(r.status, 0) << r.child.Stderr();
  std::vector<std::vector<int>> seen(8);
  size_t files = 0;
  for (const auto& f : r.Files("logs")) {
    if (f.find(".log.INFO.") == std::string::npos) continue;
    files++;
    std::string b = testproc::ReadFile(r.dir / ("logs/" + f));
    EXPECT_EQ(b.rfind("Log file created at: ", 0), 0u) << f;
    EXPECT_LT(b.size(), 400000u) << f;
    std::vector<int> last(8, -1);
    std::istringstream in(b);
    std::string line;
    std::regex re(kLine + "thread (\\d) line (\\d+)");
    std::smatch m;
    while (std::getline(in, line)) {
      // Passes over the header lines at the top of the file. What is left must match in full, so
      // two lines run together or a torn one fails.
      if (line.find("] thread ") == std::string::npos) continue;
      ASSERT_TRUE(std::regex_match(line, m, re)) << f << ": " << line;
      int t = std::stoi(m[1]), k = std::stoi(m[2]);
      EXPECT_GT(k, last[t]) << "thread " << t << " out of order in " << f;
      last[t] = k;
      seen[t].push_back(k);
    }
  }
  // About 3 MB in files of at most 400 KB needs eight of them; the bound is set lower to allow for
  // shorter headers.
  EXPECT_GE(files, 6u);
  for (int t = 0; t < 8; ++t) {
    // After sorting, a size of 6,000 and value k at place k together prove that each number occurs
    // exactly once.
    std::sort(seen[t].begin(), seen[t].end());
    ASSERT_EQ(seen[t].size(), 6000u) << "thread " << t;
    for (int k = 0; k < 6000; ++k) ASSERT_EQ(seen[t][k], k) << "thread " << t;
  }
}

TEST(SevlogFiles, StderrLinesFromManyThreadsStayWholeAndInOrder) {
  // Standard error is a pipe; one line in seven is longer than a pipe takes in one piece. A
  // thread's lines may be written by another thread (the one writing at the time), but never
  // out of the order they were logged in.
  ProbeRun r({"logtostderr=true", "skip_headers=true", "pipestderr:6:300"});
  ASSERT_EQ(r.status, 0);
  std::istringstream in(r.child.Stderr());
  std::string line;
  std::set<std::pair<int, int>> got;
  int last[6] = {-1, -1, -1, -1, -1, -1};
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // A line that breaks off before its second number leaves k at -1, which the range check below
    // catches.
    int t = -1, k = -1;
    size_t len = 0;
    std::string text;
    fields >> t >> k >> len >> text;
    // The message shows 80 characters at most, as a bad line may be thousands long.
    ASSERT_TRUE(t >= 0 && t < 6 && k >= 0 && k < 300) << line.substr(0, 80);
    EXPECT_EQ(text, std::string(len, char('a' + t))) << "line " << t << "/" << k << " cut or mixed";
    // The set refuses a pair it already holds, so a repeated line is caught here and a lost one by
    // the final count of 6 x 300.
    EXPECT_TRUE(got.emplace(t, k).second) << "line " << t << "/" << k << " twice";
    EXPECT_GT(k, last[t]) << "thread " << t << ": line " << k << " after line " << last[t];
    last[t] = k;
  }
  EXPECT_EQ(got.size(), 1800u);
}

TEST(SevlogStderr, EveryLineReachesStandardErrorOnceAndInOrderWhateverTheWayOut) {
  // Standard error is written by the log's writer thread: lines still waiting for it when the
  // process ends (by Flush, by returning from main, by exit, by a FATAL line) are written
  // first. The bursts are several times the writer's bound on waiting bytes, and each write
  // to standard error is slowed down, so that the writer lags behind when the process ends.
  struct Case {
    // Added after the common settings. In the "exit" case an "info" follows that must never run:
    // its line would be reported as unexpected.
    std::vector<std::string> args;
    int status, lines;
    bool fatal;
  } cases[] = {
      {{"burst:100000"}, 0, 100000, false},
      {{"burst:100000", "noflush"}, 0, 100000, false},
      {{"burst:30000", "exit", "info"}, 0, 30000, false},
      {{"log_dir=logs", "burst:30000", "fatal"}, 255, 30000, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"logtostderr=true", "skip_headers=true", "slowstderr"};
    // The FATAL case leaves logtostderr out so that log files are written as well; lines still
    // reach standard error because alsologtostderr is on by default.
    if (c.fatal) args = {"skip_headers=true", "slowstderr"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProbeRun r(args);
    std::string what = c.args.back();
    ASSERT_EQ(r.status, c.status) << what;
    std::istringstream in(r.child.Stderr());
    std::string line;
    // The number the next burst line must carry. Comparing against it finds a gap, a repeat or a
    // swap at the first wrong line.
    int next = 0;
    bool fatalSeen = false;
    while (std::getline(in, line)) {
      if (line.rfind("burst line ", 0) == 0) {
        ASSERT_EQ(line, "burst line " + std::to_string(next)) << what << ": lost, repeated or out of order";
        ASSERT_FALSE(fatalSeen) << what << ": a line after the FATAL line";
        ++next;
      } else if (line == "fatal line 42") {
        fatalSeen = true;
      } else if (!c.fatal) {
        ADD_FAILURE() << what << ": unexpected line " << line;
      }
    }
    EXPECT_EQ(next, c.lines) << what;
    EXPECT_EQ(fatalSeen, c.fatal) << what;
  }
}

TEST(SevlogStderr, AForkedChildWritesItsLinesWithoutTheWriterThread) {
  // The child of a fork has no writer thread: its lines (and its Flush) must not wait for one.
  ProbeRun r({"logtostderr=true", "skip_headers=true", "info", "fork", "warning"});
  ASSERT_EQ(r.status, 0) << r.child.Stderr();
  EXPECT_EQ(r.child.Stderr(), "info line 1\nchild line\nwarning line\n");
}

TEST(SevlogFiles, UnwritableLogDirFallsBackAndNoDirectoryExitsTwo) {
  // /etc/hostname is a regular file, so a path below it fails with "not a directory" even for
  // root, whom plain permissions would not stop. The log then goes to TMPDIR, where a file and its
  // link appear.
  ProbeRun fallback({"log_dir=/etc/hostname/sub", "info"});
  ASSERT_EQ(fallback.status, 0);
  EXPECT_EQ(fallback.Files("tmp").size(), 2u);

  // With TMPDIR unusable too, the info line still reaches standard error before the process ends
  // with status 2, and the error call is never reached.
  ProbeRun none({"log_dir=/etc/hostname/sub", "info", "error"}, {{"TMPDIR", "/etc/hostname"}});
  EXPECT_EQ(none.status, 2);
  std::string err = none.child.Stderr();
  EXPECT_NE(err.find("info line 1\n"), std::string::npos);
  EXPECT_NE(err.find("log: exiting because of error: log: cannot create log: open /etc/hostname/sevlog_probe."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(": not a directory\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("error line"), std::string::npos) << "the process ended at the first line";

  // A log_file that cannot be opened ends the process even though TMPDIR is usable: there is no
  // fallback for a file named outright.
  ProbeRun file({"log_file=/etc/hostname/x.log", "info"});
  EXPECT_EQ(file.status, 2);
  EXPECT_NE(file.child.Stderr().find("log: exiting because of error: log: unable to create log: open /etc/hostname/x.log: not a directory"),
            std::string::npos)
      << file.child.Stderr();
}

// One named file takes the lines of all severities, without links or a file per severity, so an
// error must not be written once for each level it cascades to.
TEST(SevlogFiles, LogFileTakesEveryLineOnceAndNeverFollowsALink) {
  ProbeRun r({"log_file=logs/one.log", "info", "error"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.Files("logs"), std::vector<std::string>{"one.log"});
  std::string b = testproc::ReadFile(r.dir / "logs/one.log");
  EXPECT_NE(b.find("info line 1\n"), std::string::npos);
  // First and last occurrence at the same place means that the line is not there twice.
  EXPECT_EQ(b.find("error line"), b.rfind("error line"));

  // A planted link at the log_file path is not followed: the target stays untouched.
  testproc::TempDir d;
  testproc::WriteFile(d / "victim", "precious\n");
  std::filesystem::create_directories(d / "logs");
  ASSERT_EQ(symlink((d / "victim").c_str(), (d / "logs/one.log").c_str()), 0);
  testproc::Child c;
  // Opening the planted link has to fail and end the probe with status 2, rather than write
  // through it.
  EXPECT_EQ(testproc::Run(c, kProbe, {"log_file=logs/one.log", "info"}, d.path), 2);
  EXPECT_EQ(testproc::ReadFile(d / "victim"), "precious\n");
}

TEST(SevlogFiles, FatalWritesTracesAndExits255) {
  ProbeRun r({"log_dir=logs", "info", "fatal"});
  EXPECT_EQ(r.status, 255);
  std::string err = r.child.Stderr();
  EXPECT_NE(err.find("fatal line 42\n"), std::string::npos);
  EXPECT_NE(err.find("[running]:\n"), std::string::npos) << "stack trace on standard error";
  std::string fatal = testproc::ReadFile(r.dir / ("logs/" + r.Link("logs", "FATAL")));
  EXPECT_NE(fatal.find("fatal line 42\n"), std::string::npos);
  EXPECT_NE(fatal.find("[running]:\n"), std::string::npos);
  size_t traces = 0;
  for (size_t p = fatal.find("[running]:"); p != std::string::npos; p = fatal.find("[running]:", p + 1)) traces++;
  EXPECT_GE(traces, 2u) << "the stacks of the other threads (the flush task at least) follow\n" << fatal;
  // The info line was logged before the fatal one and may still have been in a buffer, so finding
  // both here shows that ending by FATAL writes the lower files out too.
  std::string info = testproc::ReadFile(r.dir / ("logs/" + r.Link("logs", "INFO")));
  EXPECT_NE(info.find("info line 1\n"), std::string::npos) << "buffered lines were flushed";
  EXPECT_NE(info.find("fatal line 42\n"), std::string::npos);
}

// The line number is looked up in the probe's source, so edits above the call do no harm. Changing
// the text of the call itself needs the same change in the search below.
TEST(SevlogFiles, BacktraceAtALine) {
  // The line of the probe's INFO call.
  std::istringstream src(testproc::ReadFile(std::string(KOVA_SOURCE_DIR) + "/tests/sevlog/probe.cpp"));
  std::string text;
  int line = 0, infoLine = 0;
  while (std::getline(src, text)) {
    ++line;
    if (text.find("sevlog::Info(\"info line \", 1)") != std::string::npos) infoLine = line;
  }
  ASSERT_GT(infoLine, 0);
  ProbeRun r({"logtostderr=true", "log_backtrace_at=probe.cpp:" + std::to_string(infoLine), "info", "warning"});
  ASSERT_EQ(r.status, 0);
  std::string err = r.child.Stderr();
  size_t info = err.find("info line 1\n"), trace = err.find("[running]:"), warn = err.find("warning line");
  ASSERT_NE(trace, std::string::npos) << err;
  // The trace must sit between the two lines: it belongs to the chosen call, and the warning,
  // logged from another line, must not come before it.
  EXPECT_LT(info, trace);
  EXPECT_LT(trace, warn);
}

}  // namespace

// The escape literal is split after \x1b because the letters "de" would otherwise be read as more
// hex digits, and the string with a zero byte needs its length given, or it would end there.
TEST(SevlogUntrusted, EscapesControlCharactersAndCutsLongValues) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain-id_1", "plain-id_1"},
      {"a\nINFO forged", "a\\nINFO forged"},
      {"cr\rtab\tesc\x1b" "del\x7f", "cr\\rtab\\tesc\\x1bdel\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"back\\nslash", "back\\\\nslash"},  // a literal backslash cannot pose as an escape
      {"caf\xc3\xa9", "caf\xc3\xa9"},       // UTF-8 passes as it is
  };
  for (const auto& c : cases) EXPECT_EQ(sevlog::Untrusted(c.in), c.want) << c.in;
  // 20 << 20 is 20,971,520 bytes, the size the result must report. The newline at 300 lies beyond
  // the cut, so no escape for it may appear.
  std::string big(20 << 20, 'x');
  big[300] = '\n';
  std::string got = sevlog::Untrusted(big);
  EXPECT_EQ(got, std::string(sevlog::kUntrustedCut, 'x') + "...(20971520 bytes)");
  // A value exactly as long as the cut is kept whole and gets no size note.
  EXPECT_EQ(sevlog::Untrusted(std::string(sevlog::kUntrustedCut, 'y')), std::string(sevlog::kUntrustedCut, 'y'));
}
