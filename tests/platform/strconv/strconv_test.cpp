// Number parsing against Go's own strconv (the gofmt peer): every base and bit size the
// system's callers use, with the value Go returns beside a range error and the error kinds.
// The base-0 64-bit forms, floats and booleans are also checked through the option parser's
// own test.
#include "platform/strconv/strconv.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "peers/go_peer.hpp"

using nlohmann::json;
namespace sc = platform::strconv;

namespace {

TEST(Strconv, IntegersMatchGoPerBaseAndBitSize) {
  struct Shape {
    int base, bits;
  };
  // Base 0 with 64 bits (options), base 10 with 32 bits (log levels), base 10 with 64 bits
  // (HTTP ranges, stored sizes), and a narrow and a hexadecimal shape for the range rules.
  const std::vector<Shape> shapes = {{0, 64}, {10, 32}, {10, 64}, {16, 8}, {2, 0}, {1, 64}, {10, 65}};
  const std::vector<std::string> texts = {
      "0", "42", "-42", "+7", "", "-", "+", "0x1F", "1_000", "017", "ff", "-80", "127", "128", "-128", "-129",
      "255", "256", "101", "2147483647", "2147483648", "-2147483648", "-2147483649", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", " 1", "1 ", "1e3", "99999999999999999999999"};
  std::string in;
  for (const auto& sh : shapes)
    for (const auto& s : texts) {
      in += json{{"op", "parseint"}, {"s", peers::Hex(s)}, {"base", sh.base}, {"bits", sh.bits}}.dump() + "\n";
      in += json{{"op", "parseuint"}, {"s", peers::Hex(s)}, {"base", sh.base}, {"bits", sh.bits}}.dump() + "\n";
    }
  auto ans = peers::ParseAnswers(peers::RunGoPeer("gofmt", in));
  ASSERT_EQ(ans.size(), shapes.size() * texts.size() * 2);
  size_t k = 0;
  for (const auto& sh : shapes)
    for (const auto& s : texts) {
      std::string where = "base " + std::to_string(sh.base) + " bits " + std::to_string(sh.bits) + " \"" + s + "\"";
      int64_t ip = -1;
      auto i = sc::ParseInt(s, sh.base, sh.bits, &ip);
      ASSERT_EQ(i.has_value(), ans[k].ok) << "ParseInt " << where << " go: " << ans[k].text;
      EXPECT_EQ(i ? std::to_string(*i) : i.error().text(), ans[k].text) << "ParseInt " << where;
      if (!i) {
        bool range = i.error().text().ends_with("value out of range");
        EXPECT_EQ(i.error().is(sc::kRangeError), range) << where;
        EXPECT_EQ(i.error().is(sc::kSyntaxError), !range) << where;
        // Go gives the nearest bound with a range error and 0 with any other.
        if (!range) {
          EXPECT_EQ(ip, 0) << where;
        } else if (sh.bits == 32) {
          EXPECT_TRUE(ip == INT32_MAX || ip == INT32_MIN) << where << " " << ip;
        }
      }
      k++;
      uint64_t up = 1;
      auto u = sc::ParseUint(s, sh.base, sh.bits, &up);
      ASSERT_EQ(u.has_value(), ans[k].ok) << "ParseUint " << where << " go: " << ans[k].text;
      EXPECT_EQ(u ? std::to_string(*u) : u.error().text(), ans[k].text) << "ParseUint " << where;
      if (!u && u.error().is(sc::kRangeError) && sh.bits == 8) {
        EXPECT_EQ(up, 255u) << where;
      }
      k++;
    }
}

// Atoi: Go's own for its 64-bit int; with 32 bits (a value kept in an int) the same as
// ParseInt(s, 10, 32) under Atoi's name, as Go's Atoi is where int has 32 bits.
TEST(Strconv, AtoiMatchesGo) {
  const std::vector<std::string> texts = {
      "0", "42", "-42", "+7", "", "-", "+", "--5", "+-5", "-+5", "0x1F", "1_000", "017", " 1", "1 ", "1e3",
      "2147483647", "2147483648", "-2147483648", "-2147483649", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "99999999999999999999999"};
  std::string in;
  for (const auto& s : texts) {
    in += json{{"op", "atoi"}, {"s", peers::Hex(s)}}.dump() + "\n";
    in += json{{"op", "parseint"}, {"s", peers::Hex(s)}, {"base", 10}, {"bits", 32}}.dump() + "\n";
  }
  auto ans = peers::ParseAnswers(peers::RunGoPeer("gofmt", in));
  ASSERT_EQ(ans.size(), texts.size() * 2);
  for (size_t k = 0; k < texts.size(); ++k) {
    const std::string& s = texts[k];
    auto a = sc::Atoi(s);
    ASSERT_EQ(a.has_value(), ans[2 * k].ok) << "\"" << s << "\" go: " << ans[2 * k].text;
    EXPECT_EQ(a ? std::to_string(*a) : a.error().text(), ans[2 * k].text) << "\"" << s << "\"";
    auto a32 = sc::Atoi(s, 32);
    std::string want = ans[2 * k + 1].text;
    if (auto at = want.find("strconv.ParseInt"); at != std::string::npos) want.replace(at, 16, "strconv.Atoi");
    ASSERT_EQ(a32.has_value(), ans[2 * k + 1].ok) << "\"" << s << "\" 32 bits";
    EXPECT_EQ(a32 ? std::to_string(*a32) : a32.error().text(), want) << "\"" << s << "\" 32 bits";
  }
}

}  // namespace
