// MAC-address reservations, the pool and the controller's pool operations over a real etcd.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "controller_fixture.hpp"
#include "mac_support.hpp"
#include "support/log_capture.hpp"

namespace {

using controllertest::ControllerTest;
using controllertest::Seconds;
using namespace mactest;

// Runs the reservation manager, the address pool and the controller's pool calls against a live
// store and checks the keys they leave behind. A reservation is a key under /MAC_ADDR/ whose value
// is the holder's instance id, a free address is a key under /macaddrprovider/, and records under
// instances/ decide whether a reservation is stale. The tests act through the manager or
// controller and then read the store directly through dao_, so what a call answers is compared
// with what it stored. Tests that list, count or pop in range mode fill the pool first.
class MacTest : public ControllerTest {};

TEST_F(MacTest, ReservationsAreUniqueCanonicalAndReleasedOnlyByTheirHolder) {
  auto m = MacManagerOver(dao_);
  const std::string key = "/MAC_ADDR/aa:bb:cc:dd:ee:01";
  // Reserve: canonical form, whatever the spelling.
  auto r = m->ReserveAddress("AA:BB:CC:DD:EE:01", "i1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(Value(*dao_, key), "i1");

  // The first four rows spell the held address with other letter case and separators, and must
  // collide on the one canonical key. The last row is well-formed hex but eight bytes long, and
  // only six-byte addresses are accepted.
  struct Refused {
    const char* requested;
    const char* error;
  } refused[] = {
      {"aa:bb:cc:dd:ee:01", "Could not set aa:bb:cc:dd:ee:01, Mac Address is in use"},
      {"AA:BB:CC:DD:EE:01", "Could not set aa:bb:cc:dd:ee:01, Mac Address is in use"},
      {"aa-bb-cc-dd-ee-01", "Could not set aa:bb:cc:dd:ee:01, Mac Address is in use"},
      {"aabb.ccdd.ee01", "Could not set aa:bb:cc:dd:ee:01, Mac Address is in use"},
      {"not a mac", "address not a mac: invalid MAC address"},
      {"aa:bb:cc:dd:ee:ff:00:11", "address aa:bb:cc:dd:ee:ff:00:11: invalid MAC address"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.requested);
    // The id differs from the holder's, so each collision is between two instances.
    auto x = m->ReserveAddress(std::string(c.requested), "i2");
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().text(), c.error);
  }
  EXPECT_EQ(Value(*dao_, key), "i1");  // the holder is untouched
  // A refused spelling must not have left a second key beside the canonical one.
  auto keys = dao_->GetKeysWithPrefix("/MAC_ADDR/");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);

  // Release: only the holder frees it; an absent reservation is no error.
  auto rel = m->ReleaseAddress("aa:bb:cc:dd:ee:01", "i2");
  // The result succeeds and the bool inside tells whether a key was removed, so a request by the
  // wrong holder is false rather than an error.
  ASSERT_TRUE(rel);
  EXPECT_FALSE(*rel);
  EXPECT_EQ(Value(*dao_, key), "i1");
  rel = m->ReleaseAddress("AA:BB:CC:DD:EE:01", "i1");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(*rel);
  EXPECT_EQ(Value(*dao_, key), std::nullopt);
  // The key is already gone, so even the former holder now gets false.
  rel = m->ReleaseAddress("aa:bb:cc:dd:ee:01", "i1");
  ASSERT_TRUE(rel);
  EXPECT_FALSE(*rel);
}

