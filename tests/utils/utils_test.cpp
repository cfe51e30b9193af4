/*
 * Exercises helpers for hardware addresses, random identifiers, sizes, versions, the host address
 * and a closable channel. Deterministic functions run through tables of input and expected result,
 * while random ones are drawn many times and judged by shape and spread. The channel tests use
 * real threads and join them before reading what they recorded. The last two tests replace
 * OpenSSL's process-wide random method through FailingRandom, so whatever runs later in the same
 * process relies on its destructor having put the old method back.
 */
#include "utils/utils.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "utils/failing_random.hpp"
#include "utils/safe_channel.hpp"

using namespace utils;

TEST(Mac, ValidateAndNormalize) {
  struct Case {
    std::string in, want;  // want "" = error
  };
  // Accepted input has 6, 8 or 20 octets, written as pairs with one kind of separator throughout
  // or as dotted groups of four digits. Either form comes back as lower-case pairs joined by
  // colons.
  std::vector<Case> cases = {
      {"01:23:45:67:89:ab", "01:23:45:67:89:ab"},
      {"01-23-45-67-89-AB", "01:23:45:67:89:ab"},
      {"0123.4567.89AB", "01:23:45:67:89:ab"},
      {"01:23:45:67:89:ab:cd:ef", "01:23:45:67:89:ab:cd:ef"},
      {"0123.4567.89ab.cdef", "01:23:45:67:89:ab:cd:ef"},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
      {"0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
      {"01:23:45:67:89", ""},           // five octets
      {"01:23:45:67:89:ab:cd", ""},     // seven
      {"01:23:45-67:89:ab", ""},        // mixed separators
      {"01:23:45:67:89:ag", ""},        // not hex
      {"1:23:45:67:89:ab:", ""},
      {"0123.4567.89ab.", ""},
      {"0123:4567:89ab", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = ValidateAndNormalizeMacAddress(c.in);
    if (c.want.empty()) {
      // The assertion has to stop the test here, because the next lines read the error, which a
      // successful result does not have.
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), "address " + c.in + ": invalid MAC address");
      EXPECT_TRUE(r.error().is(kAddrError));
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Mac, GenerateRandom) {
  // Generated addresses use upper-case hex, unlike the lower case that
  // ValidateAndNormalizeMacAddress returns.
  std::regex form("^[0-9A-F]{2}(:[0-9A-F]{2}){5}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto r = GenerateRandomMacAddress();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 17u);
    EXPECT_TRUE(std::regex_match(*r, form)) << *r;
    int first = std::stoi(r->substr(0, 2), nullptr, 16);
    // In the first octet, bit 0 clear means a unicast address and bit 1 set means a locally
    // administered one. An octet such as 0x06 passes both checks; 0x07 fails the first and 0x04
    // the second.
    EXPECT_EQ(first & 1, 0) << *r;
    EXPECT_EQ(first & 2, 2) << *r;
    seen.insert(*r);
  }
  // With two bits fixed, 46 remain random, so even one repeat in 200 draws is very unlikely; the
  // bound leaves slack and still catches a source that is stuck.
  EXPECT_GT(seen.size(), 190u);
}

TEST(Mac, IntConversions) {
  struct Case {
    int64_t n;
    std::string mac;
  };
  // The values run from zero, which must still be padded to six octets, to 2^48 - 1, the largest
  // that fits in six.
  for (auto c : std::vector<Case>{{0, "00:00:00:00:00:00"},
                                  {1, "00:00:00:00:00:01"},
                                  {0x0123456789ab, "01:23:45:67:89:ab"},
                                  {(int64_t(1) << 48) - 1, "ff:ff:ff:ff:ff:ff"}}) {
    auto hw = IntToMacAddr(c.n);
    ASSERT_TRUE(hw);
    EXPECT_EQ(MacToString(*hw), c.mac);
    EXPECT_EQ(MacAddrToInt(*hw), c.n);
    EXPECT_EQ(join(*hw), std::regex_replace(c.mac, std::regex(":"), ""));
  }
  // 13 hex digits do not cut into octets.
  EXPECT_FALSE(IntToMacAddr(int64_t(1) << 48));
  // Eight octets fit while the top bit is clear; beyond, the largest int64.
  EXPECT_EQ(MacAddrToInt({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), INT64_MAX);
  // The first octet is the most significant: 0x01 lands in the top byte and 0x02 in the lowest.
  EXPECT_EQ(MacAddrToInt({0x01, 0, 0, 0, 0, 0, 0, 0x02}), 0x0100000000000002);
  // Failed conversions are reported on stdout and not through the return value, so the output is
  // captured and compared as a whole; reordering the three calls below changes the expected text.
  testing::internal::CaptureStdout();
  // 0x80 followed by seven zero octets is 2^63, one more than INT64_MAX, so the result saturates.
  // An empty address, two lines down, gives 0 instead.
  EXPECT_EQ(MacAddrToInt({0x80, 0, 0, 0, 0, 0, 0, 0}), INT64_MAX);
  EXPECT_EQ(MacAddrToInt(HardwareAddr(20, 0x11)), INT64_MAX);
  EXPECT_EQ(MacAddrToInt({}), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "strconv.ParseInt: parsing \"8000000000000000\": value out of range\n"
            "strconv.ParseInt: parsing \"1111111111111111111111111111111111111111\": value out of range\n"
            "strconv.ParseInt: parsing \"\": invalid syntax\n");
}

TEST(Mac, RangeGenerator) {
  struct Case {
    int64_t start, end;
    std::vector<std::string> want;
  };
  // Both ends belong to the range, and a start above the end gives a channel that closes without a
  // value. The last case carries from 0xff into the next octet.
  std::vector<Case> cases = {
      {5, 4, {}},
      {5, 5, {"00:00:00:00:00:05"}},
      {0xfe, 0x101, {"00:00:00:00:00:fe", "00:00:00:00:00:ff", "00:00:00:00:01:00", "00:00:00:00:01:01"}},
  };
  for (const auto& c : cases) {
    auto ch = GenerateAllMacAddressesWithinIntRange(c.start, c.end);
    ASSERT_TRUE(ch);
    std::vector<std::string> got;
    while (auto hw = (*ch)->Recv()) got.push_back(MacToString(*hw));
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE((*ch)->Closed());
  }
  // A receiver that stops early closes the channel, and the producer ends.
  auto ch = GenerateAllMacAddressesWithinIntRange(0, 1000000);
  ASSERT_TRUE(ch);
  EXPECT_TRUE((*ch)->Recv());
  (*ch)->Close();
  // Nearly all of the range is still unsent, yet a receive after Close must come back empty.
  EXPECT_FALSE((*ch)->Recv());
}

TEST(MultiErrorText, NumberedLines) {
  EXPECT_EQ(NewMultiError({}).Error(), "");
  auto m = NewMultiError({platform::Error("a"), platform::Error("b")});
  EXPECT_EQ(m.Error(), "Error 1: a\nError 2: b\n");
  // The converted error keeps its kind, its text and the MultiError itself, which can be fetched
  // back by type.
  auto e = m.ToError();
  EXPECT_TRUE(e.is(kMultiError));
  EXPECT_EQ(e.text(), m.message);
  ASSERT_TRUE(e.detail_as<MultiError>());
  EXPECT_EQ(e.detail_as<MultiError>()->message, m.message);
}

TEST(RandomText, LengthsAndAlphabet) {
  std::regex alpha("^[A-Za-z0-9_-]*$");
  // The length counts random bytes, not characters. Each character carries 6 bits and there is no
  // padding, so 40 bytes are 320 bits and need 54 characters, and 1 byte needs 2.
  for (auto [len, chars] : std::vector<std::pair<int64_t, size_t>>{{0, 0}, {1, 2}, {2, 3}, {3, 4}, {40, 54}, {64, 86}}) {
    auto s = MakeRandomStringWithLength(len);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), chars) << len;
    EXPECT_TRUE(std::regex_match(*s, alpha)) << *s;
  }
  EXPECT_NE(*MakeRandomStringWithLength(40), *MakeRandomStringWithLength(40));
  EXPECT_FALSE(MakeRandomStringWithLength(-1));
}

TEST(RandomText, UUIDVersionBits) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  int variant_seen[4] = {};
  for (int i = 0; i < 400; ++i) {
    auto u = MakeUUID();
    ASSERT_TRUE(u);
    ASSERT_TRUE(std::regex_match(*u, form)) << *u;
    seen.insert(*u);
    // Index 19 is the first digit of the fourth group, after 8+1+4+1+4+1 characters. The pattern
    // above has limited it to 8, 9, a or b, so subtracting 8 stays within the four counters.
    variant_seen[std::stoi(u->substr(19, 1), nullptr, 16) - 8]++;
  }
  EXPECT_EQ(seen.size(), 400u);
  for (int v : variant_seen) EXPECT_GT(v, 0);  // the two free variant bits are random
}

