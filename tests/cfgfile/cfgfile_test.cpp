// The ini file, the options and the start-up exits, exercised through the built controller.
#include "cfgfile/cfgfile.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "support/child_process.hpp"
#include "support/etcd_suite.hpp"

namespace {

// Starts the built controller as a child process with different ini files, arguments and
// environments, then checks its exit status, standard output and standard error. Tests of parsing
// mostly add -dumpflags, so the process prints its effective options and ends; DumpLine then picks
// out one option. Tests of rereading and logging need a controller that keeps running, so they go
// through Serving and wait for log lines before acting. Each test that starts a process works in
// its own temporary directory, while PathResolution calls the library directly.
const std::string kBin = std::string(KOVA_BINARY_DIR) + "/src/controllermain/kova-controller";

// The controllers started here write their logs (and run their cleaner) in a private temporary
// directory, never in the machine's shared one.
testproc::TempDir privateTmp;
// The variable exists for its initialiser, which sets TMPDIR before main runs. It must stay below
// privateTmp: objects in one source file are built in order of definition, and the path is read
// here.
const bool tmpSet = setenv("TMPDIR", privateTmp.path.c_str(), 1) == 0;

// The tests whose controller keeps running: it needs a store (the suite's etcd), no registry,
// and a listener on a free port. The other tests' controllers stop before they reach a store.
class ServingTest : public testsupport::EtcdSuiteTest {
 protected:
  // The list is taken by value, so the caller's arguments stay as they were. It must end with a
  // complete option, or a last option still waiting for its value would swallow
  // -allow-empty-registry.
  static std::vector<std::string> Serving(std::vector<std::string> args) {
    args.insert(args.end(), {"-allow-empty-registry", "-etcd-endpoints=" + endpoint_, "-listen_addr=127.0.0.1:0"});
    return args;
  }
};
using IniFileServing = ServingTest;
using StartUpLog = ServingTest;

// The dump line of one option.
std::string DumpLine(const std::string& dump, const std::string& name) {
  std::istringstream ss(dump);
  std::string line;
  // Matches only at the start of a line and with the " = " included, so neither a longer option
  // name nor a mention in some help text is taken for the option.
  while (std::getline(ss, line))
    if (line.rfind(name + " = ", 0) == 0) return line;
  // An absent option gives an empty string. Tests compare against it to prove absence, and
  // substr(0, n) on it is still valid, so a missing option fails a comparison and does not throw.
  return "";
}

TEST(IniFile, DumpShowsFileValuesWithBomQuotesMultiLineAndImports) {
  testproc::TempDir d;
  // One file holds the syntax in a single pass: a byte order mark, both comment signs, text after
  // a closing quote, a CRLF ending, and a multi-line key whose parts are interrupted by an import.
  testproc::WriteFile(d / "a.ini",
                      "\xEF\xBB\xBF[main]\n"
                      "# a comment\n"
                      "; another comment\n"
                      "\n"
                      "num-workers = 4 ; note\n"
                      "root-token = \"se\\\"cr\\net\" ignored after the quote\n"
                      "etcd-endpoints{} = a\n"
                      "etcd-endpoints{,} = b\n"
                      "#import \"sub/b.ini\"\n"
                      "etcd-endpoints{,} = c\n"
                      "log_dir =  with blank # comment\r\n");
  std::filesystem::create_directories(d / "sub");
  testproc::WriteFile(d / "sub/b.ini", "scheduler-interval = 1h\nenable-auth = true\n");
  testproc::Child c;
  // An absolute path: imports resolve against it.
  ASSERT_EQ(testproc::Run(c, kBin, {"-config", d / "a.ini", "-dumpflags"}, d.path), 0) << c.Stderr();
  std::string dump = c.Stdout();
  EXPECT_EQ(DumpLine(dump, "num-workers"), "num-workers = 4  # The number of concurrent workers (node task handlers)");
  // The file's \n is read as a real line break and escaped again on output. Had the backslash been
  // kept as a character, the dump would show it doubled, as DumpQuotesValuesThatNeedIt expects.
  EXPECT_EQ(DumpLine(dump, "root-token"),
            "root-token = \"se\\\"cr\\net\"  # Sets the root token that will be used for accessing the Controller UI");
  // The 24 characters include the two blanks after the value, so a fourth endpoint or a stray
  // separator would fail. The help text is left out of the comparison.
  EXPECT_EQ(DumpLine(dump, "etcd-endpoints").substr(0, 24), "etcd-endpoints = a,b,c  ");
  // The file says 1h and the dump says 1h0m0s: what is printed is the parsed value, not the text
  // from the file.
  EXPECT_EQ(DumpLine(dump, "scheduler-interval"), "scheduler-interval = 1h0m0s  # The interval for checking scheduled tasks");
  EXPECT_EQ(DumpLine(dump, "enable-auth").substr(0, 21), "enable-auth = true  #");
  EXPECT_EQ(DumpLine(dump, "log_dir"), "log_dir = with blank  # If non-empty, write log files in this directory");
  EXPECT_EQ(DumpLine(dump, "config"), "");
  EXPECT_EQ(DumpLine(dump, "dumpflags"), "");
  // Names in byte-wise order, one "name = value  # help" line each.
  EXPECT_EQ(dump.substr(0, dump.find('\n')),
            "advertise-client-urls = http://127.0.0.1:2379  # A comma separated list of client urls for ETCD to "
            "advertise (only available in standalone mode)");
  std::istringstream lines(dump);
  std::string line, prev;
  int n = 0;
  while (std::getline(lines, line)) {
    // A raw line break in a value would split its option over two lines and fail here, which is
    // why root-token with its escaped line break matters to this loop as well.
    ASSERT_TRUE(std::regex_match(line, std::regex("[A-Za-z_-]+ = .*  # .+"))) << line;
    std::string name = line.substr(0, line.find(' '));
    // Strictly less, so a name listed twice fails too. prev starts empty, which sorts before the
    // first name.
    EXPECT_LT(prev, name);
    prev = name;
    n++;
  }
  // A lower bound, 9 + 3 + 84 = 96, so new options can be added without touching the test.
  EXPECT_GE(n, 96) << "the log's nine, the reader's three shown, the controller's 84";
}

// The values come from the command line, so the ini file's own quoting rules play no part. A
// leading blank and the comment signs # and ; each call for quotes in the dump.
TEST(IniFile, DumpQuotesValuesThatNeedIt) {
  testproc::TempDir d;
  testproc::Child c;
  ASSERT_EQ(testproc::Run(c, kBin, {"-dumpflags", "-root-token", " lead", "-log_dir", "a#b;c\\d"}, d.path), 0);
  EXPECT_EQ(DumpLine(c.Stdout(), "root-token").substr(0, 22), "root-token = \" lead\"  ");
  std::string line = DumpLine(c.Stdout(), "log_dir");
  // Cuts the line after the "  #" that opens the help text. The # inside the value has no two
  // blanks before it, so the search passes over it.
  EXPECT_EQ(line.substr(0, line.find("  #") + 3), "log_dir = \"a#b;c\\\\d\"  #");
}

// files maps a path below the test's directory to its content. extraArgs go between -config and
// -dumpflags, and an empty stderrHas skips both checks on standard error.
struct FailCase {
  std::string name;
  std::map<std::string, std::string> files;
  std::vector<std::string> extraArgs;
  int status;
  std::string stderrHas;
};

TEST(IniFile, FailedReadsAtStartUp) {
  std::vector<FailCase> cases = {
      {"unknown option", {{"a.ini", "num-workers = 3\nno-such-option = 1\n"}}, {}, 1,
       "cfgfile: unknown flag name=[no-such-option] found at line [2] of file [./a.ini]"},
      {"unknown allowed", {{"a.ini", "no-such-option = 1\n"}}, {"-allowUnknownFlags"}, 0, ""},
      {"bad value", {{"a.ini", "num-workers = many\n"}}, {}, 1,
       "cfgfile: error when parsing flag [num-workers] value [many] at line [1] of file [./a.ini]: [parse error]"},
      {"no equals", {{"a.ini", "just words\n"}}, {}, 1,
       "cfgfile: cannot split [just words] at line 1 into key and value in config file [./a.ini]"},
      {"unclosed", {{"a.ini", "\n root-token = \"abc\n"}}, {}, 1,
       "cfgfile: unclosed string found [\"abc] at line 2 in config file [./a.ini]"},
      {"multi-line without brace", {{"a.ini", "hosts} = a\n"}}, {}, 1,
       "cfgfile: cannot find '{' in the multiline key [hosts}] at line 1, file [./a.ini]"},
      {"self import", {{"a.ini", "#import \"./a.ini\"\n"}}, {}, 1,
       "cfgfile: import recursion found for [./a.ini]: [[./a.ini]]"},
      {"missing import", {{"a.ini", "#import \"/nonexistent/x.ini\"\n"}}, {}, 1,
       "cfgfile: cannot open config file at [/nonexistent/x.ini]: [open /nonexistent/x.ini: no such file or directory]"},
      {"missing import allowed", {{"a.ini", "#import \"/nonexistent/x.ini\"\nnum-workers = 3\n"}}, {"-allowMissingConfig"}, 0, ""},
      {"missing file", {}, {}, 1, "cfgfile: cannot open config file at [./a.ini]"},
  };
  for (const auto& fc : cases) {
    testproc::TempDir d;
    for (const auto& [n, body] : fc.files) testproc::WriteFile(d / n, body);
    // The leading ./ is needed: a bare a.ini would be looked for beside the executable and not in
    // the temporary directory.
    std::vector<std::string> args = {"-config", "./a.ini"};
    args.insert(args.end(), fc.extraArgs.begin(), fc.extraArgs.end());
    // Makes a successful read end the process with status 0; without it the controller would go on
    // with its start-up.
    args.push_back("-dumpflags");
    testproc::Child c;
    EXPECT_EQ(testproc::Run(c, kBin, args, d.path), fc.status) << fc.name << "\n" << c.Stderr();
    if (!fc.stderrHas.empty()) {
      EXPECT_NE(c.Stderr().find(fc.stderrHas), std::string::npos) << fc.name << "\n" << c.Stderr();
      // Every line of the reader starts with the local date and time.
      EXPECT_TRUE(std::regex_search(c.Stderr(), std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d cfgfile: ")))
          << c.Stderr();
    }
  }
}

// Both directories hold a side.ini with a different number, so the dumped value tells which one
// was read.
TEST(IniFile, RelativeConfigIsLookedForBesideTheExecutable) {
  testproc::TempDir d;
  std::filesystem::create_directories(d / "bin");
  std::filesystem::create_directories(d / "work");
  // The lookup depends on where the executable lies, so it is copied to a directory where the test
  // can put an ini file next to it.
  std::filesystem::copy_file(kBin, d / "bin/kova-controller");
  testproc::WriteFile(d / "bin/side.ini", "num-workers = 11\n");
  testproc::WriteFile(d / "work/side.ini", "num-workers = 22\n");
  testproc::Child c;
  ASSERT_EQ(testproc::Run(c, d / "bin/kova-controller", {"-config", "side.ini", "-dumpflags"}, d / "work"), 0)
      << c.Stderr();
  EXPECT_EQ(DumpLine(c.Stdout(), "num-workers").substr(0, 17), "num-workers = 11 ");
  testproc::Child c2;
  // Same name and same working directory, but the leading ./ selects the working directory: 22
  // from work/ and not 11 from bin/.
  ASSERT_EQ(testproc::Run(c2, d / "bin/kova-controller", {"-config", "./side.ini", "-dumpflags"}, d / "work"), 0);
  EXPECT_EQ(DumpLine(c2.Stdout(), "num-workers").substr(0, 17), "num-workers = 22 ");
}

TEST(Options, PrecedenceCommandLineEnvironmentFileDefault) {
  testproc::TempDir d;
  testproc::WriteFile(d / "a.ini", "num-workers = 4\nscheduler-interval = 5m\netcd-password = from-file\n");
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  };
  std::vector<Row> rows = {
      {{}, {}, "with 2 workers"},
      {{"-config", "./a.ini"}, {}, "with 4 workers"},
      {{"-config", "./a.ini"}, {{"KOVA_NUM_WORKERS", "6"}}, "with 6 workers"},
      {{"-config", "./a.ini", "-num-workers", "8"}, {{"KOVA_NUM_WORKERS", "6"}}, "with 8 workers"},
      {{"-config", "./a.ini"}, {{"KOVA_NUM_WORKERS", ""}}, "with 4 workers"},
  };
  for (const auto& r : rows) {
    testproc::Child c;
    std::vector<std::string> args = r.args;
    args.push_back("-logtostderr");
    testproc::Start(c, kBin, args, d.path, r.env);
    // The number of workers in the start-up line shows the value the controller really uses, after
    // all sources have been merged.
    EXPECT_TRUE(c.WaitForStderr(r.want)) << c.Stderr();
  }
  // A command-line option that also has an environment variable: the variable is named.
  testproc::Child c;
  testproc::Start(c, kBin, {"-num-workers", "3", "-logtostderr"}, d.path, {{"KOVA_NUM_WORKERS", "6"}});
  ASSERT_TRUE(c.WaitForStderr("with 3 workers"));
  // The warning is expected on standard output, not standard error. The output is read once after
  // the wait above, so the test relies on the warning being printed before the worker line.
  EXPECT_NE(c.Stdout().find("WARNING: conflicting environment variable  KOVA_NUM_WORKERS  is shadowed by "
                            "corresponding command-line flag (either unset environment variable or disable flag)\n"),
            std::string::npos)
      << c.Stdout();
}

TEST(Options, MalformedValueStopsTheProcessInsteadOfDroppingLaterArguments) {
  testproc::TempDir d;
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Errors on the command line end with status 2, where a bad ini file gives 1. -help ends with 0
  // though its text goes to standard error, and -version ends with 0 even when an unknown option
  // follows it.
  std::vector<Row> rows = {
      {{"-num-workers=x", "-enable-auth"}, 2, "invalid value \"x\" for flag -num-workers: parse error\nUsage of "},
      {{"-enable-auth=maybe"}, 2, "invalid boolean value \"maybe\" for -enable-auth: parse error\n"},
      {{"-num-workers"}, 2, "flag needs an argument: -num-workers\n"},
      {{"---x"}, 2, "bad flag syntax: ---x\n"},
      {{"-help"}, 0, "-num-workers int                       The number of concurrent workers (node task handlers) (default: \"2\")\n"},
      {{"-version", "-unknown-thing"}, 0, ""},
  };
  for (const auto& r : rows) {
    testproc::Child c;
    // args[0] labels a failure, so each row needs at least one argument.
    EXPECT_EQ(testproc::Run(c, kBin, r.args, d.path), r.status) << r.args[0] << c.Stderr();
    if (!r.err.empty()) { EXPECT_NE(c.Stderr().find(r.err), std::string::npos) << r.args[0] << "\n" << c.Stderr(); }
  }
  testproc::Child v;
  ASSERT_EQ(testproc::Run(v, kBin, {"-version"}, d.path), 0);
  // regex_match covers the whole output, so anything printed besides this one line fails.
  EXPECT_TRUE(std::regex_match(v.Stdout(), std::regex("Controller version:  \\S+\n"))) << v.Stdout();
}

TEST_F(IniFileServing, HangupRereadsMasksSecretsAndRollsBackBadFiles) {
  testproc::TempDir d;
  testproc::WriteFile(d / "a.ini", "num-workers = 4\n");
  testproc::Child c;
  // The command line fixes scheduler-interval and the environment fixes etcd-password. The next
  // file sets both as well, yet only num-workers and root-token may appear as modified.
  testproc::Start(c, kBin, Serving({"-config", "./a.ini", "-logtostderr", "-scheduler-interval", "1m"}), d.path,
                  {{"KOVA_ETCD_PASSWORD", "env-pass"}});
  // By default SIGHUP ends a process, so the test signals only after this line and counts on the
  // handler being in place by then.
  ASSERT_TRUE(c.WaitForStderr("with 4 workers")) << c.Stderr();

  // A change: the modified options are logged, the secret one masked; options set on the
  // command line or from the environment are left alone.
  testproc::WriteFile(d / "a.ini",
                      "num-workers = 6\nroot-token = s3cr3t-value\nscheduler-interval = 9m\netcd-password = file-pass\n");
  c.Signal(SIGHUP);
  ASSERT_TRUE(c.WaitForStderr("cfgfile: read updated config. Modified flags are: map[num-workers:6 root-token:********]"))
      << c.Stderr();
  EXPECT_EQ(c.Stderr().find("s3cr3t"), std::string::npos);

  // A bad file: logged, every change of the pass undone; the process goes on.
  testproc::WriteFile(d / "a.ini", "num-workers = 7\nroot-token = other\nbogus-name = 1\n");
  c.Signal(SIGHUP);
  ASSERT_TRUE(c.WaitForStderr("cfgfile: unknown flag name=[bogus-name] found at line [3] of file [./a.ini]"));

  // The rolled-back options now count as set explicitly: a later good file leaves them alone
  // and changes only the others.
  testproc::WriteFile(d / "a.ini", "num-workers = 9\nenable-auth = true\n");
  c.Signal(SIGHUP);
  // The brackets make the match exact: enable-auth is the sole entry, so the 9 for num-workers was
  // passed over.
  ASSERT_TRUE(c.WaitForStderr("Modified flags are: map[enable-auth:true]")) << c.Stderr();
  EXPECT_EQ(c.Stderr().find("num-workers:7"), std::string::npos);
  EXPECT_EQ(c.Stderr().find("num-workers:9"), std::string::npos);
  // The search covers the whole log, so the token's text "other" must not be a word that the
  // controller logs for another reason.
  EXPECT_EQ(c.Stderr().find("other"), std::string::npos);
}

TEST_F(IniFileServing, PeriodicRereadWhenAnIntervalIsSet) {
  testproc::TempDir d;
  testproc::WriteFile(d / "a.ini", "configUpdateInterval = 100ms\nnum-workers = 4\n");
  testproc::Child c;
  testproc::Start(c, kBin, Serving({"-config", "./a.ini", "-logtostderr"}), d.path);
  ASSERT_TRUE(c.WaitForStderr("with 4 workers")) << c.Stderr();
  // No signal is sent here; the interval read from the file drives the reread. It is repeated
  // unchanged, so num-workers is the one modified option in the expected map.
  testproc::WriteFile(d / "a.ini", "configUpdateInterval = 100ms\nnum-workers = 5\n");
  EXPECT_TRUE(c.WaitForStderr("Modified flags are: map[num-workers:5]")) << c.Stderr();
}

TEST(IniFile, ServedOverHttpWithRelativeImports) {
  testproc::TempDir d;
  testproc::WriteFile(d / "srv/conf/main.ini", "");
  std::filesystem::create_directories(d / "srv/conf/inc");
  testproc::WriteFile(d / "srv/conf/main.ini", "#import \"inc/more.ini\"\nnum-workers = 12\n");
  // An import resolves against the file that holds it: from /conf/inc/more.ini, ../../top.ini goes
  // up two levels to /top.ini.
  testproc::WriteFile(d / "srv/conf/inc/more.ini", "#import \"../../top.ini\"\nscheduler-interval = 2m\n");
  testproc::WriteFile(d / "srv/top.ini", "enable-auth = true\n");
  // Python's http.server on a free port (port 0) serves the directory.
  testproc::Child server;
  // -u turns off Python's output buffering. Otherwise the line with the port could stay in the
  // buffer, as standard output is not a terminal, and the loop below would not see it.
  testproc::Start(server, "/usr/bin/python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1"}, d / "srv", {},
                  "server");
  std::string port;
  // Polls for up to 200 * 25 ms = 5 s and stops once the port is known.
  for (int i = 0; i < 200 && port.empty(); ++i) {
    std::smatch m;
    // The match object keeps iterators into the searched string, so the output needs a named copy
    // that outlives the reading of m[1].
    std::string out = server.Stdout();
    if (std::regex_search(out, m, std::regex("port (\\d+)"))) port = m[1];
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_FALSE(port.empty()) << server.Stderr();
  std::string base = "http://127.0.0.1:" + port;
  testproc::Child c;
  ASSERT_EQ(testproc::Run(c, kBin, {"-config", base + "/conf/main.ini", "-dumpflags"}, d.path), 0) << c.Stderr();
  EXPECT_EQ(DumpLine(c.Stdout(), "num-workers").substr(0, 17), "num-workers = 12 ");
  EXPECT_EQ(DumpLine(c.Stdout(), "scheduler-interval").substr(0, 28), "scheduler-interval = 2m0s  #");
  // This value comes from the file two imports deep, so it shows that the whole chain was fetched.
  EXPECT_EQ(DumpLine(c.Stdout(), "enable-auth").substr(0, 20), "enable-auth = true  ");
  testproc::Child missing;
  // A reply other than 200 fails the read with status 1, just as a local file that cannot be
  // opened does.
  EXPECT_EQ(testproc::Run(missing, kBin, {"-config", base + "/nope.ini", "-dumpflags"}, d.path), 1);
  EXPECT_NE(missing.Stderr().find("cfgfile: unexpected http status code when obtaining config file [" + base +
                                  "/nope.ini]: 404. Expected 200"),
            std::string::npos)
      << missing.Stderr();
}

TEST_F(StartUpLog, FilesLinksGatingAndExitTwo) {
  testproc::TempDir d;
  std::filesystem::create_directories(d / "logs");
  testproc::Child c;
  // The relative -log_dir is taken from the child's working directory, so it names the same place
  // as the absolute TMPDIR.
  testproc::Start(c, kBin, Serving({"-log_dir", "logs", "-root-token", "tok3n"}), d.path, {{"TMPDIR", d / "logs"}});
  ASSERT_TRUE(c.WaitForStderr("starting with 2 workers")) << c.Stderr();
  EXPECT_EQ(c.Stderr().find("options set:"), std::string::npos) << "detail lines are off by default";
  // A line reaches standard error before the log file is created and before the buffered file
  // is flushed: wait until the link and the line in the file are there.
  std::string link, body;
  // Tries up to 1000 times with 20 ms between tries, about 20 s, and does not sleep before the
  // first.
  for (int i = 0; i < 1000 && body.find("startup.cpp:") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::error_code ec;
    // The overload with an error code reports a link that does not exist yet instead of throwing,
    // so the loop can try again. The link holds a bare file name, hence the logs/ prefix when the
    // file is read.
    link = std::filesystem::read_symlink(d / "logs/kova-controller.INFO", ec).string();
    body = ec ? std::string() : testproc::ReadFile(d / ("logs/" + link));
  }
  ASSERT_FALSE(link.empty()) << "the INFO link";
  EXPECT_TRUE(std::regex_match(link, std::regex("kova-controller\\.[^.]+\\.[^.]+\\.log\\.INFO\\.\\d{8}-\\d{6}\\.\\d+")))
      << link;
  EXPECT_EQ(body.rfind("Log file created at: ", 0), 0u);
  EXPECT_NE(body.find("startup.cpp:"), std::string::npos) << body;
  // The cleaner ran on the directory the log writes to.
  EXPECT_TRUE(c.WaitForStderr("clean logs/kova-controller*...")) << c.Stderr();

  struct Row {
    std::vector<std::string> args;
    bool shown;
  };
  // The detail line needs level 1. -v sets the level for the whole program, -vmodule for source
  // files by name without extension: startup and the pattern st* both match startup.cpp, while
  // other=3 does not, however high its level.
  std::vector<Row> rows = {
      {{"-v", "1"}, true},
      {{"-vmodule", "startup=1"}, true},
      {{"-vmodule", "st*=2"}, true},
      {{"-vmodule", "other=3"}, false},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    testproc::Child v;
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"-logtostderr", "-root-token", "tok3n"});
    testproc::Start(v, kBin, Serving(args), d.path, {{"TMPDIR", d / "logs"}}, "v" + std::to_string(i));
    // The cleaner's first line comes after the detail line in the start-up.
    ASSERT_TRUE(v.WaitForStderr("] clean ")) << v.Stderr();
    if (r.shown) {
      EXPECT_TRUE(v.WaitForStderr("options set: map[")) << r.args[1];
      EXPECT_NE(v.Stderr().find("root-token:********"), std::string::npos) << v.Stderr();
    } else {
      // Absence can only be judged on the complete output, so the process is stopped and waited
      // for before the search.
      v.Signal(SIGTERM);
      v.Wait();
      EXPECT_EQ(v.Stderr().find("options set:"), std::string::npos) << r.args[1] << v.Stderr();
    }
    // Holds for every row: with the detail line shown, the token must be masked, and without it
    // the token must not appear elsewhere.
    EXPECT_EQ(v.Stderr().find("tok3n"), std::string::npos);
  }

