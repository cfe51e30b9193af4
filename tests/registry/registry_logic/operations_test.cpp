// The template operations over a real disk store: listings, one template, the choice of a
// version, download paths and the file reader, and the error texts.
#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "support/log_capture.hpp"
#include "registry/support/registry_fixture.hpp"

namespace {

using registrytest::ReadFile;
using registrytest::Simple;
using registrytest::WriteFile;
namespace rl = registry::registry_logic;
namespace storage = registry::storage;

// Checks how stored templates are read back: the error texts, the listings, one template as JSON,
// the choice of a version, and download paths with the reader that opens them. The tests push
// templates through the fixture, then add what a normal push does not leave, such as a nameless
// template, a removed record or an upload still in progress. Those uploads must stay open while
// the reads are checked, and are rolled back afterwards by clearing succeeded before Finish.
// GetDownloadPath and FileReader share one path form, a store directory followed by the path
// inside it.
class Operations : public registrytest::RegistryFixture {};

TEST(Errors, Texts) {
  struct Case {
    platform::Error err;
    const platform::ErrorKind* kind;
    const char* text;
  };
  // A tag that is present but empty still counts as given and leaves two spaces in "with tag
  // ,for"; only nullopt drops the selector from the text.
  const Case cases[] = {
      {rl::VmNotFoundError("a"), &rl::kVmNotFoundError, "vm a not found"},
      {rl::NoVmVersionsError("a"), &rl::kNoVmVersionsError, "there are no versions for vm a"},
      {rl::VersionUploadError("a"), &rl::kVersionUploadError, "version upload failed for vm a"},
      {rl::VersionAlreadyExistError("a", "t1"), &rl::kVersionAlreadyExistError,
       "version with tag t1 already exist for vm a"},
      {rl::VersionUploadInProgressError("a"), &rl::kVersionUploadInProgressError,
       "version upload in progress for vm a"},
      {rl::FileNotFoundError(), &rl::kFileNotFoundError, "no such file"},
      {rl::VMVersionDoesNotExist("a", "t1", std::nullopt), &rl::kVMVersionDoesNotExist,
       "Did not find any versions with tag t1 ,for VM a"},
      {rl::VMVersionDoesNotExist("a", "", std::nullopt), &rl::kVMVersionDoesNotExist,
       "Did not find any versions with tag  ,for VM a"},
      {rl::VMVersionDoesNotExist("a", std::nullopt, 3), &rl::kVMVersionDoesNotExist,
       "Did not find any versions with version number 3 for VM a"},
      {rl::VMVersionDoesNotExist("a", std::nullopt, std::nullopt), &rl::kVMVersionDoesNotExist,
       "Did not find any versions for VM a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_TRUE(c.err.is(*c.kind)) << c.text;
  }
}

TEST_F(Operations, ListsAndOneTemplate) {
  ASSERT_TRUE(Push("a", Simple("Alpha", {{"disk.img", std::string(100, 'd')}}, {{"st", "12345"}}, "first")));
  // The empty part lists the disk.img that version 0 stored, so this version adds just the 2 bytes
  // of more.img.
  ASSERT_TRUE(Push("a", Simple("Alpha2", {{"disk.img", ""}, {"more.img", "xx"}}, {}, "")));
  ASSERT_TRUE(Push("b", Simple("Beta", {{"disk.img", ""}})));
  // A template whose only version is an upload in progress, and one whose name is empty.
  rl::VersionBuilder pending;
  // Stays open until Finish below, so c has a directory but no committed version during the checks
  // in between.
  ASSERT_TRUE(pending.InitVersion("c", ""));
  // Written straight to disk: the config file can be read but has no name in it.
  WriteFile(V("d/0/config.yaml"), "description: nameless\n");
  WriteFile(V("d/0/tag"), "");
  WriteFile(V("d/0/images"), "");
  WriteFile(V("d/0/state_files"), "");

  // The capture covers just the ListVms call, so the messages searched below come from the
  // listing.
  testsupport::LogCapture logs;
  auto list = rl::ListVms();
  std::string logged = logs.Take();
  ASSERT_TRUE(list) << list.error().text();
  // The listed name comes from the newest version, so a shows "Alpha2" and not "Alpha".
  std::vector<std::map<std::string, std::string>> want = {{{"a", "Alpha2"}}, {{"b", "Beta"}}};
  EXPECT_EQ(*list, want);
  EXPECT_NE(logged.find("VM name is empty for c"), std::string::npos) << logged;
  EXPECT_NE(logged.find("VM name is empty for d"), std::string::npos) << logged;

  auto items = rl::GetListVms();
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Id, "a");
  // disk.img is listed by both versions but counted once: 100 + 2 + 5 = 107, although the versions
  // on their own come to 105 and 102. Template b counts the shared 100 bytes in full again.
  EXPECT_EQ((*items)[0].Size, 100 + 2 + 5);
  EXPECT_EQ((*items)[1].Size, 100);

  auto a = rl::GetVm("a");
  ASSERT_TRUE(a) << a.error().text();
  auto json = platform::json::Marshal(*a);
  ASSERT_TRUE(json);
  // Comparing the exact string fixes the order of the keys too, and shows that an empty list is
  // written as [] and not left out.
  EXPECT_EQ(*json,
            "{\"id\":\"a\",\"name\":\"Alpha2\",\"versions\":["
            "{\"number\":0,\"tag\":\"first\",\"config_file\":\"config.yaml\",\"nvram\":\"nvram\","
            "\"images\":[\"disk.img\"],\"state_files\":[\"st\"],\"description\":\"d\",\"state_file\":\"\","
            "\"size\":105},"
            "{\"number\":1,\"tag\":\"\",\"config_file\":\"config.yaml\",\"nvram\":\"nvram\","
            "\"images\":[\"disk.img\",\"more.img\"],\"state_files\":[],\"description\":\"d\",\"state_file\":\"\","
            "\"size\":102}],\"size\":107}");
  // An upload without a committed version, a nameless template and an id that does not exist give
  // the same error, so a caller cannot tell them apart.
  for (auto id : {"c", "d", "none"}) {
    auto g = rl::GetVm(id);
    ASSERT_FALSE(g) << id;
    EXPECT_TRUE(g.error().is(rl::kVmNotFoundError)) << id;
    EXPECT_EQ(g.error().text(), "vm " + std::string(id) + " not found");
  }
  pending.succeeded = false;
  EXPECT_FALSE(pending.Finish());
  // The failed first upload of c took its template with it.
  EXPECT_FALSE(registrytest::Exists(V("c")));

  // A version whose lists cannot be read ends the versions there, without an error.
  std::filesystem::remove(V("a/1/images"));
  auto partial = rl::GetVm("a");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Versions.size(), 1u);
}

