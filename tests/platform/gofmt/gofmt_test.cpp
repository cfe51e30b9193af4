// Go's fmt, time and strconv text forms, compared with Go itself: each table row is sent to the
// gofmt peer (tests/peers/gofmt), which prints what Go prints; our output must be identical.
#include "platform/gofmt/gofmt.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <variant>

#include "peers/go_peer.hpp"
#include "platform/gotime/gotime.hpp"

namespace t {
// Rows reach this type as the Inner member of t::Rec. V::desc() writes its two fields by name, so
// a field added here has to be added there as well.
struct Inner {
  bool A = false;
  double N = 0;
};
// Holds one field of each shape the record printing is tried on: scalar, list, map, nested record,
// optional record and duration.
struct Rec {
  std::string Name;
  int64_t Size = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Meta;
  // The type is written t::Inner because the member has the same name as the type. Inside this
  // struct a plain Inner means the member from here on, which is why Ptr below is qualified too.
  t::Inner Inner;
  // V::desc() sends null for this field whatever it holds, so table rows must leave it empty for
  // both sides to print the same record.
  std::optional<t::Inner> Ptr;
  platform::Duration D;
};
}  // namespace t
KOVA_DECLARE_TYPE(t::Inner);
KOVA_DECLARE_TYPE(t::Rec);
KOVA_DEFINE_RECORD(t::Inner, "main.Inner", KOVA_FIELD(A, ""), KOVA_FIELD(N, ""));
// The member list is kept in three places: the struct, this field table that our side prints from,
// and the JSON built by hand in V::desc(). They have to change together.
KOVA_DEFINE_RECORD(t::Rec, "Rec", KOVA_FIELD(Name, ""), KOVA_FIELD(Size, ""), KOVA_FIELD(Tags, ""),
                   KOVA_FIELD(Meta, ""), KOVA_FIELD(Inner, ""), KOVA_FIELD(Ptr, ""), KOVA_FIELD(D, ""));

using nlohmann::json;
using platform::Any;
using platform::Bytes;
using platform::Duration;
using platform::Error;
using platform::Time;

namespace {

// With no precision given, to_chars writes the shortest digits that read back to the same double,
// so the peer gets exactly the value our side formats. Such text is at most a few dozen
// characters, so 64 bytes suffice and the error code is not read. No terminator is written; the
// end comes from r.ptr.
std::string Shortest(double d) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, d);
  return std::string(b, r.ptr);
}
// Floats need their own overload because shortest depends on the type: 0.1f gives 0.1 here, but
// widened to double it would give 0.10000000149011612.
std::string Shortest(float d) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, d);
  return std::string(b, r.ptr);
}

// One argument: a C++ value and its description for the Go peer.
struct V {
  // The C++ type of a table entry picks the alternative, and that picks the Go type named to the
  // peer. 42 is an int and 42.0 a double, while wider or narrower integers must be written as
  // int64_t(...), uint8_t(...) and so on.
  std::variant<std::nullptr_t, int, int64_t, uint64_t, uint8_t, int8_t, double, float, bool, std::string, Bytes,
               Duration, Error, Time, std::vector<int>, std::vector<std::string>, std::map<std::string, int>, Any,
               std::vector<double>, t::Rec>
      v;
  // Left implicit so that the tables can list bare values. nullptr also lands here rather than in
  // the const char* overload, since it matches T exactly, and so stays nil.
  template <class T>
  V(T x) : v(std::move(x)) {}
  // String literals would otherwise arrive as const char*, which is not an alternative. The text
  // ends at the first NUL byte, so a string with an embedded NUL has to be passed as a
  // std::string.
  V(const char* s) : v(std::string(s)) {}

  // Walks a dynamic value recursively, so nested arrays and objects carry a full description of
  // each element. Numbers in an Any are doubles and are therefore announced as float64.
  static json AnyDesc(const Any& a) {
    if (a.is_null()) return {{"t", "nil"}, {"v", ""}};
    if (a.is<bool>()) return {{"t", "bool"}, {"v", peers::Hex(a.as<bool>() ? "true" : "false")}};
    if (a.is<double>()) return {{"t", "float64"}, {"v", peers::Hex(Shortest(a.as<double>()))}};
    if (a.is<std::string>()) return {{"t", "string"}, {"v", peers::Hex(a.as<std::string>())}};
    if (a.is<Any::Array>()) {
      json l = json::array();
      for (const auto& e : a.as<Any::Array>()) l.push_back(AnyDesc(e));
      return {{"t", "[]interface {}"}, {"v", ""}, {"list", l}};
    }
    // What is left is taken to be an object, so a new kind of Any needs its own test above. Keys
    // and values travel in two parallel arrays: keys[i] belongs to list[i].
    json l = json::array(), k = json::array();
    for (const auto& [key, e] : a.as<Any::Object>()) {
      k.push_back(peers::Hex(key));
      l.push_back(AnyDesc(e));
    }
    return {{"t", "map[string]interface {}"}, {"v", ""}, {"list", l}, {"keys", k}};
  }