TEST(RandomText, RandIntnStaysInRange) {
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    int64_t v = RandIntn(5);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 5);
    seen.insert(v);
  }
  // A thousand draws make it practically certain that each of 0 to 4 turns up, so a missing value
  // points to a skewed range.
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(RandIntn(1), 0);
  EXPECT_EQ(RandIntn(0), 0);
}

TEST(Sizes, SpaceStringToGigaBytes) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // Units are decimal and the result is cut to whole gigabytes: 3000000K is 3, where steps of 1024
  // would give 2, and 999M is 0. A bare number counts as bytes, and a lower-case g is not taken as
  // gigabytes.
  for (const auto& c : std::vector<Case>{{"8G", 8},
                                         {"4096M", 4},
                                         {"1.5G", 1},
                                         {"16384K", 0},
                                         {"2000000000", 2},
                                         {"8g", 0},
                                         {"", 0},
                                         {"GB", 0},
                                         {"ram 32 GB", 32},
                                         {"3000000K", 3},
                                         {"999M", 0}}) {
    EXPECT_EQ(SpaceStringToGigaBytes(c.in), c.want) << c.in;
  }
}

TEST(Versions, Parse) {
  struct Case {
    std::string in;
    Version want;
  };
  // Without exactly three dotted parts everything is zero. A bad number does not discard the
  // suffix, as x.2.3-q shows, and the suffix ends at a second dash.
  for (const auto& c : std::vector<Case>{{"1.19.0-b", {1, 19, 0, "b"}},
                                         {"1.2.3", {1, 2, 3, ""}},
                                         {"1.2.3-b-c", {1, 2, 3, "b"}},
                                         {"1.x.0", {1, 0, 0, ""}},
                                         {"x.2.3-q", {0, 0, 0, "q"}},
                                         {"1.2", {0, 0, 0, ""}},
                                         {"1.2.3.4", {0, 0, 0, ""}},
                                         {"", {0, 0, 0, ""}}}) {
    EXPECT_EQ(stringToVersion(c.in), c.want) << c.in;
    EXPECT_EQ(stringToVersion(c.in), c.want) << c.in << " (second read)";
  }
}