TEST_F(MacTest, RandomAddressesAreLowerCaseLocallyAdministeredUnicast) {
  auto m = MacManagerOver(dao_);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = "r" + std::to_string(i);
    auto a = m->ReserveAddress(std::nullopt, id);
    ASSERT_TRUE(a) << a.error().text();
    // The returned text becomes part of the key, so it must already be canonical; a generator
    // writing upper case would make a key that other lookups miss.
    auto canonical = macAddressManager::Canonical(*a);
    ASSERT_TRUE(canonical);
    EXPECT_EQ(*a, *canonical);
    auto hw = utils::ParseMAC(*a);
    ASSERT_TRUE(hw);
    // The two lowest bits of the first octet carry the group and local flags: 0x02 passes both
    // checks, 0x03 fails this one and 0x00 fails the next.
    EXPECT_EQ((*hw)[0] & 0x01, 0) << *a;  // unicast
    EXPECT_EQ((*hw)[0] & 0x02, 2) << *a;  // locally administered
    EXPECT_EQ(Value(*dao_, "/MAC_ADDR/" + *a), id);
    seen.insert(*a);
  }
  // A set drops repeats, so 50 entries mean that no address was given twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(MacTest, CleaningReadsInPagesAndRemovesExactlyTheStaleOnes) {
  auto data = std::make_shared<macAddressManager::EtcdMacAddressManager>(dao_);
  macAddressManager::MacAddressManager m(data);
  // The reservations are only moments old when the cleaning runs, so the grace must be zero for
  // the stale ones to go.
  m.StaleGrace = Seconds(0);
  std::set<std::string> stale;
  for (int i = 0; i < 750; ++i) {
    char mac[32];
    // The index is spread over the last two octets: 10 gives 00:0a, and 749 gives 02:ed because
    // 749 = 2 * 256 + 237.
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
    std::string id = "inst-" + std::to_string(i);
    ASSERT_TRUE(m.ReserveAddress(std::string(mac), id));
    // Picks 3, 78, 153 and so on up to 678, ten in all. Index 10 is not among them, so the
    // terminated case below is reached.
    if (i % 75 == 3) {
      stale.insert(mac);  // no instance record
    } else if (i == 10) {
      ASSERT_TRUE(PutInstance(*dao_, id, mac, cent_common::kStateTerminated));
    } else {
      ASSERT_TRUE(PutInstance(*dao_, id, mac));
    }
  }
  ASSERT_EQ(stale.size(), 10u);
  ASSERT_TRUE(m.CleanStaleAddresses());
  // 300 + 300 + 150 covers all 750 reservations, and the short third page ends the reading without
  // a further empty one.
  EXPECT_EQ(data->LastPages, (std::vector<int64_t>{300, 300, 150}));
  auto keys = dao_->GetKeysWithPrefix("/MAC_ADDR/");
  ASSERT_TRUE(keys);
  // 750 reservations less the 10 stale ones.
  EXPECT_EQ(keys->size(), 740u);
  // The prefix /MAC_ADDR/ is ten characters long, so the rest of the key is the address.
  for (const auto& k : *keys) EXPECT_FALSE(stale.contains(k.substr(10))) << k;
  EXPECT_TRUE(Value(*dao_, "/MAC_ADDR/02:00:00:00:00:0a"));  // the "Terminated" instance keeps it
}

// Stands between the cleaning and the store: runs a step of a concurrent instance start at
// the worst moment of the cleaning.
class Interleaved : public macAddressManager::EtcdMacAddressManager {
 public:
  using EtcdMacAddressManager::EtcdMacAddressManager;
  // An empty hook is skipped, so a test sets just the steps it needs. beforeDelete runs ahead of
  // every removal attempt, so its step has to bear being repeated.
  std::function<void()> afterInstanceRead, beforeDelete;
  platform::Result<macAddressManager::InstanceKeys> GetAllInstanceIds() override {
    // The read is complete before the hook runs, so whatever the hook writes is missing from the
    // returned ids, as with an instance that starts just after the read.
    auto r = EtcdMacAddressManager::GetAllInstanceIds();
    if (afterInstanceRead) afterInstanceRead();
    return r;
  }
  // The cleaning has already chosen this key when the hook changes the store, so the base class
  // has to notice that the reservation described by seen may no longer be the current one.
  platform::Result<bool> DeleteIfStale(const std::string& key, const macAddressManager::Reservation& seen) override {
    if (beforeDelete) beforeDelete();
    return EtcdMacAddressManager::DeleteIfStale(key, seen);
  }
};