  // Each alternative needs a branch in this chain. The final else takes anything with a value_type
  // as a list, and a type without one fails to compile there.
  json desc() const {
    return std::visit(
        [](const auto& x) -> json {
          using X = std::decay_t<decltype(x)>;
          // Values are sent as hex because json::dump() throws on invalid UTF-8 and the tables
          // contain bytes such as \xff. Numbers go as decimal text first; to_string widens a
          // uint8_t of 200 to int, giving "200" and not a single character.
          auto d = [](const char* t, std::string val) { return json{{"t", t}, {"v", peers::Hex(val)}}; };
          if constexpr (std::is_same_v<X, std::nullptr_t>) return d("nil", "");
          else if constexpr (std::is_same_v<X, int>) return d("int", std::to_string(x));
          else if constexpr (std::is_same_v<X, int64_t>) return d("int64", std::to_string(x));
          else if constexpr (std::is_same_v<X, uint64_t>) return d("uint64", std::to_string(x));
          else if constexpr (std::is_same_v<X, uint8_t>) return d("uint8", std::to_string(x));
          else if constexpr (std::is_same_v<X, int8_t>) return d("int8", std::to_string(x));
          else if constexpr (std::is_same_v<X, double>) return d("float64", Shortest(x));
          else if constexpr (std::is_same_v<X, float>) return d("float32", Shortest(x));
          else if constexpr (std::is_same_v<X, bool>) return d("bool", x ? "true" : "false");
          else if constexpr (std::is_same_v<X, std::string>) return d("string", x);
          else if constexpr (std::is_same_v<X, Bytes>) return d("bytes", x.data);
          else if constexpr (std::is_same_v<X, Duration>) return d("duration", std::to_string(x.ns));
          else if constexpr (std::is_same_v<X, Error>) return d("error", x.text());
          else if constexpr (std::is_same_v<X, Time>) return d("time", x.Format());
          else if constexpr (std::is_same_v<X, Any>) return AnyDesc(x);
          else if constexpr (std::is_same_v<X, t::Rec>) {
            // The record is serialized to JSON and that text is hex-encoded as a whole. The inner
            // dump() still sees the raw strings, so Name, Tags and Meta must be valid UTF-8.
            json r{{"Name", x.Name}, {"Size", x.Size}, {"Tags", x.Tags}, {"Meta", x.Meta},
                   {"Inner", {{"A", x.Inner.A}, {"N", x.Inner.N}}}, {"Ptr", nullptr}, {"D", x.D.ns}};
            // An empty vector would serialize as []; it is sent as null instead. An empty Meta is
            // left as {}.
            if (x.Tags.empty()) r["Tags"] = nullptr;
            return d("rec", r.dump());
          }
          else if constexpr (std::is_same_v<X, std::map<std::string, int>>) {
            // std::map iterates in key order, so {b:2, a:1, c:3} is sent as keys a, b, c with list
            // 1, 2, 3.
            json l = json::array(), k = json::array();
            for (const auto& [key, e] : x) {
              k.push_back(peers::Hex(key));
              l.push_back(json{{"t", "int"}, {"v", peers::Hex(std::to_string(e))}});
            }
            return {{"t", "map[string]int"}, {"v", ""}, {"list", l}, {"keys", k}};
          } else {
            json l = json::array();
            // Each element is wrapped in a V again to reuse the scalar branches above. An empty
            // vector yields an empty list, and the type name in t still tells []int from []string.
            for (const auto& e : x) l.push_back(V(e).desc());
            using E = typename X::value_type;
            // The last choice is a fallback: a vector of another element type would be labelled
            // []string unless it is added here.
            const char* t = std::is_same_v<E, int> ? "[]int" : std::is_same_v<E, double> ? "[]float64" : "[]string";
            return {{"t", t}, {"v", ""}, {"list", l}};
          }
        },
        v);
  }
  // Our side of the same value: desc() tells the peer what to print and arg() hands the stored
  // alternative to the formatter. The visitor takes it by reference, and the tests keep the V
  // alive until formatting is done.
  platform::fmtdetail::Arg arg() const {
    return std::visit([](const auto& x) { return platform::fmtdetail::MakeArg(x); }, v);
  }
};

