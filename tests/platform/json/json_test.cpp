// Behaviours of the JSON layer that the record tables of the system do not reach: embedding
// rules, nil handling, bytes, interface values, value errors.
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace jt {
struct Inner {
  std::string A;
  std::string B;
  int64_t C = 0;
};
struct Other {
  std::string A;
  std::string D;
};
// The shared base that lets Outer hold another record through a pointer without naming its
// concrete type. The name given here is the one the decoder's type error quotes when the pointer
// is null, as asserted further down.
struct Iface : platform::reflect::Dynamic {
  static constexpr std::string_view kInterfaceName = "Iface";
};
// Inner and Other both promote "A" at the same depth (a tie: dropped); the outer "B" beats
// the promoted one; "C" is tagged "b2" inside Inner.
struct Outer : Iface, Inner, Other {
  KOVA_DYNAMIC(Outer)
  std::string B;
  // The same C++ type as Always, but registered without NonNil, so an empty list here is written
  // as null while an empty Always is written as [].
  std::vector<int64_t> Nums;
  std::vector<int64_t> Always;
  std::map<std::string, int32_t> M;
  platform::Bytes Raw;
  // Two levels of absence: without a value the key is left out, while a present but empty list
  // still writes "opt":[].
  std::optional<std::vector<std::string>> OptList;
  std::shared_ptr<Iface> Next;
  // Eight bits wide so that the range errors can be provoked with small numbers: 127 and -128 are
  // the last values that fit.
  int8_t Small = 0;
  platform::Time When;
  platform::Duration Wait;
};
}  // namespace jt
KOVA_DECLARE_TYPE(jt::Inner);
KOVA_DECLARE_TYPE(jt::Other);
KOVA_DECLARE_TYPE(jt::Outer);
KOVA_DEFINE_RECORD(jt::Inner, "Inner", KOVA_FIELD(A, ""), KOVA_FIELD(B, ""), KOVA_FIELD(C, "b2"));
KOVA_DEFINE_RECORD(jt::Other, "Other", KOVA_FIELD(A, ""), KOVA_FIELD(D, "d", platform::reflect::OmitEmpty));
// The order of these entries is the order of the keys in the text. The embedded records come
// first, so b2 and d precede B, and the exact comparisons below depend on that.
KOVA_DEFINE_RECORD(jt::Outer, "Outer",
                   KOVA_EMBED(jt::Inner),
                   KOVA_EMBED(jt::Other),
                   KOVA_FIELD(B, ""),
                   KOVA_FIELD(Nums, "nums"),
                   KOVA_FIELD(Always, "always", platform::reflect::NonNil),
                   KOVA_FIELD(M, "m"),
                   KOVA_FIELD(Raw, "raw"),
                   KOVA_FIELD(OptList, "opt", platform::reflect::OmitEmpty),
                   KOVA_FIELD(Next, "next"),
                   KOVA_FIELD(Small, "small"),
                   KOVA_FIELD(When, "when"),
                   KOVA_FIELD(Wait, "wait"));

namespace json = platform::json;
using jt::Outer;