TEST(Versions, IsGreaterVersion) {
  struct Case {
    std::string server, client;
    bool want;
  };
  // Numbers compare by value, so 1.10.0 beats 1.9.99, but suffixes compare as text, so 9 beats 10.
  // Equal versions are not greater.
  for (const auto& c : std::vector<Case>{{"1.19.0-b", "1.18.9-z", true},
                                         {"1.19.0-a", "1.19.0-b", false},
                                         {"1.19.0", "1.19.0", false},
                                         {"2.0.0", "1.x.0", true},
                                         {"1.2.10", "1.2.9", true},
                                         {"1.10.0", "1.9.99", true},
                                         {"1.0.0-9", "1.0.0-10", true},
                                         {"1.0.0-10", "1.0.0-9", false},
                                         {"0.9.0", "1.0.0", false}}) {
    EXPECT_EQ(IsGreaterVersion(c.server, c.client), c.want) << c.server << " vs " << c.client;
  }
}

TEST(Host, GetHostIPIsIPv4AndNotLoopback) {
  std::string ip = GetHostIP();
  if (ip.empty()) GTEST_SKIP() << "no non-loopback IPv4 interface here";
  EXPECT_TRUE(std::regex_match(ip, std::regex(R"(^\d+\.\d+\.\d+\.\d+$)"))) << ip;
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
}

TEST(SafeChannelTest, ClosesOnceFromManyTasks) {
  SafeChannel sc;
  std::vector<std::thread> ts;
  std::atomic<int> released{0};
  // A receiver may block before the close or arrive after it; both must return, otherwise the
  // joins below would hang.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { sc.Recv(); released++; });
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { sc.Close(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(released.load(), 4);
  EXPECT_TRUE(sc.IsClosed());
  EXPECT_TRUE(sc.Chan()->Closed());
  sc.Recv();  // returns at once
  sc.Send();  // does nothing once closed
}

TEST(SafeChannelTest, SendHandsOverToAReceiver) {
  SafeChannel sc;
  std::atomic<bool> got{false};
  std::thread r([&] {
    sc.Recv();
    got = true;
  });
  sc.Send();  // returns only after the receiver took it
  // Send can return before the other thread has set the flag, so the join has to come before the
  // check.
  r.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(sc.IsClosed());
  // On an open channel with no sender the wait runs out and gives false; once closed, the same
  // call gives true.
  EXPECT_FALSE(sc.RecvUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  sc.Close();
  EXPECT_TRUE(sc.RecvUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
}

TEST(RandomSourceFailure, NothingNonRandomIsHandedOut) {
  // Stays in force until the end of the test, including when a failed assertion returns early.
  testrand::FailingRandom failing;
  auto u = MakeUUID();
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().is(kRandomSourceError));
  EXPECT_EQ(u.error().text().rfind("can't create uuids, error: ", 0), 0u) << u.error().text();
  EXPECT_FALSE(MakeRandomStringWithLength(40));
  EXPECT_FALSE(GenerateRandomMacAddress());
  EXPECT_TRUE(MakeRandomStringWithLength(0));  // nothing to draw
}

// The inner braces end the object's life, so the earlier random method is back before the UUID is
// requested.
TEST(RandomSourceFailure, SourceWorksAgainAfterwards) {
  { testrand::FailingRandom failing; }
  EXPECT_TRUE(MakeUUID());
}