// The number of args need not fit the format: missing and surplus arguments are part of what is
// compared.
struct Case {
  std::string format;
  std::vector<V> args;
};

Time Utc(int64_t unix, int64_t nsec) { return Time::Unix(unix, nsec); }
// Moves the zone but not the instant: 1700000000 with off 7200 is still 22:13:20 UTC, shown as
// 00:13:20 on the next day. utc has to be cleared as well, and off 0 with utc false remains a
// separate case from Utc().
Time Zoned(int64_t unix, int64_t nsec, int off) {
  Time t = Time::Unix(unix, nsec);
  t.utc = false;
  t.offset_sec = off;
  return t;
}

// Expected texts are not stored here; Go supplies them at run time, so a new row needs just a
// format and arguments. For instance {"%.3d|%.0d|%5.0d|", {7, 0, 0}} gives 007, then nothing, then
// five spaces, since precision 0 prints no digits for zero. {"%d %d", {1}} gives "1 %!d(MISSING)".
std::vector<Case> PrintfCases() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      // integers: widths, flags, bases, precision
      {"%d", {42}}, {"%5d|%-5d|%05d", {42, 42, 42}}, {"%+d %+d % d % d", {5, -5, 5, -5}},
      {"%04d", {-7}}, {"%.3d|%.0d|%5.0d|", {7, 0, 0}}, {"%x %X %#x %#X %o %#o %O %b %#b", {255, 255, 255, 255, 8, 8, 8, 5, 5}},
      {"%x", {-255}}, {"%d %v", {int64_t(-9223372036854775807LL - 1), uint64_t(18446744073709551615ULL)}},
      {"%c%c%c", {65, 0x4E16, 0x1F600}}, {"%q %q %+q %#q", {65, 0x263A, 0x263A, 0x263A}}, {"%U %#U", {0x1F600, 65}},
      {"%08.3d|%-08d|", {12, 12}}, {"%6.2d", {-3}}, {"%v %d", {uint8_t(200), int8_t(-3)}},
      // floats: %v shortest, fixed precisions, exponents, special values
      {"%v %v %v %v %v %v", {1e6, 0.1, 3.5, 100000.0, 1234567.0, 123456.7}},
      {"%v %v %v %v", {1e-5, 0.0001, 1e21, 1e20}}, {"%v %v", {float(0.1f), float(16777216.0f)}},
      {"%f %.2f %5.2f %-8.3f| %08.3f %+.1f", {3.14159, 3.14159, 3.14159, 3.14159, -3.14159, 2.0}},
      {"%e %.3e %E %g %G %.3g %.10g", {123456.789, 123456.789, 0.000123, 0.000012345, 1e-7, 1234.5678, 1.0 / 3}},
      {"%g %g %.0f %.0f %.0f", {100000.0, 1000000.0, 0.5, 1.5, 2.5}},
      {"%v %v %v %f %5.1f %05.1f %+v", {inf, -inf, nan, inf, -inf, nan, nan}},
      {"%v %.1f %v", {0.0, -0.0, -0.0}}, {"%#v %#.3g %#g %#.0f", {1.0, 1.0, 100000.0, 3.0}},
      {"%x %X %.2x %b", {1.5, -0.75, 3.0, 1.0}}, {"%6.2f%%", {99.5}},
      // strings
      {"%s|%10s|%-10s|%.2s|%5.1s|", {"hello", "hi", "hi", "hello", "hello"}},
      {"%q %+q %#q %#q", {"a\"b\\c\n\t\x01\x7f", "héllo ☺", "back`tick", "plain"}},
      {"%q", {"\xff\xfe ok \u00a0 \u2028 \U0001F600 \u200b"}}, {"%x % x %#x %X % #x", {"hi", "hi", "hi", "\xff", "ab"}},
      {"%05s|%-05s|%.1q", {"ab", "ab", "héllo"}}, {"%3s|%-4s|", {"日本語x", "日本"}}, {"%s %v", {std::string(), ""}},
      // bools, nil, bad verbs
      {"%t %v %5t|%-6v|", {true, false, true, false}}, {"%d", {"str"}}, {"%s", {5}}, {"%t", {1.5}},
      {"%d %s", {true, nullptr}}, {"%v %d", {nullptr, nullptr}}, {"%z", {3}}, {"%5t", {42}},
      // missing, extra, no verb, bad index, star arguments
      {"%d %d", {1}}, {"%d", {1, "x", nullptr, 2.5}}, {"abc%", {}}, {"%!", {}}, {"%%d %d%%", {5}},
      {"%[2]d %[1]d", {1, 2}}, {"%[3]d", {1}}, {"%[1]d %d", {1, 2}}, {"%*d|%-*d|%.*f", {5, 1, 5, 2, 2, 3.14159}},
      {"%*d", {"x", 1}}, {"%.*d", {-1, 7}}, {"%[x]d", {1}}, {"%[2]*[1]d", {7, 4}},
      // durations, errors, times, bytes, lists and maps
      {"%v %s %d %q", {Duration(1500), Duration(3600000000000), Duration(2000), Duration(-61000000000)}},
      {"%v|%s|%q|%10v|%d", {Error("boom"), Error("boom"), Error("a\"b"), Error("x"), Error("e")}},
      {"%v | %s", {Utc(1700000000, 123000000), Zoned(1700000000, 0, 7200)}},
      {"%v %s %x %q %d %X", {Bytes{"ab"}, Bytes{"ab"}, Bytes{"\x01\xff"}, Bytes{"x\n"}, Bytes{"\x03"}, Bytes{""}}},
      {"%v %d %x %q %5v %s", {std::vector<int>{1, 2, 3}, std::vector<int>{}, std::vector<int>{10, 255},
                               std::vector<std::string>{"a", "b c"}, std::vector<int>{1, 2},
                               std::vector<std::string>{"x", "y"}}},
      {"%v %d", {std::map<std::string, int>{{"b", 2}, {"a", 1}, {"c", 3}}, std::map<std::string, int>{}}},
      {"%v %d %v", {std::vector<double>{0.5, 1e6}, std::vector<std::string>{"q"}, std::vector<std::string>{}}},
      {"%v", {Any(Any::Object{{"k", Any(1.5)}, {"a", Any(Any::Array{Any("x"), Any(true), Any(nullptr)})}})}},
      {"%s", {Any(Any::Array{Any(2.0), Any("y")})}},
      {"%v %T %T %T %T", {Duration(0), 1, "s", std::vector<int>{}, nullptr}},
      // records with field tables
      {"%v|%+v|%s|%d", {t::Rec{"n", 3, {"a", "b"}, {{"k", "v"}, {"a", "z"}}, {true, 1.5}, {}, Duration(1500)},
                        t::Rec{"n", 3, {"a"}, {}, {false, 0}, {}, Duration(60000000000)},
                        t::Rec{"s", -1, {}, {}, {}, {}, Duration(0)}, t::Rec{"x", 7, {}, {{"q", "r"}}, {}, {}, Duration(2)}}},
  };
}