TEST(Json, EmbeddingNilsAndBytes) {
  Outer o;
  // The qualification is required: Inner and Other both have an A, so a plain o.A would not
  // compile. Neither the key nor this text may show up in the output.
  o.jt::Inner::A = "hidden";
  // Outer::B hides this member, so it too must be named through its base. Only "outer" may appear
  // under the key B.
  o.jt::Inner::B = "shadowed";
  o.C = 3;
  o.D = "";
  o.B = "outer";
  // Five nanoseconds after the epoch, which forces all nine fraction digits into the text.
  o.When = platform::Time::Unix(0, 5);
  o.Wait = platform::Duration(-7);
  EXPECT_EQ(*json::Marshal(o),
            R"({"b2":3,"B":"outer","nums":null,"always":[],"m":null,"raw":null,"next":null,"small":0,)"
            R"("when":"1970-01-01T00:00:00.000000005Z","wait":-7})");
  o.Nums = {1, -2};
  o.Always = {3};
  o.M = {{"z", 1}, {"a<", 2}};
  // The explicit length of 5 matters because the first byte is NUL and would otherwise end the
  // literal. The bytes 00 ff 10 become AP8Q, and the remaining two, "hi", become aGk= with one
  // pad.
  o.Raw.data = std::string("\x00\xff\x10hi", 5);
  o.OptList = std::vector<std::string>{};  // present and empty: []
  o.D = "d";
  auto next = std::make_shared<Outer>();
  next->B = "inner";
  o.Next = next;
  std::string text = *json::Marshal(o);
  EXPECT_EQ(text,
            R"({"b2":3,"d":"d","B":"outer","nums":[1,-2],"always":[3],"m":{"a\u003c":2,"z":1},"raw":"AP8QaGk=","opt":[],)"
            R"("next":{"b2":0,"B":"inner","nums":null,"always":[],"m":null,"raw":null,"next":null,"small":0,)"
            R"("when":"0001-01-01T00:00:00Z","wait":0},"small":0,"when":"1970-01-01T00:00:00.000000005Z","wait":-7})");

  // Reading it back: the nested interface value is filled because it already holds a record.
  Outer back;
  back.Next = std::make_shared<Outer>();
  ASSERT_TRUE(json::Unmarshal(text, back));
  EXPECT_EQ(back.B, "outer");
  EXPECT_EQ(back.C, 3);
  EXPECT_EQ(back.D, "d");
  EXPECT_EQ(back.jt::Inner::A, "");  // the dropped key reads nowhere
  EXPECT_EQ(back.Raw, o.Raw);
  EXPECT_EQ(back.M, o.M);
  EXPECT_EQ(back.OptList, o.OptList);
  EXPECT_EQ(back.When, o.When);
  EXPECT_EQ(back.Wait.ns, -7);
  ASSERT_TRUE(back.Next);
  // The cast is valid because back.Next was created as an Outer above and decoding is expected to
  // fill that object in place.
  EXPECT_EQ(static_cast<Outer&>(*back.Next).B, "inner");

  // A nil interface value cannot be filled: a type error, the rest still decoded.
  Outer nil_next;
  // The failing key comes before B on purpose: finding "after" in B shows that decoding went on
  // past the error.
  auto st = json::Unmarshal(R"({"next":{"B":"x"},"B":"after"})", nil_next);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal object into Go struct field Outer.next of type Iface");
  EXPECT_EQ(nil_next.B, "after");
  // null empties lists, maps, bytes, optionals and interfaces, and leaves plain values.
  ASSERT_TRUE(json::Unmarshal(R"({"nums":null,"m":null,"raw":null,"opt":null,"next":null,"B":null,"small":null})", back));
  EXPECT_TRUE(back.Nums.empty());
  EXPECT_TRUE(back.M.empty());
  EXPECT_TRUE(back.Raw.data.empty());
  EXPECT_FALSE(back.OptList);
  EXPECT_FALSE(back.Next);
  EXPECT_EQ(back.B, "outer");
}

