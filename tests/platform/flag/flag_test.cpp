// The option parser: number and boolean parsing against Go's strconv (gofmt peer), and the
// command-line rules, usage text and environment fallback as tables.
#include "platform/flag/flag.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "peers/go_peer.hpp"
#include "platform/gofmt/gofmt.hpp"

using nlohmann::json;
namespace flag = platform::flag;

namespace {

// No expected values are written down here: the Go peer answers the same inputs, and both the
// accepted values and the error texts must agree.
TEST(FlagNumbers, ParsersMatchGo) {
  // The inputs cover base prefixes, underscores between digits, signs, and the limits of both
  // 64-bit types with their neighbours one past the end.
  std::vector<std::string> ints = {
      "0", "42", "-42", "+7", "0x1F", "0X1f", "-0x10", "0b101", "0B11", "0o17", "0O17", "017", "08", "0x",
      "0b", "1_000", "0x_1F", "0x1__F", "_1", "1_", "0_7", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616", "",
      "-", "+", " 1", "1 ", "1e3", "0xFFFFFFFFFFFFFFFF", "-0", "0x8000000000000000", "١"};
  std::vector<std::string> floats = {
      "0", "1.5", "-2.25", "+3", ".5", "5.", "1e3", "1E-3", "1e", "1e+", "0x1p-2", "0x1.8p1", "0x1.8",
      "inf", "-Inf", "+INFINITY", "nan", "NaN", "+nan", "infx", "1_000.5", "1__0", "1e400", "-1e400",
      "1e-400", "4.9e-324", "", ".", "e1", "1.2.3", " 1", "0x_1p0", "1_e5", "123456789012345678901234567890",
      "0.1", "2.5e-08"};
  std::vector<std::string> bools = {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False",
                                    "yes", "tRUE", "", "2"};
  // One JSON request per line. The text travels in hex, so blanks, empty strings and non-ASCII
  // digits reach the peer byte for byte.
  std::string in;
  for (const auto& s : ints) {
    in += json{{"op", "parseint"}, {"s", peers::Hex(s)}}.dump() + "\n";
    in += json{{"op", "parseuint"}, {"s", peers::Hex(s)}}.dump() + "\n";
  }
  for (const auto& s : floats) in += json{{"op", "parsefloat"}, {"s", peers::Hex(s)}}.dump() + "\n";
  for (const auto& s : bools) in += json{{"op", "parsebool"}, {"s", peers::Hex(s)}}.dump() + "\n";
  auto ans = peers::ParseAnswers(peers::RunGoPeer("gofmt", in));
  // The answers are read by position below, so a short reply has to stop the test before any index
  // runs past the end.
  ASSERT_EQ(ans.size(), ints.size() * 2 + floats.size() + bools.size());
  // k advances once per request, and the loops must follow the order in which the requests were
  // built: two for each integer, then the floats, then the booleans.
  size_t k = 0;
  for (const auto& s : ints) {
    auto i = flag::ParseInt(s);
    ASSERT_EQ(i.has_value(), ans[k].ok) << "ParseInt " << s;
    EXPECT_EQ(i ? std::to_string(*i) : i.error().text(), ans[k].text) << "ParseInt " << s;
    k++;
    auto u = flag::ParseUint(s);
    ASSERT_EQ(u.has_value(), ans[k].ok) << "ParseUint " << s;
    EXPECT_EQ(u ? std::to_string(*u) : u.error().text(), ans[k].text) << "ParseUint " << s;
    k++;
  }
  for (const auto& s : floats) {
    auto f = flag::ParseFloat(s);
    ASSERT_EQ(f.has_value(), ans[k].ok) << "ParseFloat " << s << " go: " << ans[k].text;
    // Comparing formatted text lets NaN match NaN, which a numeric comparison would never do.
    EXPECT_EQ(f ? platform::Sprintf("%v", *f) : f.error().text(), ans[k].text) << "ParseFloat " << s;
    k++;
  }
  for (const auto& s : bools) {
    auto b = flag::ParseBool(s);
    ASSERT_EQ(b.has_value(), ans[k].ok) << "ParseBool " << s;
    EXPECT_EQ(b ? (*b ? "true" : "false") : b.error().text(), ans[k].text) << "ParseBool " << s;
    k++;
  }
}

// A Set that fails still overwrites the value with what the parser produced: zero for bad syntax,
// the nearest limit for a number out of range.
TEST(FlagValues, FailedSetStoresParserResult) {
  flag::FlagSet fs("t", flag::ContinueOnError);
  // The defaults are all different from zero, so a stored zero cannot be mistaken for an untouched
  // default.
  auto* n = fs.Int("n", 5, "");
  auto* u = fs.Uint("u", 5, "");
  auto* b = fs.Bool("b", true, "");
  auto* d = fs.DurationFlag("d", flag::Duration(7), "");
  auto* f = fs.Float64("f", 2.5, "");
  // now reads the option when it is called, after the Set, and gives the value as text so that all
  // types fit one table.
  struct Row {
    const char* name;
    const char* text;
    const char* err;
    std::function<std::string()> now;
    const char* want;
  };
  // The rows share one set and run in order. For n the value goes from 5 to 0, then to the largest
  // and the smallest int64, since twenty nines do not fit in 64 bits.
  std::vector<Row> rows = {
      {"n", "x", "parse error", [&] { return std::to_string(n->Get()); }, "0"},
      {"n", "99999999999999999999", "value out of range", [&] { return std::to_string(n->Get()); }, "9223372036854775807"},
      {"n", "-99999999999999999999", "value out of range", [&] { return std::to_string(n->Get()); }, "-9223372036854775808"},
      {"u", "-1", "parse error", [&] { return std::to_string(u->Get()); }, "0"},
      {"u", "99999999999999999999", "value out of range", [&] { return std::to_string(u->Get()); }, "18446744073709551615"},
      {"b", "maybe", "parse error", [&] { return std::string(b->Get() ? "true" : "false"); }, "false"},
      {"d", "5parsecs", "parse error", [&] { return d->Get().String(); }, "0s"},
      {"f", "1e999", "value out of range", [&] { return platform::Sprintf("%v", f->Get()); }, "+Inf"},
      {"f", "abc", "parse error", [&] { return platform::Sprintf("%v", f->Get()); }, "0"},
  };
  for (const auto& r : rows) {
    auto st = fs.Set(r.name, r.text);
    ASSERT_FALSE(st.has_value()) << r.name << "=" << r.text;
    EXPECT_EQ(st.error().text(), r.err) << r.name << "=" << r.text;
    EXPECT_EQ(r.now(), r.want) << r.name << "=" << r.text;
    EXPECT_FALSE(fs.IsSet(r.name)) << "a failed Set is not recorded";
  }
  // An unknown name is an error of its own, and Lookup gives null for it.
  auto missing = fs.Set("nope", "1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "no such flag -nope");
  EXPECT_EQ(fs.Lookup("nope"), nullptr);
}

// unknown holds unrecognised options and stray words, while rest holds the arguments that parsing
// did not reach.
struct ParseCase {
  std::vector<std::string> args;
  std::string x, a;          // values of the text options x and a afterwards
  bool b;                    // value of the boolean b
  std::vector<std::string> unknown, rest;
  std::string err;           // empty: no error
};

TEST(FlagParse, CommandLineRules) {
  // A boolean never takes the next word, so in "-b false" b is true and "false" is unknown. A text
  // option takes whatever follows, even "-a". Unknown options do not stop the parse, but an error
  // does: a malformed argument stays in rest, while an option with a bad value has already been
  // consumed.
  std::vector<ParseCase> cases = {
      {{"-x=1"}, "1", "", false, {}, {}, ""},
      {{"--x=1"}, "1", "", false, {}, {}, ""},
      {{"-x", "1"}, "1", "", false, {}, {}, ""},
      {{"--x", "1"}, "1", "", false, {}, {}, ""},
      {{"-a=b=c"}, "", "b=c", false, {}, {}, ""},
      {{"-b"}, "", "", true, {}, {}, ""},
      {{"-b", "-b=false"}, "", "", false, {}, {}, ""},
      {{"-b", "false"}, "", "", true, {"false"}, {}, ""},
      {{"-x", "1", "--", "-a", "2"}, "1", "", false, {}, {"-a", "2"}, ""},
      {{"-", "-x", "2"}, "2", "", false, {"-"}, {}, ""},
      {{"-foo=bar", "-x", "3"}, "3", "", false, {"foo"}, {}, ""},
      {{"-foo", "bar", "-x", "3", "word"}, "3", "", false, {"foo", "bar", "word"}, {}, ""},
      {{"-x"}, "", "", false, {}, {}, "flag needs an argument: -x"},
      {{"---x"}, "", "", false, {}, {"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "", "", false, {}, {"-=x"}, "bad flag syntax: -=x"},
      {{"-x", "-a"}, "-a", "", false, {}, {}, ""},
      {{"-b=maybe", "-x", "1"}, "", "", false, {}, {"-x", "1"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-n", "x", "-x", "1"}, "", "", false, {}, {"-x", "1"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-h", "-x", "1"}, "", "", false, {}, {"-x", "1"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    // A new set for each case, so no value or unknown word carries over from the one before.
    flag::FlagSet fs("t", flag::ContinueOnError);
    std::ostringstream out;
    fs.SetOutput(&out);
    auto* x = fs.String("x", "", "");
    auto* a = fs.String("a", "", "");
    auto* b = fs.Bool("b", false, "");
    // Only the "-n x" case needs this option, for the error of a value that is not a number.
    fs.Int("n", 0, "");
    std::string label;
    for (const auto& s : c.args) label += s + " ";
    auto st = fs.Parse(c.args);
    EXPECT_EQ(st ? std::string() : st.error().text(), c.err) << label;
    EXPECT_EQ(x->Get(), c.x) << label;
    EXPECT_EQ(a->Get(), c.a) << label;
    EXPECT_EQ(b->Get(), c.b) << label;
    EXPECT_EQ(fs.Unknown(), c.unknown) << label;
    EXPECT_EQ(fs.Args(), c.rest) << label;
    // A real error prints its text first and the usage after it; a request for help prints the
    // usage alone.
    if (!c.err.empty() && c.err != "flag: help requested") {
      EXPECT_EQ(out.str().rfind(c.err + "\nUsage of t:\n", 0), 0u) << label << out.str();
    }
    if (c.err == "flag: help requested") { EXPECT_EQ(out.str().rfind("Usage of t:\n", 0), 0u) << out.str(); }
  }
}

// The second parse replaces the unknown list instead of appending to it, and NFlag counts distinct
// options, so -x given in two parses still counts as one.
TEST(FlagParse, ReparseRefillsUnknownAndCountsOnce) {
  flag::FlagSet fs("t", flag::ContinueOnError);
  fs.String("x", "", "");
  std::vector<std::string> args = {"-x", "1", "-y", "z"};
  ASSERT_TRUE(fs.Parse(args).has_value());
  ASSERT_TRUE(fs.Parse(args).has_value());
  EXPECT_EQ(fs.Unknown(), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(fs.NFlag(), 1);
  EXPECT_TRUE(fs.Parsed());
}

TEST(FlagUsage, PrintDefaultsText) {
  flag::FlagSet fs("prog", flag::ContinueOnError);
  std::ostringstream out;
  fs.SetOutput(&out);
  flag::Cell<std::vector<std::string>> list;
  // The LL suffix makes the product 64-bit: 30 * 60 * 1000000000 is 1.8e12 nanoseconds, too much
  // for a 32-bit int. It prints as 30m0s.
  fs.DurationFlag("interval", flag::Duration(30LL * 60 * 1000000000), "how often");
  // A default that is the zero value of its type (false, 0, empty text) is not printed.
  fs.Bool("enable", false, "turn it on");
  fs.Int("count", 0, "how many");
  // The word in backquotes replaces the type name after the option, and the quotes vanish from the
  // description.
  fs.String("name", "", "the `file` to read");
  fs.String("mode", "fast", "line one\nline two");
  // The list is split at commas and trimmed, so " a , b " shows up as "a,b".
  fs.StringListVar(&list, "hosts", " a , b ", "hosts to use");
  fs.Float64("ratio", 0.5, "a ratio");
  // The name and type overrun the column, so the description follows with no space: "uintlong".
  fs.Uint("a-very-long-option-name-that-is-long", 3, "long");
  fs.defaultUsage();
  // The options come out sorted by name, not in the order of registration.
  EXPECT_EQ(out.str(),
            "Usage of prog:\n"
            "\n-a-very-long-option-name-that-is-long uintlong (default: \"3\")\n"
            "\n-count int                             how many\n"
            "\n-enable                                turn it on\n"
            "\n-hosts value                           hosts to use (default: \"a,b\")\n"
            "\n-interval duration                     how often (default: \"30m0s\")\n"
            "\n-mode string                           line one\n    \tline two (default: \"fast\")\n"
            "\n-name file                             the file to read\n"
            "\n-ratio float                           a ratio (default: \"0.5\")\n");
}

// The environment fills only options that the command line left unset.
TEST(FlagEnv, FallbackRespectsCommandLine) {
  flag::FlagSet fs("t", flag::ContinueOnError);
  auto* dir = fs.String("log_dir", "", "");
  auto* workers = fs.Int("num-workers", 1, "");
  auto* cl = fs.String("etcd-endpoints", "", "");
  auto* empty = fs.String("empty-one", "def", "");
  auto* bad = fs.Int("bad-one", 3, "");
  // The name is put in upper case with dashes turned into underscores. Capitals inside a name do
  // not split it, so vramThreshold becomes VRAMTHRESHOLD.
  EXPECT_EQ(flag::FlagToEnv("KOVA", "log_dir"), "KOVA_LOG_DIR");
  EXPECT_EQ(flag::FlagToEnv("KOVA", "vramThreshold"), "KOVA_VRAMTHRESHOLD");
  EXPECT_EQ(flag::FlagToEnv("KOVA", "etcd-endpoints"), "KOVA_ETCD_ENDPOINTS");
  // These variables stay set for the rest of the process, under a prefix that this test alone uses
  // here.
  setenv("KOVAT_LOG_DIR", "/var/log/x", 1);
  setenv("KOVAT_NUM_WORKERS", "8", 1);
  setenv("KOVAT_ETCD_ENDPOINTS", "from-env", 1);
  // A variable that is set but empty counts as absent: the option keeps "def" and is not marked as
  // set.
  setenv("KOVAT_EMPTY_ONE", "", 1);
  setenv("KOVAT_BAD_ONE", "zz", 1);
  // The parse has to come first, because the fallback looks at which options are already set; that
  // is why etcd-endpoints keeps "from-cl".
  ASSERT_TRUE(fs.Parse({"-etcd-endpoints", "from-cl"}).has_value());
  auto st = flag::SetFlagsFromEnv("KOVAT", fs);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "invalid value \"zz\" for KOVAT_BAD_ONE: parse error");
  EXPECT_EQ(dir->Get(), "/var/log/x");
  EXPECT_EQ(workers->Get(), 8);
  EXPECT_EQ(cl->Get(), "from-cl");
  EXPECT_EQ(empty->Get(), "def");
  // The failed conversion stored the parser's zero over the default 3.
  EXPECT_EQ(bad->Get(), 0);
  EXPECT_TRUE(fs.IsSet("num-workers"));
  EXPECT_FALSE(fs.IsSet("empty-one"));
}

// Options registered after the start-up's parse read the same command line again: the
// process set keeps the arguments its package-level parse received (without the program name).
TEST(FlagParse, ProcessArgumentsFeedALaterParse) {
  // argv needs writable characters, which string literals do not give.
  std::string a0 = "prog", a1 = "-late-option=7", a2 = "rest";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  flag::Parse(3, argv);  // -late-option is unknown yet: kept, not fatal
  auto args = flag::ProcessArguments();
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, (std::vector<std::string>{"-late-option=7", "rest"}));
  // Static because the process-wide set holds a pointer to it after this test has returned.
  static flag::Cell<int64_t> late{0};  // the process set keeps it
  flag::CommandLine().IntVar(&late, "late-option", 1, "");
  // The saved arguments are read again now that the option exists, so 7 replaces the default 1.
  ASSERT_TRUE(flag::CommandLine().Parse(*args));
  EXPECT_EQ(late.Get(), 7);
}

}  // namespace
