// The polling follower against the fake service, with the poll interval shortened.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "registry/plugins/azure/azureadl2/tail.hpp"
#include "support/adl_fake.hpp"

namespace {

namespace az = registry::plugins::azure::azureadl2;
using testsupport::AdlFake;

// Drives the polling follower end to end over an in-process fake store. The fixture connects a
// client to the fake and creates the file system; a test then writes through Add, starts TailFile
// and receives lines from the tail's channel, mostly through Take. What the follower reports about
// itself arrives through the logger callback in a list that Logged searches, and both sides lock
// mu because a message can arrive while the test is searching.
class Follow : public testing::Test {
 protected:
  void SetUp() override {
    // The interval is a global that outlives the fixture, so it is set before a tail starts and
    // TearDown assigns it again for whatever runs next.
    az::POLL_DURATION_MS = 30;
    az::AzureInitOptions o;
    o.Account = AdlFake::kAccount;
    o.Key = AdlFake::kKey;
    o.AuthType = "sharedKey";
    o.FileSystemName = "files";
    c = *az::CreateNewADLClientWithOptions(o, fake.Settings());
    ASSERT_TRUE(c->CreateFS());
  }
  void TearDown() override { az::POLL_DURATION_MS = 800; }
  // Appends and commits.
  void Add(const std::string& path, const std::string& text) {
    // O_CREAT lets the first call make the file and O_APPEND keeps what is there, so one helper
    // both starts and extends a file.
    auto f = c->OpenFileForWriting(path, O_APPEND | O_CREAT);
    ASSERT_TRUE(f);
    ASSERT_FALSE((*f)->Write(text.data(), text.size()).err);
    ASSERT_TRUE((*f)->Sync());
  }
  az::Config Cfg() {
    az::Config cfg;
    cfg.Follow = true;
    cfg.ReOpen = true;
    cfg.Poll = true;
    cfg.logger = [this](const std::string& s) {
      std::lock_guard lk(mu);
      logged.push_back(s);
    };
    return cfg;
  }
  // Waits up to 20 seconds for each line, not for the whole batch. A timeout or a closed channel
  // ends the loop early, so a lost line shows up as a shorter vector instead of a hang.
  std::vector<std::string> Take(az::Tail& t, size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto l = t.Lines->RecvFor(std::chrono::seconds(20));
      if (!l) break;
      out.push_back(l->Text);
    }
    return out;
  }
  bool Logged(const std::string& s) {
    std::lock_guard lk(mu);
    for (auto& l : logged)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  // Declared before the client, so it is destroyed after it.
  AdlFake fake;
  std::shared_ptr<az::AdlClient> c;
  std::mutex mu;
  std::vector<std::string> logged;
};

TEST_F(Follow, MustExistOnAMissingFileFails) {
  auto cfg = Cfg();
  cfg.MustExist = true;
  auto t = az::TailFile(c, "none", cfg);
  ASSERT_FALSE(t);
  EXPECT_TRUE(az::IsNotExistError(t.error()));
}

TEST_F(Follow, WaitsForTheFileAndDeliversPartialLinesWhole) {
  auto t = az::TailFile(c, "f", Cfg());
  ASSERT_TRUE(t);
  // Waits up to 20 seconds (2000 times 10 ms) until the follower has reported the file missing;
  // creating it earlier could bypass the waiting path.
  for (int i = 0; i < 2000 && !Logged("Waiting for f to appear..."); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // "sec" has no newline yet, so only "first" may be delivered; the next append completes it to
  // "second".
  Add("f", "first\nsec");
  auto got = Take(**t, 1);
  EXPECT_EQ(got, std::vector<std::string>{"first"});
  Add("f", "ond\nthird\n");
  EXPECT_EQ(Take(**t, 2), (std::vector<std::string>{"second", "third"}));
  // A file that shrinks is read again from its beginning.
  Add("smaller", "again\n");
  // By now f holds 19 bytes (9 + 10) and its replacement 6, so the size falls below the position
  // already read.
  ASSERT_TRUE(c->Rename("smaller", "f"));  // in one step, so the poll never sees it missing
  EXPECT_EQ(Take(**t, 1), std::vector<std::string>{"again"});
  EXPECT_TRUE(Logged("Re-opening truncated file f ..."));
  auto reason = (*t)->Stop();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->text(), "tail should now stop");
  EXPECT_FALSE((*t)->Lines->Recv());  // closed
}

TEST_F(Follow, DeletedFileEndsTheFollowWithoutReOpen) {
  Add("g", "a\n");
  auto cfg = Cfg();
  cfg.ReOpen = false;
  cfg.MustExist = true;
  auto t = az::TailFile(c, "g", cfg);
  ASSERT_TRUE(t);
  EXPECT_EQ(Take(**t, 1), std::vector<std::string>{"a"});
  ASSERT_TRUE(c->Delete("g"));
  EXPECT_FALSE((*t)->Lines->RecvFor(std::chrono::seconds(20)));
  // RecvFor also comes back empty on a timeout, so this check is what shows that the follow ended.
  EXPECT_TRUE((*t)->Lines->Closed());
  EXPECT_TRUE(Logged("Stopping tail as file no longer exists: g"));
}

TEST_F(Follow, LongLinesInPiecesAndStopAtEOF) {
  Add("h", std::string(10, 'a') + std::string(10, 'b') + "ccccc\nlast\n");
  auto cfg = Cfg();
  // The first line has 25 characters and is cut into 10, 10 and 5.
  cfg.MaxLineSize = 10;
  cfg.MustExist = true;
  auto t = az::TailFile(c, "h", cfg);
  ASSERT_TRUE(t);
  auto l1 = (*t)->Lines->RecvFor(std::chrono::seconds(20));
  ASSERT_TRUE(l1);
  EXPECT_EQ(l1->Text, std::string(10, 'a'));
  // StopAtEOF returns once the remaining lines have been delivered.
  std::vector<std::string> rest;
  // The reader has to run beside StopAtEOF: that call waits for the remaining lines to be
  // delivered, and nobody else receives them.
  std::thread reader([&] {
    while (auto l = (*t)->Lines->Recv()) rest.push_back(l->Text);
  });
  (*t)->StopAtEOF();
  reader.join();
  EXPECT_EQ(rest, (std::vector<std::string>{std::string(10, 'b'), "ccccc", "last"}));
}

TEST_F(Follow, StartsAtALocation) {
  Add("s", "0123456789\nxyz\n");
  auto cfg = Cfg();
  cfg.MustExist = true;
  // Offset 5 lies inside the first line, so its tail "56789" arrives as a line. Tell then gives
  // the absolute position 11 + 4 = 15, not the 10 bytes read.
  cfg.Location = az::SeekInfo{5, az::SeekStart};
  auto t = az::TailFile(c, "s", cfg);
  ASSERT_TRUE(t);
  EXPECT_EQ(Take(**t, 2), (std::vector<std::string>{"56789", "xyz"}));
  EXPECT_EQ(*(*t)->Tell(), 15);
}

}  // namespace
