// The upload builder over a real disk store: heartbeat rules and takeover, the pre-upload
// check, empty parts, refusals, and failures that must roll the upload back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "support/log_capture.hpp"
#include "registry/support/registry_fixture.hpp"

namespace {

using registrytest::Exists;
using registrytest::ReadFile;
using registrytest::Simple;
using registrytest::StringReader;
using registrytest::Tree;
using registrytest::WriteFile;
namespace rl = registry::registry_logic;
namespace storage = registry::storage;
using std::chrono::milliseconds;

constexpr platform::Duration kH(100 * platform::Duration::Millisecond);

class Uploads : public registrytest::RegistryFixture {};

TEST_F(Uploads, HeartbeatRulesAndTakeover) {
  // A longer interval here: the steps below sit between 2·H and 4·H.
  constexpr platform::Duration kH(200 * platform::Duration::Millisecond);
  ASSERT_TRUE(Push("t", Simple("T", {{"a.img", "aaaa"}}), kH));
  rl::VersionBuilder first;
  first.UploadHeartBeat = kH;
  ASSERT_TRUE(first.InitVersion("t", ""));
  EXPECT_TRUE(Exists(V("t/1.upload/.progress")));
  auto check = [] { return rl::CheckVersionCreationRequest("t", "", {}, {"a.img"}, kH); };
  // Alive from its first moment: refused by the check and by a second upload.
  auto c = check();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(rl::kVersionUploadInProgressError));
  auto second = Push("t", Simple("T"), kH);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "version upload in progress for vm t");
  // Heartbeats keep it alive past 4·H.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(milliseconds(200));
    first.UpdateInProgress();
  }
  EXPECT_FALSE(Push("t", Simple("T"), kH));
  // Between 2·H and 4·H after the last heartbeat: the check sees no upload, a push is refused.
  std::this_thread::sleep_for(milliseconds(600));
  auto mid = check();
  ASSERT_TRUE(mid) << mid.error().text();
  EXPECT_TRUE(mid->Images.at("a.img"));
  EXPECT_FALSE(Push("t", Simple("T"), kH));
  // After 4·H the next upload takes the old one over and gets the same number.
  std::this_thread::sleep_for(milliseconds(350));
  testsupport::LogCapture logs;
  rl::VersionBuilder taker;
  taker.UploadHeartBeat = kH;
  ASSERT_TRUE(taker.InitVersion("t", "later"));
  EXPECT_NE(logs.Take().find("Found stale version upload for vm: t , last updated: "), std::string::npos);
  EXPECT_TRUE(Exists(V("t/1.upload")));
  StringReader cfg("name: T2\n");
  ASSERT_TRUE(taker.WriteVmFile({"config.yaml", &cfg}));
  // The abandoned upload, should it wake up, neither commits nor removes the new one.
  StringReader late("late");
  (void)first.WriteVmFile({"nvram", &late});
  auto abandoned = first.Finish();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().text(), "version upload failed for vm t");
  EXPECT_TRUE(Exists(V("t/1.upload/config.yaml")));
  EXPECT_FALSE(Exists(V("t/1.upload/nvram")));
  ASSERT_TRUE(taker.Finish());
  auto vm = rl::GetVm("t");
  ASSERT_TRUE(vm);
  ASSERT_EQ(vm->Versions.size(), 2u);
  EXPECT_EQ(vm->Versions[1].Tag, "later");
  EXPECT_EQ(vm->Name, "T2");
}

TEST_F(Uploads, AnUploadWithoutHeartbeatCountsFromItsDirectorysTime) {
  ASSERT_TRUE(Push("t", Simple("T"), kH));
  // What a crash can leave: an upload directory without a progress file.
  std::filesystem::create_directories(V("t/1.upload"));
  EXPECT_FALSE(Push("t", Simple("T"), kH));
  std::this_thread::sleep_for(milliseconds(450));
  ASSERT_TRUE(Push("t", Simple("T", {}, {}, "after"), kH));
  EXPECT_EQ(rl::GetVm("t")->Versions.size(), 2u);
}

