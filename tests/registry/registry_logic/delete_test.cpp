// Deleting and reverting templates: the content files that other versions or templates
// list survive, deletions that meet an upload in progress delete nothing, and a removal that
// fails part-way keeps what the remaining versions need.
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "registry/support/registry_fixture.hpp"

namespace {

using registrytest::Exists;
using registrytest::Simple;
using registrytest::WriteFile;
namespace rl = registry::registry_logic;

// Checks what DeleteVersion and DeleteVmAndFiles leave behind on a real disk store. Build sets up
// two templates whose file lists overlap; a test then deletes, and compares the remaining version
// numbers and the files on disk with what the surviving lists still need. For failures part-way,
// two forwarding wrappers are installed between the registry logic and the disk store, after Build
// has filled it through the plain one.
class Deletion : public registrytest::RegistryFixture {
 protected:
  // t: versions 0..3, each with its own image and state file, all sharing "base.img";
  // u: one version sharing "base.img" and "t1.img".
  void Build() {
    for (int i = 0; i < 4; ++i) {
      std::string n = std::to_string(i);
      // Only version 0 carries bytes for base.img; the empty part in versions 1 to 3 lists the
      // held file without writing it. For i = 2 the version gets t2.img, s2 and tag2.
      ASSERT_TRUE(Push("t", Simple("T", {{"base.img", i == 0 ? "B" : ""}, {"t" + n + ".img", "img" + n}},
                                  {{"s" + n, "state" + n}}, "tag" + n)));
    }
    // Both parts are empty, which works only for images the store already holds, so t has to be
    // pushed first.
    ASSERT_TRUE(Push("u", Simple("U", {{"base.img", ""}, {"t1.img", ""}})));
  }
  // Gives an empty list when the template cannot be read, so a template without versions and a
  // missing one look the same here.
  std::vector<int> Numbers(const std::string& id) {
    auto vm = rl::GetVm(id);
    std::vector<int> out;
    if (vm) {
      for (auto& v : vm->Versions) out.push_back(int(v.Number));
    }
    return out;
  }
};

TEST_F(Deletion, RevertRemovesTheChosenVersionAndLaterOnesAndOnlyUnlistedFiles) {
  struct Case {
    const char* tag;
    int number;
    std::vector<int> left;
    const char* error;  // "" : succeeds
  };
  // An empty tag and the number -1 mean "not given"; with neither, only the newest version goes.
  // "tag1" selects version 1, so 1, 2 and 3 go and {0} is left. When both are given they must
  // point at the same version: the last two rows mix versions 1 and 3, and delete nothing.
  const Case cases[] = {
      {"", -1, {0, 1, 2}, ""},
      {"", 2, {0, 1}, ""},
      {"tag1", -1, {0}, ""},
      {"", 0, {}, ""},
      {"nope", -1, {0, 1, 2, 3}, "Did not find any versions with tag nope ,for VM t"},
      {"", 7, {0, 1, 2, 3}, "Did not find any versions with version number 7 for VM t"},
      {"tag1", 3, {0, 1, 2, 3}, "Did not find any versions with version number 3 for VM t"},
      {"tag3", 1, {0, 1, 2, 3}, "Did not find any versions with tag tag3 ,for VM t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.number));
    // Each case needs an untouched store, so the fixture's directory object is destroyed and
    // rebuilt in place. The two lines belong together, because the fixture destroys tmp_ again at
    // its end and needs a live object there. Load then connects the registry logic to the new
    // directory before Build pushes into it.
    tmp_.~TempDir();
    new (&tmp_) registrytest::TempDir();
    Load();
    Build();
    auto st = rl::DeleteVersion("t", c.tag, c.number);
    if (*c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_TRUE(st.error().is(rl::kVMVersionDoesNotExist));
    } else {
      ASSERT_TRUE(st) << st.error().text();
    }
    EXPECT_EQ(Numbers("t"), c.left);
    for (int i = 0; i < 4; ++i) {
      // With left = {0}, kept is true for i = 0 alone: t0.img and s0 stay, t1.img stays through u,
      // while s1, t2.img, s2, t3.img and s3 must be gone.
      bool kept = std::find(c.left.begin(), c.left.end(), i) != c.left.end();
      std::string n = std::to_string(i);
      // u lists t1.img: it survives every revert.
      EXPECT_EQ(Exists(I("t" + n + ".img")), kept || i == 1) << n;
      EXPECT_EQ(Exists(S("s" + n)), kept) << n;
    }
    EXPECT_TRUE(Exists(I("base.img")));
  }
  // Version 0 reverted: the template is no longer listed, its directory stays.
  EXPECT_TRUE(Exists(V("t")));
}

TEST_F(Deletion, SharedFilesGoWithTheLastTemplateThatListsThem) {
  Build();
  ASSERT_TRUE(rl::DeleteVmAndFiles("t"));
  // Unlike a revert of version 0, which leaves the directory in place, this removes the template's
  // directory too.
  EXPECT_FALSE(Exists(V("t")));
  EXPECT_TRUE(Exists(I("base.img")));
  EXPECT_TRUE(Exists(I("t1.img")));
  EXPECT_FALSE(Exists(I("t0.img")));
  EXPECT_FALSE(Exists(S("s2")));
  ASSERT_TRUE(rl::DeleteVmAndFiles("u"));
  EXPECT_FALSE(Exists(I("base.img")));
  EXPECT_FALSE(Exists(I("t1.img")));
  // Comparing the whole tree also catches leftovers that the checks by name would miss; only the
  // three store directories may remain.
  EXPECT_EQ(registrytest::Tree(tmp_.path()), (std::vector<std::string>{"images_dir", "state_file_dir", "vm_dir"}));
  auto gone = rl::DeleteVmAndFiles("u");
  ASSERT_FALSE(gone);
  // The two literals join without a space, so the expected text is "Could not find VMu".
  EXPECT_EQ(gone.error().text(), "Could not find VM" "u");
}

TEST_F(Deletion, AnUploadInProgressAnywhereStopsDeletionsBeforeAnythingGoes) {
  Build();
  auto before = registrytest::Tree(tmp_.path());
  rl::VersionBuilder up;
  // The upload belongs to a template that neither deletion names, and it still blocks both.
  ASSERT_TRUE(up.InitVersion("other", ""));
  // A second snapshot is needed because the upload adds its own directory: this one shows that the
  // refused deletions removed nothing, the earlier one that the rollback cleaned up.
  auto treeWithUpload = registrytest::Tree(tmp_.path());
  EXPECT_FALSE(rl::DeleteVmAndFiles("t"));
  EXPECT_FALSE(rl::DeleteVersion("t", "", 1));
  EXPECT_EQ(registrytest::Tree(tmp_.path()), treeWithUpload);
  // Clearing the flag makes Finish roll the upload back, and Finish reports failure even though
  // the rollback itself worked.
  up.succeeded = false;
  EXPECT_FALSE(up.Finish());
  EXPECT_EQ(registrytest::Tree(tmp_.path()), before);
  // An upload of the template itself, too.
  rl::VersionBuilder own;
  ASSERT_TRUE(own.InitVersion("t", ""));
  EXPECT_FALSE(rl::DeleteVersion("t", "", -1));
  EXPECT_FALSE(rl::DeleteVmAndFiles("t"));
  own.succeeded = false;
  (void)own.Finish();
  EXPECT_EQ(registrytest::Tree(tmp_.path()), before);
}

// The disk store with removals that fail on request, to see what a failure part-way leaves.
class FailingVM : public registry::storage::VM {
 public:
  FailingVM(std::shared_ptr<registry::storage::VM> vm, int failAt) : vm_(std::move(vm)), failAt_(failAt) {}
  platform::Status DeleteVersion(int n) override {
    // Fails before the call reaches the disk, so the chosen version stays whole. Versions count
    // from 0, so -1 matches none and turns the failure off.
    if (n == failAt_) return platform::fail("injected failure removing version " + std::to_string(n));
    return vm_->DeleteVersion(n);
  }
  std::shared_ptr<registry::storage::Version> GetVersionByNumber(int n) override { return vm_->GetVersionByNumber(n); }
  std::string ID() const override { return vm_->ID(); }
  platform::Time LastUpdated() override { return vm_->LastUpdated(); }
  platform::Result<std::string> Name() override { return vm_->Name(); }
  platform::Result<std::shared_ptr<registry::storage::VersionUpload>> NewVersion() override {
    return vm_->NewVersion();
  }
  platform::Status SetSize(int64_t s) override { return vm_->SetSize(s); }
  platform::Result<int64_t> Size() override { return vm_->Size(); }
  platform::Result<std::vector<std::shared_ptr<registry::storage::Version>>> Versions() override {
    return vm_->Versions();
  }

 private:
  std::shared_ptr<registry::storage::VM> vm_;
  int failAt_;
};

// Forwards to the disk store, except that Delete can be made to fail before it touches anything
// and Get wraps the template in a FailingVM. List hands out unwrapped templates, so an injected
// version failure reaches only code that obtained the template through Get.
class FailingBackend : public registry::storage::VMBackend {
 public:
  FailingBackend(std::shared_ptr<registry::storage::VMBackend> b, int failVersion, bool failDelete)
      : b_(std::move(b)), failVersion_(failVersion), failDelete_(failDelete) {}
  std::string BaseName() const override { return b_->BaseName(); }
  platform::Result<std::shared_ptr<registry::storage::VM>> Create(std::string_view id) override { return b_->Create(id); }
  platform::Status Delete(std::string_view id) override {
    if (failDelete_) return platform::fail("injected failure removing template");
    return b_->Delete(id);
  }
  DiskSpace DiskInfo() override { return b_->DiskInfo(); }
  platform::Result<std::shared_ptr<registry::storage::VM>> Get(std::string_view id) override {
    auto v = b_->Get(id);
    // A failed lookup is passed on unchanged, so callers see the store's own error.
    if (!v) return v;
    return std::shared_ptr<registry::storage::VM>(std::make_shared<FailingVM>(*v, failVersion_));
  }
  platform::Result<int64_t> GetFileSize(std::string_view p) override { return b_->GetFileSize(p); }
  platform::Time LastUpdated() override { return b_->LastUpdated(); }
  platform::Result<std::vector<std::shared_ptr<registry::storage::VM>>> List() override { return b_->List(); }
  platform::Result<std::unique_ptr<registry::storage::ReadCloserSize>> OpenReader(std::string_view p) override {
    return b_->OpenReader(p);
  }

 private:
  std::shared_ptr<registry::storage::VMBackend> b_;
  int failVersion_;
  bool failDelete_;
};

TEST_F(Deletion, ARemovalThatFailsPartWayKeepsWhatRemainingVersionsNeed) {
  Build();
  // Opens the same directories again and replaces the backend of the registry logic; only the
  // template store is wrapped, while images and state files keep their plain stores.
  auto wrap = [&](int failVersion, bool failDelete) {
    auto b = *registry::dao::LoadDisk(provider_, "vm_dir", "images_dir", "state_file_dir");
    auto failing = std::make_shared<FailingBackend>(b.VMs->vms, failVersion, failDelete);
    rl::InitWithBackend(registry::dao::MakeBackend(failing, b.Images->imgBackend, b.StateFiles->imgBackend));
  };
  // A revert of version 1: 3 goes, 2 fails; 1 and 2 stay (no gap), and so do their files;
  // the files only 3 listed go.
  wrap(2, false);
  auto st = rl::DeleteVersion("t", "", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "injected failure removing version 2");
  // Removing from the newest down is what keeps the numbers contiguous: had version 1 gone before
  // 2 failed, 0 and 2 would be left with a gap.
  EXPECT_EQ(Numbers("t"), (std::vector<int>{0, 1, 2}));
  for (auto f : {"t1.img", "t2.img"}) EXPECT_TRUE(Exists(I(f))) << f;
  EXPECT_TRUE(Exists(S("s2")));
  // The call reported an error, yet the files of the version that did go are still cleaned up.
  EXPECT_FALSE(Exists(I("t3.img")));
  EXPECT_FALSE(Exists(S("s3")));
  // Once the removals work again, the revert completes and the unlisted files go.
  wrap(-1, false);
  // Version 3 is already gone, so the retry has only 2 and 1 left to remove.
  ASSERT_TRUE(rl::DeleteVersion("t", "", 1));
  EXPECT_EQ(Numbers("t"), (std::vector<int>{0}));
  EXPECT_FALSE(Exists(I("t2.img")));
  EXPECT_FALSE(Exists(I("t3.img")));
  EXPECT_TRUE(Exists(I("t1.img")));  // u lists it
  // A template removal that fails deletes no content file.
  wrap(-1, true);
  // The template has to go before its content files. In the other order, this failure would leave
  // version 0 listing t0.img and s0 after they were deleted.
  auto del = rl::DeleteVmAndFiles("t");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), "injected failure removing template");
  EXPECT_TRUE(Exists(I("t0.img")));
  EXPECT_TRUE(Exists(S("s0")));
}

}  // namespace
