// The index of ready keys on its own: the order in which changes arrive (the watch lags behind
// the process's own calls), loads with the changes seen meanwhile, and its bounds.
#include <gtest/gtest.h>

#include "kovaqueue/ready_index.hpp"

namespace kovaqueue {
namespace {

WatchedChange Put(const std::string& key, int64_t rev, const std::string& value = "v") {
  return WatchedChange{key, true, rev, value, 0};
}
WatchedChange Del(const std::string& key, int64_t rev) { return WatchedChange{key, false, rev, {}, 0}; }

std::vector<std::string> Keys(const ReadyIndex& ix) {
  std::vector<std::string> out;
  for (auto& [k, e] : ix.entries()) out.push_back(k);
  return out;
}

ReadyIndex Loaded(std::vector<KeyValue> keys = {}, int64_t rev = 10, ReadyIndexLimits limits = {}) {
  ReadyIndex ix(limits);
  ix.BeginLoad();
  ix.EndLoad(keys, rev, false);
  return ix;
}

TEST(ReadyIndex, ChangesInTheOrderTheyArrive) {
  struct Case {
    const char* name;
    std::vector<WatchedChange> changes;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"put", {Put("a", 11)}, {"a"}},
      {"put then delete", {Put("a", 11), Del("a", 12)}, {}},
      // The watch reports a write after this process already saw the key go.
      {"late write of a key that went", {Del("a", 12), Put("a", 11)}, {}},
      // A key written again (a release reuses the key) comes back.
      {"written again after it went", {Put("a", 11), Del("a", 12), Put("a", 13)}, {"a"}},
      {"deletion older than the write", {Put("a", 13), Del("a", 12)}, {"a"}},
      {"writes at or before the load are in it", {Put("b", 9), Put("c", 10)}, {}},
      {"several keys stay in key order", {Put("c", 11), Put("a", 12), Put("b", 13)}, {"a", "b", "c"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ix = Loaded();
    for (auto& ch : c.changes) ix.Apply(ch);
    EXPECT_EQ(Keys(ix), c.keys);
  }
}

TEST(ReadyIndex, TellsWhichWritesAreNew) {
  auto ix = Loaded();
  EXPECT_TRUE(ix.Apply(Put("a", 11)));
  EXPECT_FALSE(ix.Apply(Put("a", 11)));  // the watch reporting the process's own post
  EXPECT_TRUE(ix.Apply(Put("a", 12)));   // rewritten
  EXPECT_FALSE(ix.Apply(Del("a", 13)));
  ReadyIndex stale;
  EXPECT_FALSE(stale.Apply(Put("a", 11)));  // not loaded: nothing is known
  EXPECT_EQ(stale.size(), 0u);
}

TEST(ReadyIndex, ALoadIsCompletedByTheChangesSeenMeanwhile) {
  ReadyIndex ix;
  ix.BeginLoad();
  EXPECT_FALSE(ix.live());
  ix.Apply(Put("b", 19));  // already in the read
  ix.Apply(Put("c", 21));  // after it
  ix.Apply(Del("a", 22));  // after it
  ix.EndLoad({{"a", "", 5, 0}, {"b", "", 19, 0}}, 20, false);
  EXPECT_TRUE(ix.live());
  EXPECT_EQ(Keys(ix), (std::vector<std::string>{"b", "c"}));
  // A reload keeps the index usable while it runs; a watch gap does not.
  ix.BeginLoad();
  EXPECT_TRUE(ix.live());
  ix.FailLoad();
  EXPECT_TRUE(ix.live());
  ix.MarkStale();
  EXPECT_FALSE(ix.live());
}

TEST(ReadyIndex, KeepsValuesOfTheFirstKeysOnly) {
  ReadyIndexLimits lim;
  lim.head_values = 2;
  auto ix = Loaded({}, 10, lim);
  ix.Apply(Put("b", 11, "vb"));
  ix.Apply(Put("c", 12, "vc"));
  ix.Apply(Put("d", 13, "vd"));  // third key: its value waits for its turn
  ASSERT_EQ(ix.size(), 3u);
  EXPECT_TRUE(ix.Find("b")->has_value);
  EXPECT_TRUE(ix.Find("c")->has_value);
  EXPECT_FALSE(ix.Find("d")->has_value);
  EXPECT_EQ(ix.Find("d")->kv.value, "");
  ix.Apply(Put("a", 14, "va"));  // a new head keeps its value
  EXPECT_TRUE(ix.Find("a")->has_value);
  // A window read brings values in, and drops the keys it did not find in its span.
  ix.Window("c", "", {{"c", "vc", 12, 0}, {"d", "vd", 13, 0}, {"e", "ve", 15, 0}}, 15, true);
  EXPECT_EQ(Keys(ix), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(ix.Find("d")->has_value);
  EXPECT_EQ(ix.Find("d")->kv.value, "vd");
  ix.Window("a", "c", {{"b", "vb", 11, 0}}, 16, true);
  EXPECT_EQ(Keys(ix), (std::vector<std::string>{"b", "c", "d", "e"}));
}

TEST(ReadyIndex, BoundedInKeysAndValues) {
  ReadyIndexLimits lim;
  lim.max_keys = 3;
  lim.head_values = 10;
  lim.max_values = 2;
  auto ix = Loaded({}, 10, lim);
  for (int i = 0; i < 5; ++i) ix.Apply(Put(std::string(1, char('b' + i)), 11 + i));
  // The first three keys are kept; the index knows that keys may follow them.
  EXPECT_EQ(Keys(ix), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(ix.truncated());
  EXPECT_EQ(ix.values(), 2u);
  EXPECT_TRUE(ix.Find("b")->has_value);
  EXPECT_FALSE(ix.Find("d")->has_value);
  // A key past the last one kept stays unknown; one before it pushes the last one out.
  ix.Apply(Put("z", 20));
  EXPECT_EQ(Keys(ix), (std::vector<std::string>{"b", "c", "d"}));
  ix.Apply(Put("a", 21));
  EXPECT_EQ(Keys(ix), (std::vector<std::string>{"a", "b", "c"}));
  // A load that found more keys than it read is truncated as well.
  ix.BeginLoad();
  ix.EndLoad({{"a", "", 21, 0}}, 30, true);
  EXPECT_TRUE(ix.truncated());
  ix.BeginLoad();
  ix.EndLoad({{"a", "", 21, 0}}, 31, false);
  EXPECT_FALSE(ix.truncated());
}

TEST(ReadyIndex, DecodesOnceAndSharesTheTask) {
  auto ix = Loaded();
  ix.Apply(Put("a", 11, "not a payload"));
  auto* e = ix.Find("a");
  ASSERT_TRUE(e);
  ix.Decode(*e);
  ix.Decode(*e);
  EXPECT_EQ(ix.decodes, 1u);
  EXPECT_EQ(e->task, nullptr);
  EXPECT_TRUE(e->error.has_value());
}

}  // namespace
}  // namespace kovaqueue