  testproc::Child bad;
  // /etc/hostname is a regular file, so no directory can exist below it, even for root. TMPDIR is
  // blocked the same way, so it offers no other place for the log.
  EXPECT_EQ(testproc::Run(bad, kBin, {"-log_dir", "/etc/hostname/x"}, d.path, {{"TMPDIR", "/etc/hostname"}}), 2);
  EXPECT_NE(bad.Stderr().find("log: exiting because of error: log: cannot create log: "), std::string::npos)
      << bad.Stderr();
}

// base is either the path of the executable or the URL of a file, and its last part is dropped
// before path is joined to it.
TEST(IniFile, PathResolution) {
  struct Row {
    std::string base, path, want;
  };
  // With a file base, a path starting with / or ./ is returned unchanged; others are joined and
  // cleaned, so ../etc//a.ini from /opt/kova/bin gives /opt/kova/etc/a.ini. With a URL base, ./ is
  // resolved against the URL as well, and a leading / replaces the path but keeps host and port. A
  // full URL wins over either base, and its scheme may be in capitals.
  std::vector<Row> rows = {
      {"/opt/kova/bin/kova-controller", "", ""},
      {"/opt/kova/bin/kova-controller", "./a.ini", "./a.ini"},
      {"/opt/kova/bin/kova-controller", "/etc/a.ini", "/etc/a.ini"},
      {"/opt/kova/bin/kova-controller", "conf/../a.ini", "/opt/kova/bin/a.ini"},
      {"/opt/kova/bin/kova-controller", "../etc//a.ini", "/opt/kova/etc/a.ini"},
      {"bin/kova-controller", "a.ini", "bin/a.ini"},
      {"kova-controller", "a.ini", "a.ini"},
      {"/opt/kova/bin/kova-controller", "HTTPS://h/x.ini", "HTTPS://h/x.ini"},
      {"http://h:1/a/b/c.ini", "d.ini", "http://h:1/a/b/d.ini"},
      {"http://h:1/a/b/c.ini", "../d.ini", "http://h:1/a/d.ini"},
      {"http://h:1/a/b/c.ini", "/d.ini", "http://h:1/d.ini"},
      {"http://h:1/a/b/c.ini", "./d.ini", "http://h:1/a/b/d.ini"},
      {"http://h:1/a/b/c.ini", "https://o/e.ini", "https://o/e.ini"},
  };
  for (const auto& r : rows) EXPECT_EQ(cfgfile::ResolvePath(r.base, r.path), r.want) << r.base << " + " << r.path;
}

}  // namespace