TEST_F(MacTest, CleaningSparesReservationsWhoseInstanceIsOnItsWay) {
  auto data = std::make_shared<Interleaved>(dao_);
  macAddressManager::MacAddressManager m(data);
  m.StaleGrace = Seconds(0);
  // Reserved before the cleaning, instance record written while it runs.
  ASSERT_TRUE(m.ReserveAddress(std::string("02:00:00:00:00:01"), "early"));
  // Reserved between the cleaning's two reads, instance record not yet written.
  data->afterInstanceRead = [&] { ASSERT_TRUE(m.ReserveAddress(std::string("02:00:00:00:00:02"), "late")); };
  // Truly stale, and a stale one that is re-reserved before its removal.
  ASSERT_TRUE(m.ReserveAddress(std::string("02:00:00:00:00:03"), "gone"));
  ASSERT_TRUE(m.ReserveAddress(std::string("02:00:00:00:00:04"), "gone-too"));
  // Called once per removal attempt; both steps look at the store first and therefore act only the
  // first time.
  data->beforeDelete = [&] {
    if (!Value(*dao_, "instances/early")) {
      ASSERT_TRUE(PutInstance(*dao_, "early", "02:00:00:00:00:01"));
    }
    // The key stays the same while its holder changes, so a removal that went by the key alone
    // would take away new-holder's reservation.
    if (Value(*dao_, "/MAC_ADDR/02:00:00:00:00:04") == "gone-too") {
      ASSERT_TRUE(m.ReleaseAddress("02:00:00:00:00:04", "gone-too"));
      ASSERT_TRUE(m.ReserveAddress(std::string("02:00:00:00:00:04"), "new-holder"));
      ASSERT_TRUE(PutInstance(*dao_, "new-holder", "02:00:00:00:00:04"));
    }
  };
  ASSERT_TRUE(m.CleanStaleAddresses());
  EXPECT_EQ(Value(*dao_, "/MAC_ADDR/02:00:00:00:00:01"), "early");
  EXPECT_EQ(Value(*dao_, "/MAC_ADDR/02:00:00:00:00:02"), "late");
  // Proves that the cleaning really removes something; the other three checks would also pass if
  // it did nothing.
  EXPECT_EQ(Value(*dao_, "/MAC_ADDR/02:00:00:00:00:03"), std::nullopt);
  EXPECT_EQ(Value(*dao_, "/MAC_ADDR/02:00:00:00:00:04"), "new-holder");
}

class PoolTest : public ControllerTest {
 protected:
  // PoolClient gives null when it cannot connect, and a fatal failure in the setup keeps the test
  // body from running with a null client.
  void SetUp() override {
    ControllerTest::SetUp();
    client_ = PoolClient(endpoint_);
    ASSERT_TRUE(client_);
  }
  // A controller in range mode over the given range.
  std::shared_ptr<controller::Controller> RangeController(const std::string& range) {
    // Range mode takes both flags as well as a manager and a provider. All controllers made here
    // share client_, so they work on the same pool keys. Pool gives null for a range that
    // ValidateInput rejects, so callers must pass a well-formed one.
    controller::Config cfg;
    cfg.ManageMacAddresses = true;
    cfg.UseMacAddrRange = true;
    auto c = Make(cfg);
    c->MacManager = MacManagerOver(dao_);
    c->MacProvider = Pool(client_, range);
    return c;
  }
  std::set<std::string> PoolAddresses() {
    auto keys = dao_->GetKeysWithPrefix("/macaddrprovider/");
    EXPECT_TRUE(keys);
    std::set<std::string> out;
    // The prefix /macaddrprovider/ is 17 characters long. The set keeps the addresses in byte
    // order, which is also the key order of etcd, and the paging test compares against that order.
    for (auto& k : *keys) out.insert(k.substr(17));
    return out;
  }
  std::shared_ptr<db::EtcdMacAddrProviderClient> client_;
};

