/*
 * Checks, without a server, the key range that covers a prefix and the text form of a key-value
 * record.
 */
#include <gtest/gtest.h>

#include "platform/etcd/client.hpp"

namespace platform::etcd {
namespace {

// Trailing 0xff bytes drop off and the byte before them is raised by one: "ab\xff\xff" gives "ac".
// With no byte left, a single NUL means no upper limit.
TEST(PrefixRangeEnd, Table) {
  struct Case {
    std::string prefix, end;
  } cases[] = {
      {"a", "b"},
      {"instances/", "instances0"},
      {std::string("a\xff", 2), "b"},
      {std::string("ab\xff\xff", 4), "ac"},
      {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
      {std::string("a\xfe", 2), std::string("a\xff", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixRangeEnd(c.prefix), c.end) << c.prefix;
}

TEST(PrefixRangeEnd, EmptyPrefixCoversWholeKeyspace) {
  auto r = RangeRequest::Prefix("");
  EXPECT_EQ(r.key, std::string(1, '\0'));
  EXPECT_EQ(r.range_end, std::string(1, '\0'));
}

// The final zero field is left out of the text.
TEST(KeyValueText, CompactTextFormat) {
  KeyValue kv{"k1", 5, 6, 1, "v", 0};
  EXPECT_EQ(KeyValueText(kv), "key: \"k1\" create_revision: 5 mod_revision: 6 version: 1 value: \"v\"");
}

}  // namespace
}  // namespace platform::etcd