TEST_F(Operations, ChoosingAVersion) {
  ASSERT_TRUE(Push("t", Simple("T", {}, {}, "x")));
  ASSERT_TRUE(Push("t", Simple("T", {}, {}, "y")));
  ASSERT_TRUE(Push("t", Simple("T", {}, {}, "x2")));
  // An abandoned upload tagged "y2" after them.
  rl::VersionBuilder up;
  // Versions 0, 1 and 2 are committed, so this upload sits at position 3; it has to stay open
  // while the table runs.
  ASSERT_TRUE(up.InitVersion("t", "y2"));
  struct Case {
    const char* tag;
    int number;
    int want;  // -1: fails
  };
  // The two selectors treat a miss differently: an unknown tag falls back to the newest version,
  // 2, while an unknown number is an error. With both given, "x" and 1 yield version 1, although
  // "x" is the tag of version 0.
  const Case cases[] = {
      {"", -1, 2},   // the newest committed version, not the upload
      {"y", -1, 1},  // by tag
      {"x", -1, 0},
      {"nope", -1, 2},  // an unknown tag gives the newest
      {"y2", -1, 2},    // the upload's tag is no version's
      {"", 0, 0},
      {"x", 1, 1},  // the number wins
      {"", 3, -1},  // the upload's position is no version
      {"", 9, -1},
  };
  for (const auto& c : cases) {
    auto v = rl::GetVersion("t", c.tag, c.number);
    if (c.want < 0) {
      EXPECT_FALSE(v) << c.tag << " " << c.number;
      continue;
    }
    ASSERT_TRUE(v) << c.tag << " " << c.number << ": " << v.error().text();
    EXPECT_EQ(v->Number, c.want) << c.tag << " " << c.number;
  }
  auto missing = rl::GetVersion("nope", "", -1);
  ASSERT_FALSE(missing);
  // The adjacent literals join without a space: "Could not find VMnope".
  EXPECT_EQ(missing.error().text(), "Could not find VM" "nope");
  // A tag record that cannot be read before the match.
  std::filesystem::remove(V("t/0/tag"));
  // Tag "y" belongs to version 1, yet the missing tag record of version 0 fails the lookup: it is
  // neither skipped nor answered with the newest version.
  auto broken = rl::GetVersion("t", "y", -1);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is(rl::kNoVmVersionsError));
  // Only the upload: no version at all.
  rl::VersionBuilder only;
  ASSERT_TRUE(only.InitVersion("u", ""));
  // The template's directory exists here, so the error says there are no versions, not that the
  // template could not be found.
  auto none = rl::GetVersion("u", "", -1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "there are no versions for vm u");
  only.succeeded = false;
  (void)only.Finish();
  up.succeeded = false;
  (void)up.Finish();
}