TEST_F(PoolTest, RefillAddsWhatIsNeitherFreeNorHeld) {
  // Both ends belong to the range, so it holds ten addresses.
  const std::string range = "02:00:00:00:00:00-02:00:00:00:00:09";
  // In each row, added is the ten addresses of the range less those already free and those held
  // inside it. The second row gives 10 - 3 - 2 = 5; in the third the holder lies outside the range
  // and nothing is subtracted.
  struct Case {
    const char* name;
    std::vector<std::string> pool;    // free before the refill
    std::vector<std::string> held;    // addresses of stored instances
    size_t added;
    std::vector<std::string> skipped;
  } cases[] = {
      {"empty pool, no instances", {}, {}, 10, {}},
      {"three free, two held", {"02:00:00:00:00:00", "02:00:00:00:00:01", "02:00:00:00:00:02"},
       {"02:00:00:00:00:03", "02:00:00:00:00:09"}, 5, {"02:00:00:00:00:03", "02:00:00:00:00:09"}},
      {"a holder outside the range takes no place in it", {}, {"02:00:00:00:01:00"}, 10, {}},
      {"held in another spelling", {}, {"02-00-00-00-00-05"}, 9, {"02:00:00:00:00:05"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys left by the previous row would count as free or held in this one.
    ASSERT_TRUE(dao_->DeleteFromPrefix(""));
    auto ctl = RangeController(range);
    for (const auto& a : c.pool) ASSERT_TRUE(ctl->MacProvider->Set(a));
    int n = 0;
    for (const auto& a : c.held) {
      std::string id = "held-" + std::to_string(n++);
      // The reservation needs its instance record as well: the fill cleans stale reservations
      // first, and with zero grace one without a record would be dropped.
      ASSERT_TRUE(ctl->MacManager->ReserveAddress(a, id));
      ASSERT_TRUE(PutInstance(*dao_, id, a));
    }
    testsupport::LogCapture log;
    ASSERT_TRUE(ctl->FillMacAddressRangeIfDefined());
    std::string text = log.Take();
    auto free = PoolAddresses();
    // For the second row this is 3 + 5 = 8; the two held addresses must stay out of the pool.
    EXPECT_EQ(free.size(), c.pool.size() + c.added);
    for (const auto& s : c.skipped) {
      // The log names the canonical form, so the dashed spelling of the last row has to appear
      // with colons.
      EXPECT_NE(text.find("Skipping " + s), std::string::npos) << text;
      EXPECT_FALSE(free.contains(s));
    }
    EXPECT_NE(text.find("Finished! Enqueued " + std::to_string(c.added) + " mac addresses"), std::string::npos);
    // A second refill has nothing to add.
    testsupport::LogCapture again;
    // Every address of the range is now either free or held, so this fill must leave the pool
    // exactly as it was.
    ASSERT_TRUE(ctl->FillMacAddressRangeIfDefined());
    EXPECT_NE(again.Take().find("No mac addresses to generate"), std::string::npos);
    EXPECT_EQ(PoolAddresses(), free);
  }
}

TEST_F(PoolTest, ListPagesThroughThePoolWithoutSkippingOrRepeating) {
  auto ctl = RangeController("02:00:00:00:00:00-02:00:00:00:00:02");
  ASSERT_TRUE(ctl->FillMacAddressRangeIfDefined());
  auto first = ctl->ListMacAddresses(2, "");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<std::string>{"02:00:00:00:00:00", "02:00:00:00:00:01"}));
  // The second argument is the last address already seen and is itself left out. Three addresses
  // in pages of two therefore come as two, one and none.
  auto second = ctl->ListMacAddresses(2, "02:00:00:00:00:01");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<std::string>{"02:00:00:00:00:02"}));
  auto end = ctl->ListMacAddresses(2, "02:00:00:00:00:02");
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());

  // A larger pool with a key that is a prefix of another's text: pages of 7 to the end.
  ASSERT_TRUE(dao_->DeleteFromPrefix(""));
  // 0x01f3 is 499, and address zero makes it 500.
  auto big = RangeController("02:00:00:00:00:00-02:00:00:00:01:f3");  // 500 addresses
  ASSERT_TRUE(big->FillMacAddressRangeIfDefined());
  // This key sorts ahead of the sixteen addresses 02:00:00:00:00:00 to 0f, which all begin with
  // its text. Continuing after everything with that prefix, rather than after the key itself,
  // would skip them.
  ASSERT_TRUE(big->MacProvider->Set("02:00:00:00:00:0"));  // not an address, but a key
  std::vector<std::string> all;
  std::string last;
  while (true) {
    auto page = big->ListMacAddresses(7, last);
    ASSERT_TRUE(page);
    // A short page does not end the loop, only an empty one does: 501 keys make 71 full pages, one
    // of four, and then the empty page.
    if (page->empty()) break;
    ASSERT_LE(page->size(), 7u);
    all.insert(all.end(), page->begin(), page->end());
    last = page->back();
  }
  auto expected = PoolAddresses();
  // The list is compared in order and with any repeats, so a skipped, doubled or misplaced key
  // fails here.
  EXPECT_EQ(all, std::vector<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(all.size(), 501u);
}

TEST_F(PoolTest, PopTakesEachAddressOnceAndAnEmptyPoolAnswersAtOnce) {
  auto ctl = RangeController("02:00:00:00:00:00-02:00:00:00:00:09");
  ASSERT_TRUE(ctl->FillMacAddressRangeIfDefined());
  std::set<std::string> popped;
  for (int i = 0; i < 10; ++i) {
    auto hw = ctl->MacProvider->Pop();
    ASSERT_TRUE(hw) << hw.error().text();
    popped.insert(utils::MacToString(*hw));
  }
  EXPECT_EQ(popped.size(), 10u);
  // The cast holds because Pool always builds the provider over an EtcdDataProvider.
  auto data = std::static_pointer_cast<macaddressprovider::EtcdDataProvider>(ctl->MacProvider->dao);
  // The counter already includes the ten pops above, so only the difference belongs to the next
  // one.
  int64_t reads = data->client->PopReads.load();
  auto none = ctl->MacProvider->Pop();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Mac addresses exhausted");
  // A single read is enough to find the pool empty; any retry would raise the difference above
  // one.
  EXPECT_EQ(data->client->PopReads.load() - reads, 1);
  auto count = ctl->CountMacAddresses();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
}