TEST_F(Uploads, PreUploadCheck) {
  ASSERT_TRUE(Push("t", Simple("T", {{"a.img", "a"}}, {{"s1", "s"}}, "v1")));
  auto r = rl::CheckVersionCreationRequest("t", "v2", {"s1", "s2"}, {"a.img", "b.img"}, kH);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->StateFiles, (std::map<std::string, bool>{{"s1", true}, {"s2", false}}));
  EXPECT_EQ(r->Images, (std::map<std::string, bool>{{"a.img", true}, {"b.img", false}}));
  auto clash = rl::CheckVersionCreationRequest("t", "v1", {}, {}, kH);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "version with tag v1 already exist for vm t");
  // A new template: every name mapped, no conflict.
  auto fresh = rl::CheckVersionCreationRequest("new", "v1", {}, {"a.img"}, kH);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->Images.at("a.img"));
  // A template whose first upload is still running reports no conflict; the push is refused.
  rl::VersionBuilder up;
  up.UploadHeartBeat = kH;
  ASSERT_TRUE(up.InitVersion("first", ""));
  EXPECT_TRUE(rl::CheckVersionCreationRequest("first", "", {}, {}, kH));
  EXPECT_FALSE(Push("first", Simple("F"), kH));
  up.succeeded = false;
  (void)up.Finish();
  // Names that are not plain names are refused before anything is looked at.
  for (auto bad : {"../x", "a/b", ".hidden", "", "size"}) {
    auto b = rl::CheckVersionCreationRequest("t", "", {}, {bad}, kH);
    ASSERT_FALSE(b) << bad;
    EXPECT_TRUE(b.error().is(storage::kInvalidNameError)) << bad;
  }
}

TEST_F(Uploads, EmptyPartsAndTags) {
  ASSERT_TRUE(Push("t", Simple("T", {{"held.img", "HELD"}}, {}, "v1")));
  // An empty part for a held image lists it and leaves the file as it was.
  ASSERT_TRUE(Push("t", Simple("T", {{"held.img", ""}}, {}, "")));
  EXPECT_EQ(ReadFile(I("held.img")), "HELD");
  EXPECT_EQ(ReadFile(V("t/1/images")), "held.img\n");
  EXPECT_EQ(ReadFile(V("t/1/tag")), "");
  // An empty part for a name the store does not hold fails the upload.
  auto before = Tree(V("t"));
  auto missing = Push("t", Simple("T", {{"missing.img", ""}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "version upload failed for vm t");
  EXPECT_EQ(Tree(V("t")), before);
  // A tag in use is refused before any directory is made; the empty tag never clashes.
  auto clash = Push("t", Simple("T", {}, {}, "v1"));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is(rl::kVersionAlreadyExistError));
  EXPECT_EQ(Tree(V("t")), before);
  ASSERT_TRUE(Push("t", Simple("T")));
  EXPECT_EQ(rl::GetVm("t")->Versions.size(), 3u);
}

TEST_F(Uploads, RefusedNamesFailTheUploadAndLeaveNothing) {
  ASSERT_TRUE(Push("t", Simple("T")));
  auto before = Tree(tmp_.path());
  struct Case {
    const char* vmFile;
    const char* image;
  };
  const Case cases[] = {
      {"../escape", nullptr}, {"sub/file", nullptr}, {"tag", nullptr},        {"images", nullptr},
      {".progress", nullptr}, {"size", nullptr},     {nullptr, "../../x"},     {nullptr, "a/b"},
      {nullptr, ".hid"},      {nullptr, "tmpsize_1"}, {nullptr, "x\nlisted"},
  };
  for (const auto& c : cases) {
    auto u = Simple("T");
    if (c.vmFile) u.vmFiles[c.vmFile] = "content";
    if (c.image) u.images.push_back({c.image, "content"});
    auto st = Push("t", u);
    ASSERT_FALSE(st) << (c.vmFile ? c.vmFile : c.image);
    EXPECT_EQ(Tree(tmp_.path()), before) << (c.vmFile ? c.vmFile : c.image);
  }
  // A new template whose upload fails leaves no directory.
  auto u = Simple("N");
  u.vmFiles["../x"] = "";
  EXPECT_FALSE(Push("n", u));
  EXPECT_FALSE(Exists(V("n")));
}

TEST_F(Uploads, AStreamThatBreaksOffRollsBack) {
  ASSERT_TRUE(Push("t", Simple("T", {{"a.img", "A"}})));
  auto before = Tree(V("t"));
  rl::VersionBuilder b;
  ASSERT_TRUE(b.InitVersion("t", ""));
  registrytest::BrokenReader broken(3 << 20);
  EXPECT_FALSE(b.WriteImageFile({"big.img", &broken}));
  StringReader more("x");
  EXPECT_FALSE(b.WriteVmFile({"nvram", &more}));  // nothing more after a failure
  EXPECT_FALSE(b.Finish());
  EXPECT_EQ(Tree(V("t")), before);
  EXPECT_FALSE(Exists(I("big.img")));
  // Nothing hidden is left in the content store either.
  EXPECT_EQ(Tree(tmp_ / "images_dir"), (std::vector<std::string>{"a.img"}));
}

TEST_F(Uploads, AWriteFailureFromAFileSizeLimitRollsBack) {
  ASSERT_TRUE(Push("t", Simple("T", {{"a.img", "A"}})));
  auto before = Tree(V("t"));
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto st = Push("t", Simple("T", {{"huge.img", std::string(4 << 20, 'h')}}));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "version upload failed for vm t");
  EXPECT_EQ(Tree(V("t")), before);
  EXPECT_EQ(Tree(tmp_ / "images_dir"), (std::vector<std::string>{"a.img"}));
}

