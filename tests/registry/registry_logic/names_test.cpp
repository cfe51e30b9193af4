// Names as a boundary: template ids, file names and download paths that are not plain names
// are refused by every operation, and links planted in each store never lead out of the base
// path. Nothing outside the base path is read, written, created or reported to exist.
#include <gtest/gtest.h>

#include "registry/support/registry_fixture.hpp"

namespace {

using registrytest::Exists;
using registrytest::ReadFile;
using registrytest::Simple;
using registrytest::TempDir;
using registrytest::Tree;
using registrytest::WriteFile;
namespace fs = std::filesystem;
namespace rl = registry::registry_logic;
namespace storage = registry::storage;

class Names : public registrytest::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    // A place outside the base path that looks like a template store.
    WriteFile(out_ / "x/0/config.yaml", "name: Outside\n");
    WriteFile(out_ / "x/0/tag", "");
    WriteFile(out_ / "x/0/images", "secret\n");
    WriteFile(out_ / "x/0/state_files", "");
    WriteFile(out_ / "x/0/nvram", "outside nvram");
    WriteFile(out_ / "secret", "SECRET");
    outside_ = Tree(out_.path());
    ASSERT_TRUE(Push("t", Simple("T", {{"a.img", "A"}}, {{"s", "S"}})));
  }
  void ExpectOutsideUntouched() {
    EXPECT_EQ(Tree(out_.path()), outside_);
    EXPECT_EQ(ReadFile(out_ / "secret"), "SECRET");
  }
  TempDir out_;
  std::vector<std::string> outside_;
};

TEST_F(Names, IdsThatAreNotPlainNamesAreRefusedEverywhere) {
  std::string rel = fs::relative(out_.path(), V("")).string();  // "../../kova-registry-..."
  const std::string ids[] = {"..",
                             "../x",
                             rel + "/x",
                             "a/b",
                             "a\\b",
                             std::string("t\0x", 3),
                             ".hidden",
                             ".",
                             "",
                             std::string(256, 'a'),
                             "size",
                             "tmpsize_1",
                             out_ / "x",
                             "t\n",
                             "\x7f"};
  auto before = Tree(tmp_.path());
  for (const auto& id : ids) {
    SCOPED_TRACE(testing::PrintToString(id));
    auto vm = rl::GetVm(id);
    ASSERT_FALSE(vm);
    EXPECT_TRUE(vm.error().is(storage::kInvalidNameError)) << vm.error().text();
    EXPECT_FALSE(rl::GetVersion(id, "", -1));
    EXPECT_FALSE(rl::GetVersion(id, "", 0));
    EXPECT_FALSE(rl::GetDownloadPath("vm_file", "nvram", id, 0));
    EXPECT_FALSE(rl::DeleteVmAndFiles(id));
    EXPECT_FALSE(rl::DeleteVersion(id, "", -1));
    auto push = Push(id, Simple("X"));
    ASSERT_FALSE(push);
    EXPECT_TRUE(push.error().is(storage::kInvalidNameError)) << push.error().text();
    auto check = rl::CheckVersionCreationRequest(id, "", {}, {"a.img"}, platform::Duration(1000000000));
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().is(storage::kInvalidNameError));
  }
  // 255 bytes is still a name.
  ASSERT_TRUE(Push(std::string(255, 'b'), Simple("Long")));
  EXPECT_TRUE(rl::DeleteVmAndFiles(std::string(255, 'b')));
  EXPECT_EQ(Tree(tmp_.path()), before);
  ExpectOutsideUntouched();
}

TEST_F(Names, FileNamesAndDownloadPathsStayInsideTheirStores) {
  auto fr = rl::FileReader();
  std::string rel = fs::relative(out_ / "secret", I("")).string();
  const std::string paths[] = {"images_dir/" + rel,
                               "images_dir/../../" + rel,
                               "images_dir/" + std::string("a.img\0x", 7),
                               "vm_dir/t/0/../../../" + rel,
                               "vm_dir/../" + rel,
                               "vm_dir/t/0/images/x",
                               "vm_dir/t/0",
                               "vm_dir/t/.hidden/x",
                               "images_dir//a.img/.."};
  for (const auto& p : paths) {
    EXPECT_FALSE(fr->OpenReader(p)) << p;
    EXPECT_FALSE(fr->GetFileSize(p)) << p;
  }
  for (auto type : {"image_file", "state_file", "vm_file"}) {
    for (std::string f : {std::string("../secret"), rel, std::string("a\0b", 3), std::string(".."), std::string("")}) {
      EXPECT_FALSE(rl::GetDownloadPath(type, f, "t", 0)) << type << " " << f;
    }
  }
  EXPECT_TRUE(fr->OpenReader("images_dir/a.img"));
  ExpectOutsideUntouched();
}