// Goes through the type-erased entry point rather than the variadic Sprintf, because argument
// count and types are known only at run time.
std::string OurSprintf(const Case& c) {
  std::vector<platform::fmtdetail::Arg> args;
  for (const auto& v : c.args) args.push_back(v.arg());
  return platform::fmtdetail::SprintfArgs(c.format, args);
}

TEST(GoFmt, SprintfMatchesGo) {
  // Kept in a variable because each case is used twice, once to build the request and once to
  // format after the peer has answered.
  auto cases = PrintfCases();
  std::string in;
  for (const auto& c : cases) {
    // Starts as an explicit array: a default json is null, so a case without arguments, such as
    // "abc%", would otherwise send null instead of [].
    json args = json::array();
    for (const auto& v : c.args) args.push_back(v.desc());
    in += json{{"op", "sprintf"}, {"format", peers::Hex(c.format)}, {"args", args}}.dump() + "\n";
  }
  // All requests go to the peer in one run, one JSON object per line. dump() without indentation
  // emits no line breaks, so the newline separates requests, and answers are matched to cases by
  // position.
  auto answers = peers::ParseAnswers(peers::RunGoPeer("gofmt", in));
  // ASSERT leaves the test on a mismatch, so the loop below cannot index past the answers.
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(OurSprintf(cases[i]), answers[i].text) << "format " << cases[i].format;
  }
}

