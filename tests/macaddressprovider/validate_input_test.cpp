/*
 * Runs a table of address range strings through ValidateInput and compares either the exact error
 * text or the number of addresses between the two returned ends.
 */
#include <gtest/gtest.h>

#include "macaddressprovider/provider.hpp"

namespace {

struct Case {
  const char* text;
  const char* error;  // nullptr: accepted
  // Both ends count, so 00 to 09 gives 9 - 0 + 1 = 10. Rejected rows never reach this check.
  int64_t size;       // addresses of an accepted range
};

TEST(ValidateInput, Table) {
  // The limit itself passes: 0f:ff:ff is offset 1048575, hence 1048576 addresses, and 10:00:00 is
  // one too many. Equal ends are refused although they would span one address.
  const Case cases[] = {
      {"00:00:00:00:00:00-00:00:00:00:00:09", nullptr, 10},
      {"02:00:00:00:00:00-02:00:00:0f:ff:ff", nullptr, 1048576},
      {"0200.0000.0000-0200.0000.0001", nullptr, 2},
      {"02:00:00:00:00:00-02:00:00:10:00:00", "Mac address range of 1048577 addresses is over the limit of 1048576 addresses", 0},
      {"00:00:00:00:00:00-FF:FF:FF:FF:FF:FF", "Mac address range of 281474976710656 addresses is over the limit of 1048576 addresses", 0},
      {"", "Empty input", 0},
      {"00:00:00:00:00:00", "missing mac addr range", 0},
      {"00-00-00-00-00-00-00-00-00-00-00-09", "missing mac addr range", 0},
      {"00:00:00:00:00:05-00:00:00:00:00:05", "Cannot generate mac addresses between 00:00:00:00:00:05 and 00:00:00:00:00:05", 0},
      {"00:00:00:00:00:09-00:00:00:00:00:01", "Cannot generate mac addresses between 00:00:00:00:00:09 and 00:00:00:00:00:01", 0},
      {"00:00:00:00:00:00:00:00-00:00:00:00:00:00:00:09", "address 00:00:00:00:00:00:00:00: a range end must have 6 octets", 0},
      {"zz:00:00:00:00:00-00:00:00:00:00:09", "address zz:00:00:00:00:00: invalid MAC address", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = macaddressprovider::ValidateInput(c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(utils::MacAddrToInt(r->second) - utils::MacAddrToInt(r->first) + 1, c.size);
    // The dotted spelling must also come out as six raw octets.
    EXPECT_EQ(r->first.size(), 6u);
  }
}

}  // namespace