TEST_F(Operations, DownloadPathsAndTheFileReader) {
  ASSERT_TRUE(Push("t", Simple("T", {{"disk.img", "0123456789"}}, {{"s.bin", "state"}})));
  auto fr = rl::FileReader();
  struct Case {
    const char* type;
    const char* file;
    int number;
    const char* path;  // "" : fails
  };
  // For vm_file the version and the file must exist, so "missing" and version 1 fail. For
  // image_file the path is built from the name alone: "not-there" succeeds, and its absence would
  // show only on opening. A name that leaves the store, such as "../x", is refused even so.
  const Case cases[] = {
      {"vm_file", "nvram", 0, "vm_dir/t/0/nvram"},
      {"vm_file", "config.yaml", 0, "vm_dir/t/0/config.yaml"},
      {"vm_file", "missing", 0, ""},
      {"vm_file", "nvram", 1, ""},
      {"image_file", "disk.img", 0, "images_dir/disk.img"},
      {"image_file", "not-there", 0, "images_dir/not-there"},
      {"state_file", "s.bin", 0, "state_file_dir/s.bin"},
      {"other", "x", 0, ""},
      {"image_file", "../x", 0, ""},
  };
  for (const auto& c : cases) {
    auto p = rl::GetDownloadPath(c.type, c.file, "t", c.number);
    if (!*c.path) {
      EXPECT_FALSE(p) << c.type << " " << c.file;
      continue;
    }
    ASSERT_TRUE(p) << c.type << " " << c.file << ": " << p.error().text();
    EXPECT_EQ(*p, c.path);
  }
  // An unknown type is reported as a missing file and has no error kind of its own.
  EXPECT_TRUE(rl::GetDownloadPath("other", "x", "t", 0).error().is(rl::kFileNotFoundError));

  auto size = fr->GetFileSize("images_dir/disk.img");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 10);
  auto r = fr->OpenReader("vm_dir/t/0/nvram");
  ASSERT_TRUE(r) << r.error().text();
  char buf[64];
  auto n = (*r)->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, *n), "nvram of T");
  // Cleaning keeps a path inside its store.
  EXPECT_TRUE(fr->GetFileSize("images_dir/x/../disk.img"));
  struct Bad {
    const char* path;
    const char* text;  // "" : any text
  };
  // The first element picks the store before ".." is resolved. "images_dir/../vm_dir/t/0/nvram"
  // would otherwise clean to a file that exists; instead it fails, so a path cannot cross from one
  // store into another. The last row cleans to t/0/nvram/x, which uses a file as a directory.
  const Bad bad[] = {
      {"images_dir", "not enough paths in [images_dir]"},
      {"", "not enough paths in []"},
      {"nostore/x", "no such backend/store nostore"},
      {"images_dir/../vm_dir/t/0/nvram", "no such file"},
      {"images_dir/../../etc/passwd", "no such file"},
      {"vm_dir/t/0", ""},       // a directory is no file
      {"vm_dir/t", ""},
      {"vm_dir/t/0/../../t/0/nvram/x", ""},
  };
  for (const auto& b : bad) {
    auto o = fr->OpenReader(b.path);
    ASSERT_FALSE(o) << b.path;
    if (*b.text) {
      EXPECT_EQ(o.error().text(), b.text) << b.path;
    }
    // The size lookup must refuse the same paths as the reader, or it would reveal that something
    // exists there.
    EXPECT_FALSE(fr->GetFileSize(b.path)) << b.path;
  }
  auto info = rl::GetDiskInfo();
  // The figures depend on the machine's disk, so only their relation is checked.
  EXPECT_GT(info.total, 0);
  EXPECT_GE(info.total, info.free);
}

}  // namespace