TEST(GoFmt, TimesInTheLocalZonePrintItsAbbreviation) {
  const char* old = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv. Later on,
  // old serves just as a flag for whether TZ was set.
  std::string saved = old ? old : "";
  // Must come before both the peer run and our own formatting, as both have to see the Berlin
  // zone. tzset() makes the C library read the changed variable.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // The first case uses a January instant at +1 hour and a July instant at +2 hours, the offsets
  // Berlin has then. The second gives the January instant +2 hours, which does not fit Berlin in
  // winter, so the local abbreviation does not apply.
  std::vector<Case> cases = {{"%v|%s", {Zoned(1768467600, 5000, 3600), Zoned(1784109600, 0, 7200)}},
                             {"%v", {Zoned(1768467600, 0, 7200)}}};
  std::string in;
  for (const auto& c : cases) {
    json args = json::array();
    for (const auto& v : c.args) args.push_back(v.desc());
    in += json{{"op", "sprintf"}, {"format", peers::Hex(c.format)}, {"args", args}}.dump() + "\n";
  }
  auto answers = peers::ParseAnswers(peers::RunGoPeer("gofmt", in));
  // Our texts are produced while TZ is still Berlin, but compared only after it is restored. A
  // failing ASSERT returns at once and would otherwise leave the changed zone to later tests in
  // this process.
  std::vector<std::string> ours;
  for (const auto& c : cases) ours.push_back(OurSprintf(c));
  // Unset and set are restored separately, since putting an empty value into TZ is not the same as
  // removing it.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  ASSERT_EQ(answers.size(), cases.size());
  EXPECT_EQ(ours[0], answers[0].text);
  EXPECT_EQ(ours[1], answers[1].text);
  // Checked apart from Go so that the test cannot pass with both sides printing a bare offset. The
  // bar comes from the format, so CET must end the first time.
  EXPECT_NE(ours[0].find(" CET|"), std::string::npos) << ours[0];
}

// The rows mix strings with other types because Sprint puts a space between two operands only when
// neither is a string, while Sprintln separates all operands and ends with a newline.
TEST(GoFmt, SprintAndSprintlnMatchGo) {
  std::vector<std::vector<V>> rows = {
      {1, 2}, {"a", "b"}, {"a", 1, 2, "b"}, {1.5, "x", true}, {Error("e"), Duration(5), nullptr}, {}, {std::vector<int>{1}, 3}};
  std::string in;
  for (const auto& r : rows) {
    json args = json::array();
    for (const auto& v : r) args.push_back(v.desc());
    in += json{{"op", "sprint"}, {"args", args}}.dump() + "\n";
    in += json{{"op", "sprintln"}, {"args", args}}.dump() + "\n";
  }
  auto answers = peers::ParseAnswers(peers::RunGoPeer("gofmt", in));
  // Each row sends two requests, sprint and then sprintln, so row i owns answers 2i and 2i + 1;
  // row 3 reads answers 6 and 7.
  ASSERT_EQ(answers.size(), rows.size() * 2);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<platform::fmtdetail::Arg> args;
    for (const auto& v : rows[i]) args.push_back(v.arg());
    // Both calls append to their target, so each gets its own string that starts empty.
    std::string p, ln;
    platform::fmtdetail::AppendSprintArgs(p, args);
    platform::fmtdetail::AppendSprintlnArgs(ln, args);
    EXPECT_EQ(p, answers[2 * i].text) << "row " << i;
    EXPECT_EQ(ln, answers[2 * i + 1].text) << "row " << i;
  }
}