TEST(Json, ValueErrors) {
  struct Case {
    std::string input, err;
  };
  // 128 and -129 each lie one step outside int8. For a map the error names the element type,
  // int32, but the path stops at the field m and leaves out the key.
  for (const auto& c : std::vector<Case>{
           {R"({"small":128})", "json: cannot unmarshal number 128 into Go struct field Outer.small of type int8"},
           {R"({"small":-129})", "json: cannot unmarshal number -129 into Go struct field Outer.small of type int8"},
           {R"({"wait":"1s"})", "json: cannot unmarshal string into Go struct field Outer.wait of type time.Duration"},
           {R"({"m":{"k":"v"}})", "json: cannot unmarshal string into Go struct field Outer.m of type int32"},
           {R"({"nums":{}})", "json: cannot unmarshal object into Go struct field Outer.nums of type []int"},
       }) {
    Outer o;
    auto st = json::Unmarshal(c.input, o);
    ASSERT_FALSE(st) << c.input;
    EXPECT_EQ(st.error().text(), c.err);
  }
  // February 2024 has 29 days, so the text has the right shape but names no real day. Only the
  // start of the message is compared.
  Outer bad_time;
  auto st = json::Unmarshal(R"({"when":"2024-02-30T00:00:00Z"})", bad_time);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("parsing time", 0), 0u);

  // Values Go refuses to write.
  EXPECT_EQ(json::Marshal(double(NAN)).error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(json::Marshal(-double(INFINITY)).error().text(), "json: unsupported value: -Inf");
  platform::Time far;
  // That is 3,660,000 days, about 10,020 years, so the year passes 9999 whether counted from year
  // 1 or from 1970. The cast keeps the product out of 32-bit arithmetic.
  far.sec = int64_t(10000) * 366 * 86400;
  EXPECT_EQ(json::Marshal(far).error().text(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
}

// Go's base64.StdEncoding as encoding/json uses it for []byte (results taken from Go 1.19).
TEST(Json, BytesDecodeAsGoDecodesThem) {
  struct Case {
    std::string input;
    std::string want;  // decoded bytes
    std::string err;   // "" for none
  };
  // A wrong character or misplaced pad is reported at its own offset, but a group cut short at the
  // offset where it starts: "abcde" fails at 4, "abc" at 0. The JSON escape \n becomes a newline,
  // which is skipped. In "ab==" the unused low bits of b are not zero and are ignored.
  for (const auto& c : std::vector<Case>{{R"("@@@@")", "", "illegal base64 data at input byte 0"},
                                         {R"("abc")", "", "illegal base64 data at input byte 0"},
                                         {R"("ab==")", "i", ""},
                                         {R"("a===")", "", "illegal base64 data at input byte 1"},
                                         {R"("abcd@")", "", "illegal base64 data at input byte 4"},
                                         {R"("ab\ncd")", "i\xb7\x1d", ""},
                                         {R"("abcde")", "", "illegal base64 data at input byte 4"},
                                         {R"("ab=c")", "", "illegal base64 data at input byte 2"},
                                         {R"("abcdab==")", "i\xb7\x1di", ""},
                                         {R"("YQ==")", "a", ""},
                                         {R"("YQ")", "", "illegal base64 data at input byte 0"},
                                         {R"("")", "", ""}}) {
    // A starting value no case expects, so a failed decode that cleared or partly wrote the bytes
    // would be noticed.
    platform::Bytes b{"untouched"};
    auto st = json::Unmarshal(c.input, b);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << c.input << ": " << st.error().text();
      EXPECT_EQ(b.data, c.want) << c.input;
    } else {
      ASSERT_FALSE(st) << c.input;
      EXPECT_EQ(st.error().text(), c.err) << c.input;
      EXPECT_EQ(b.data, "untouched") << c.input;  // a failed decode leaves the value
    }
  }
}

TEST(Json, StringEscapesDecodeAsGoDecodesThem) {
  // \u escapes in every UTF-8 length, surrogate pairs joined, lone or mismatched surrogates
  // each read as U+FFFD; invalid UTF-8 in the text itself read as U+FFFD per byte.
  struct Case {
    std::string input, want;
  };
  for (const auto& c : std::vector<Case>{
           {R"("a\u0041\u00e9\u20ac")", "aA\xc3\xa9\xe2\x82\xac"},
           {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
           {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
           {R"("\ud83d")", "\xef\xbf\xbd"},
           {R"("\ude00x")", "\xef\xbf\xbdx"},
           {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
           {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
           {R"("\uffff")", "\xef\xbf\xbf"},
           {"\"\xff\xc3\"", "\xef\xbf\xbd\xef\xbf\xbd"},
       }) {
    std::string got = "untouched";
    ASSERT_TRUE(json::Unmarshal(c.input, got)) << c.input;
    EXPECT_EQ(got, c.want) << c.input;
  }
}

TEST(Json, TopLevelValuesAndOptions) {
  // At the top level there is no field to carry NonNil, so the non_nil option takes its place, for
  // lists and maps alike.
  std::vector<std::string> empty;
  EXPECT_EQ(*json::Marshal(empty), "null");
  EXPECT_EQ(*json::Marshal(empty, {.non_nil = true}), "[]");
  std::map<std::string, platform::Any> m;
  EXPECT_EQ(*json::Marshal(m, {.non_nil = true}), "{}");
  // 1 << 63 is one more than the largest int64_t, so it prints correctly only if the value stays
  // unsigned all the way to the text.
  platform::Any any(platform::Any::Object{{"n", platform::Any(int64_t(-3))}, {"u", platform::Any(uint64_t(1) << 63)}});
  EXPECT_EQ(*json::Marshal(any), R"({"n":-3,"u":9223372036854775808})");
  EXPECT_TRUE(json::Valid(R"( {"a":[1,2.5e3,true,null,"x"]} )"));
  EXPECT_FALSE(json::Valid(R"({"a":})"));
}