TEST_F(Uploads, AFailedCommitRollsBack) {
  ASSERT_TRUE(Push("t", Simple("T")));
  rl::VersionBuilder b;
  ASSERT_TRUE(b.InitVersion("t", "x"));
  StringReader cfg("name: T\n");
  ASSERT_TRUE(b.WriteVmFile({"config.yaml", &cfg}));
  // Something that is no version takes the committed name: the rename must not replace it.
  WriteFile(V("t/1"), "in the way");
  auto st = b.Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "version upload failed for vm t");
  EXPECT_FALSE(Exists(V("t/1.upload")));
  EXPECT_EQ(ReadFile(V("t/1")), "in the way");
  EXPECT_EQ(rl::GetVm("t")->Versions.size(), 1u);
}

TEST_F(Uploads, TwoUploadsStartedTogether) {
  ASSERT_TRUE(Push("t", Simple("T")));
  for (int round = 0; round < 5; ++round) {
    std::barrier sync(2);
    std::atomic<int> tried{0};
    platform::Status results[2];
    std::thread ts[2];
    for (int i = 0; i < 2; ++i) {
      ts[i] = std::thread([&, i] {
        std::string name = "r" + std::to_string(round) + "-" + std::to_string(i);
        rl::VersionBuilder b;
        sync.arrive_and_wait();
        auto init = b.InitVersion("t", "");
        ++tried;
        if (!init) {
          results[i] = init;
          return;
        }
        // The upload lasts until the other one has started (however late a busy machine runs
        // that thread): the other start meets this upload in progress.
        for (int k = 0; k < 10000 && tried.load() < 2; ++k) std::this_thread::sleep_for(milliseconds(1));
        StringReader cfg("name: T\n"), img(std::string(1 << 20, char('a' + i)));
        bool ok = b.WriteVmFile({"config.yaml", &cfg}) && b.WriteImageFile({name, &img});
        if (!ok) b.succeeded = false;
        results[i] = b.Finish();
      });
    }
    for (auto& t : ts) t.join();
    int ok = results[0].has_value() + results[1].has_value();
    ASSERT_EQ(ok, 1) << round;
    const auto& refused = results[0] ? results[1] : results[0];
    EXPECT_TRUE(refused.error().is(rl::kVersionUploadInProgressError)) << refused.error().text();
    auto vm = rl::GetVm("t");
    ASSERT_TRUE(vm);
    ASSERT_EQ(vm->Versions.size(), size_t(round + 2));
    auto& last = vm->Versions.back();
    ASSERT_EQ(last.Images.size(), 1u);
    EXPECT_EQ(ReadFile(I(last.Images[0])).size(), size_t(1 << 20));
  }
}

TEST_F(Uploads, FinishResetsTheTemplateSize) {
  ASSERT_TRUE(Push("t", Simple("T", {{"a.img", "12345"}})));
  auto vm = rl::GetVm("t");
  EXPECT_EQ(vm->Size, 5);
  EXPECT_EQ(ReadFile(V("t/size")), "5");
  ASSERT_TRUE(Push("t", Simple("T", {{"a.img", ""}, {"b.img", "12"}})));
  EXPECT_EQ(ReadFile(V("t/size")), "0");
  EXPECT_EQ(rl::GetVm("t")->Size, 7);
  EXPECT_EQ(ReadFile(V("t/size")), "7");
}

}  // namespace