// Works without the peer: the inputs are C++ types with no direct Go counterpart, so the expected
// texts are written out.
TEST(GoFmt, TemplateFrontEndTypes) {
  // The variadic front end erases the usual C++ types the way Go values print.
  std::optional<int> none, some = 5;
  auto ptr = std::make_shared<std::string>("p");
  // Neither struct derives from anything or is registered; having a String() or, below, an Error()
  // method is enough for %s to use its result.
  struct Named {
    std::string String() const { return "named!"; }
  };
  struct Failure {
    std::string Error() const { return "failed"; }
  };
  enum class Color { kRed = 2 };
  // An empty optional prints as nil, while a filled one and a shared_ptr print what they hold. The
  // enum prints its underlying number, and the 1500 ms become a nanosecond count under %d but 1.5s
  // under %v in the next check.
  EXPECT_EQ(platform::Sprintf("%v %v %v %s %s %v %d", none, some, ptr, Named{}, Failure{}, Color::kRed,
                              std::chrono::milliseconds(1500)),
            "<nil> 5 p named! failed 2 1500000000");
  EXPECT_EQ(platform::Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s");
  // A char counts as an integer here, so 'A' prints as 65 under %d.
  EXPECT_EQ(platform::Sprintf("%s %d", std::string_view("sv"), 'A'), "sv 65");
  EXPECT_EQ(platform::Errorf("wrap: %w", Error("inner")).text(), "wrap: inner");
  EXPECT_EQ(platform::Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(platform::Sprintln("a", 1), "a 1\n");
}

TEST(GoTime, DurationStringMatchesGo) {
  // The values sit on both sides of the unit changes, such as 999 and 1000 ns. The int64_t minimum
  // is included because its magnitude does not fit in int64_t, so it cannot simply be negated
  // before printing.
  std::vector<int64_t> ns = {0, 1, 999, 1000, 1001, 1500, 999999, 1000000, 1500000, 999999999, 1000000000,
                             1500000000, 61000000000, 3600000000000, 3600500000000, 5400000000000,
                             -1, -1500000, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                             86400000000000, 123456789012345};
  std::string in;
  for (auto n : ns) in += json{{"op", "durstring"}, {"n", n}}.dump() + "\n";
  auto answers = peers::ParseAnswers(peers::RunGoPeer("gofmt", in));
  ASSERT_EQ(answers.size(), ns.size());
  for (size_t i = 0; i < ns.size(); ++i) EXPECT_EQ(Duration(ns[i]).String(), answers[i].text) << ns[i];
}

TEST(GoTime, ParseDurationMatchesGo) {
  // 9223372036854775807ns is the largest duration; one more overflows, yet the same digits with a
  // minus sign are the valid minimum. The hour form ending in 16.854775807s reaches the same limit
  // by adding units. The two byte pairs before s are the micro sign and the Greek letter mu.
  std::vector<std::string> texts = {
      "300ms", "-1.5h", "2h45m", "1.5\xC2\xB5s", "1.5us", "1.5\xCE\xBCs", "0", "", "+0", "-0", "1", "1x", ".s",
      "1.s", ".5s", "-.5m", "9223372036854775807ns", "9223372036854775808ns", "-9223372036854775808ns",
      "2562047h47m16.854775807s", "2562047h47m16.854775808s", "1h1h", "0.3333333333333333333h", "3000000h",
      "1e3s", "1.0000000000000000000001s", "\xffs", "1\xff", "5m\"x\"", "10s5", "-", "+5s", " 5s", "1.5h30m",
      "100000000000000000000ns", "0.000000001s", "0.0000000001s", "1ns1us1ms1s1m1h"};
  std::string in;
  for (const auto& t : texts) in += json{{"op", "parsedur"}, {"s", peers::Hex(t)}}.dump() + "\n";
  auto answers = peers::ParseAnswers(peers::RunGoPeer("gofmt", in));
  ASSERT_EQ(answers.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto d = platform::ParseDuration(texts[i]);
    // Both sides must agree on success before the result is read, since the branches below use
    // either the value or the error. Error texts have to match Go's wording too.
    ASSERT_EQ(d.has_value(), answers[i].ok) << texts[i];
    if (d)
      EXPECT_EQ(std::to_string(d->ns), answers[i].text) << texts[i];
    else
      EXPECT_EQ(d.error().text(), answers[i].text) << texts[i];
  }
}

TEST(GoTime, ParseTimeMatchesGo) {
  // Pairs such as 2020-02-29 and 2021-02-29 test the leap year rule, and others drop a digit,
  // exceed a field's range or vary the separator before the fraction.
  std::vector<std::string> texts = {
      "2020-01-02T03:04:05Z", "2020-01-02T03:04:05.123456789+02:00", "2020-01-02T03:04:05.1234567891Z",
      "2020-02-30T00:00:00Z", "2020-02-29T00:00:00Z", "2021-02-29T00:00:00Z", "2021-13-01T00:00:00Z",
      "2020-01-02 03:04:05Z", "2020-01-02T03:04:05", "2020-01-02T3:04:05Z", "0001-01-01T00:00:00Z",
      "2020-01-02T03:04:05-07:30", "2020-01-02T24:00:00Z", "2020-01-02T03:04:05Zjunk", "x",
      "2020-01-02T03:04:05,5Z", "2020-01-02T03:60:05Z", "2020-1-02T03:04:05Z", "2020-01-02T03:04:05+0200",
      "9999-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.5Z", "2020-01-00T00:00:00Z", "2020-01-02T03:04:05.Z"};
  std::string in;
  for (const auto& t : texts) in += json{{"op", "parsetime"}, {"s", peers::Hex(t)}}.dump() + "\n";
  auto answers = peers::ParseAnswers(peers::RunGoPeer("gofmt", in));
  ASSERT_EQ(answers.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto t = platform::ParseTime(texts[i]);
    ASSERT_EQ(t.has_value(), answers[i].ok) << texts[i] << " go: " << answers[i].text;
    // The Unix seconds are compared along with the text, so a wrong instant is caught even if it
    // prints well. For 1969-12-31T23:59:59.5Z they are -1, because seconds round down and the
    // fraction counts up from there.
    if (t)
      EXPECT_EQ(t->Format() + " " + std::to_string(t->UnixSec()), answers[i].text) << texts[i];
    else
      EXPECT_EQ(t.error().text(), answers[i].text) << texts[i];
  }
}

TEST(GoTime, FormatMatchesGo) {
  struct Row {
    int64_t unix, nsec;
    bool utc;
    int off;
  };
  // The extremes are the first second of year 1 and the last nanosecond of year 9999. 951782400 is
  // 29 February 2000, and -1 at +05:30 must print as 05:29:59 on 1 January 1970. In rows with utc
  // set, off is not used on our side.
  std::vector<Row> rows = {{0, 0, true, 0},          {1700000000, 120000000, true, 0}, {1700000000, 1, false, 3600},
                           {-62135596800, 0, true, 0}, {1700000000, 0, false, -34200}, {253402300799, 999999999, true, 0},
                           {951782400, 500, false, 0}, {-1, 0, false, 19800}};
  std::string in;
  for (const auto& r : rows)
    in += json{{"op", "formattime"}, {"n", r.unix}, {"nsec", r.nsec}, {"utc", r.utc}, {"off", r.off}}.dump() + "\n";
  auto answers = peers::ParseAnswers(peers::RunGoPeer("gofmt", in));
  ASSERT_EQ(answers.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    Time t = rows[i].utc ? Utc(rows[i].unix, rows[i].nsec) : Zoned(rows[i].unix, rows[i].nsec, rows[i].off);
    EXPECT_EQ(t.Format(), answers[i].text) << i;
  }
  // A default Time is the start of year 1, not the Unix epoch.
  EXPECT_EQ(Time{}.Format(), "0001-01-01T00:00:00Z");
  Time now = Time::Now();
  // The round trip must give back the same instant, so Format may not drop any part of the
  // fraction that Now() delivers.
  auto back = platform::ParseTime(now.Format());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Equal(now));
  // The same instant without the zone: printed in UTC, between two local readings.
  Time utc = Time::NowUTC();
  EXPECT_TRUE(utc.Format().ends_with("Z")) << utc.Format();
  // Written as not before and not after, so equal readings from a coarse clock pass.
  EXPECT_FALSE(utc.Before(now));
  EXPECT_FALSE(utc.After(Time::Now()));
}

TEST(GoFmt, QuoteMatchesGo) {
  std::vector<std::string> texts = {"", "plain", "tab\tnl\n", "\"q\" \\", "\x00\x01\x1f\x7f", "é ☺ \U0001F600",
                                    "\xc3\x28 \xe2\x82", "\u00a0\u00ad\u2028\ufeff", "\a\b\f\r\v"};
  // The entry in the list above stops at its leading NUL and is therefore empty. Giving the length
  // of 4 keeps all the bytes, so the NUL is quoted as well.
  texts[4] = std::string("\x00\x01\x1f\x7f", 4);
  std::string in;
  for (const auto& t : texts) in += json{{"op", "quote"}, {"s", peers::Hex(t)}}.dump() + "\n";
  auto answers = peers::ParseAnswers(peers::RunGoPeer("gofmt", in));
  ASSERT_EQ(answers.size(), texts.size());
  // The row number is reported instead of the text, as several entries hold control characters or
  // invalid UTF-8.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(platform::Quote(texts[i]), answers[i].text) << i;
}

}  // namespace