TEST_F(Names, LinksPlantedInTheStoresLeadNowhere) {
  // A template that is a link to a directory outside.
  fs::create_directory_symlink(out_ / "x", V("evil"));
  // A version that is a link, a VM file that is a link, content files that are links.
  fs::create_directory_symlink(out_ / "x/0", V("t/1"));
  fs::remove(V("t/0/nvram"));
  fs::create_symlink(out_ / "x/0/nvram", V("t/0/nvram"));
  fs::create_symlink(out_ / "secret", I("link.img"));
  fs::create_symlink(out_ / "secret", S("link.st"));
  fs::create_symlink(out_ / "secret", I("dangling.img"));
  fs::remove(out_ / "secret");
  WriteFile(out_ / "secret", "SECRET");
  auto fr = rl::FileReader();

  auto list = rl::ListVms();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().begin()->first, "t");
  auto evil = rl::GetVm("evil");
  ASSERT_FALSE(evil);
  EXPECT_TRUE(evil.error().is(rl::kVmNotFoundError));
  EXPECT_FALSE(fr->OpenReader("vm_dir/evil/0/nvram"));
  EXPECT_FALSE(fr->OpenReader("vm_dir/t/1/nvram"));
  EXPECT_FALSE(fr->OpenReader("vm_dir/t/0/nvram"));
  EXPECT_FALSE(rl::GetDownloadPath("vm_file", "nvram", "t", 0));
  EXPECT_FALSE(rl::GetDownloadPath("vm_file", "nvram", "t", 1));
  EXPECT_EQ(rl::GetVm("t")->Versions.size(), 1u);  // the linked version is no version
  for (auto p : {"images_dir/link.img", "state_file_dir/link.st", "images_dir/dangling.img"}) {
    EXPECT_FALSE(fr->OpenReader(p)) << p;
    EXPECT_FALSE(fr->GetFileSize(p)) << p;
  }
  auto check = rl::CheckVersionCreationRequest("t", "", {"link.st"}, {"link.img", "a.img"}, platform::Duration(1000000000));
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->Images.at("link.img"));
  EXPECT_FALSE(check->StateFiles.at("link.st"));
  EXPECT_TRUE(check->Images.at("a.img"));

  // Uploads through the links: the template link is refused; an image named like a link
  // replaces the link itself; an empty part for a link is refused (the store holds no file).
  EXPECT_FALSE(Push("evil", Simple("E")));
  fs::remove(V("t/1"));
  EXPECT_FALSE(Push("t", Simple("T", {{"link.img", ""}})));
  ASSERT_TRUE(Push("t", Simple("T", {{"link.img", "NEW"}})));
  EXPECT_EQ(ReadFile(I("link.img")), "NEW");
  EXPECT_FALSE(fs::is_symlink(I("link.img")));
  // A list file that names a path out of the store: sizes and removals refuse the name.
  WriteFile(V("t/0/images"), "a.img\n../../" + fs::relative(out_ / "secret", tmp_.path()).string() + "\n");
  WriteFile(V("t/size"), "0");
  EXPECT_FALSE(rl::GetListVms());
  EXPECT_FALSE(rl::DeleteVmAndFiles("evil"));
  auto del = rl::DeleteVmAndFiles("t");
  EXPECT_FALSE(del);  // the bad name is reported; everything else is removed
  EXPECT_FALSE(Exists(V("t")));
  EXPECT_TRUE(fs::is_symlink(V("evil")));
  ExpectOutsideUntouched();
}

TEST_F(Names, StoreDirectoriesMayBeLinks) {
  // Images kept on another disk: the store's own directory is a link, and that is fine.
  TempDir other;
  fs::rename(tmp_ / "images_dir", other / "images");
  fs::create_directory_symlink(other / "images", tmp_ / "images_dir");
  Load();
  ASSERT_TRUE(Push("t", Simple("T", {{"b.img", "BB"}})));
  EXPECT_EQ(ReadFile(other / "images/b.img"), "BB");
  EXPECT_EQ(rl::GetVm("t")->Size, 4);
  ASSERT_TRUE(rl::DeleteVmAndFiles("t"));
  EXPECT_FALSE(Exists(other / "images/b.img"));
  EXPECT_FALSE(Exists(other / "images/a.img"));
}

}  // namespace