TEST_F(PoolTest, PurgeCountsAndInUse) {
  auto ctl = RangeController("02:00:00:00:00:00-02:00:00:00:00:09");
  ASSERT_TRUE(ctl->FillMacAddressRangeIfDefined());
  auto count = ctl->CountMacAddresses();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 10);
  ASSERT_TRUE(PutInstance(*dao_, "a", "02:00:00:00:00:01"));
  ASSERT_TRUE(PutInstance(*dao_, "b", "02:00:00:00:00:02", cent_common::kStateTerminated));
  ASSERT_TRUE(PutInstance(*dao_, "c", std::nullopt));
  auto inUse = ctl->CountInUse();
  ASSERT_TRUE(inUse);
  // Counting goes by the stored address and not by the state: terminated instance b counts, while
  // c has no address and does not.
  EXPECT_EQ(*inUse, 2);
  ASSERT_TRUE(ctl->PurgeMacAddresses());
  count = ctl->CountMacAddresses();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
}

TEST_F(PoolTest, OperationsOutsideRangeModeAnswerNotConfigured) {
  controller::Config off;
  controller::Config managed;
  managed.ManageMacAddresses = true;
  // The second row has a manager but no provider, so having MAC management on is not enough for
  // the pool operations.
  struct Case {
    const char* name;
    controller::Config cfg;
    bool manager;
  } cases[] = {{"MAC management off", off, false}, {"MAC management on, no range", managed, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctl = Make(c.cfg);
    if (c.manager) ctl->MacManager = MacManagerOver(dao_);
    const std::string want = "Not configured with mac address range";
    auto fill = ctl->FillMacAddressRangeIfDefined();
    ASSERT_FALSE(fill);
    EXPECT_EQ(fill.error().text(), want);
    auto purge = ctl->PurgeMacAddresses();
    ASSERT_FALSE(purge);
    EXPECT_EQ(purge.error().text(), want);
    auto list = ctl->ListMacAddresses(10, "");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), want);
    auto count = ctl->CountMacAddresses();
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().text(), want);
    auto inUse = ctl->CountInUse();
    ASSERT_FALSE(inUse);
    EXPECT_EQ(inUse.error().text(), want);
  }
  // With a manager but no range, the fill still cleans stale reservations first.
  auto m = MacManagerOver(dao_);
  // No record is written for this id and MacManagerOver sets zero grace, so the reservation is
  // stale at once.
  ASSERT_TRUE(m->ReserveAddress(std::string("02:00:00:00:00:07"), "no-such-instance"));
  auto ctl = Make(managed);
  ctl->MacManager = m;
  EXPECT_FALSE(ctl->FillMacAddressRangeIfDefined());
  EXPECT_EQ(Value(*dao_, "/MAC_ADDR/02:00:00:00:00:07"), std::nullopt);
}

TEST_F(PoolTest, CountFailureIsAnErrorNotZero) {
  // A store that refuses connections (the client is made without Connect's probe).
  db::etcd::Config cfg;
  // Nothing listens on the port, so the count meets a refused connection.
  cfg.Client.endpoints = {"127.0.0.1:" + std::to_string(testsupport::ClosedPort())};
  cfg.Client.dial_timeout = Seconds(1);
  cfg.RequestTimeout = Seconds(1);
  auto c = std::make_shared<db::EtcdMacAddrProviderClient>(cfg);
  auto made = platform::etcd::Client::New(cfg.Client);
  ASSERT_TRUE(made);
  // PoolClient would return null here because its Connect fails, so the inner client is put in
  // place by hand.
  c->Client = *made;
  macaddressprovider::EtcdDataProvider data(c, 100);
  testsupport::LogCapture log;
  auto n = data.Count();
  ASSERT_FALSE(n);
  // One try through the time-limit wrapper, not a hundred.
  auto lines = testsupport::Lines(log.Take());
  // The number of logged failures stands for the number of tries.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Error while trying to count mac addrs") != std::string::npos; }),
            1);
}

}  // namespace
