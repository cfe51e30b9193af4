// The disk store over a temporary base path: listing rules, version numbering, the files of a
// version, uploads and commits, size files, disk information, and the start-up sweep.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <thread>

#include "registry/backend/disk/disk.hpp"
#include "support/log_capture.hpp"
#include "registry/support/registry_support.hpp"

namespace {

namespace disk = registry::disk;
namespace storage = registry::storage;
using registrytest::Exists;
using registrytest::ReadFile;
using registrytest::TempDir;
using registrytest::WriteFile;

// Declaration order matters: tmp supplies the path that provider is built from, and provider is
// then shared by both content stores and vms. Destruction runs in reverse, so the temporary
// directory goes after the members that use it.
struct Store {
  TempDir tmp;
  std::shared_ptr<disk::DiskProvider> provider = std::make_shared<disk::DiskProvider>(tmp.path());
  std::shared_ptr<disk::ImageBackend> img = std::make_shared<disk::ImageBackend>("images_dir", provider);
  std::shared_ptr<disk::ImageBackend> sf = std::make_shared<disk::ImageBackend>("state_file_dir", provider);
  disk::Backend vms{provider, img, sf, "vm_dir"};
  // The vm_dir here must match the name given to vms, because the tests use V to plant and inspect
  // files behind the store's back.
  std::string V(std::string_view rel) const { return tmp / ("vm_dir/" + std::string(rel)); }
};

// Keeps the listing's order, so comparing the result checks the sorting as well as the membership.
std::vector<std::string> Ids(const std::vector<std::shared_ptr<storage::VM>>& vms) {
  std::vector<std::string> out;
  for (auto& v : vms) out.push_back(v->ID());
  return out;
}

TEST(DiskStore, ListingLeavesOutHiddenSizeAndTemporaryNames) {
  Store s;
  // B/V missing: the listing creates it and is empty.
  auto empty = s.vms.List();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(Exists(s.tmp / "vm_dir"));
  // The names are created out of order and the listing must sort them as text, which puts "10"
  // before "a". The underscore is part of the rule for temporary names: tmpsize_x is left out
  // while tmpsizeok is a normal template.
  for (auto d : {"b", "a", ".hidden", "size", "tmpsize_x", "tmpsizeok", "10"}) std::filesystem::create_directories(s.V(d));
  WriteFile(s.V("file"), "not a template");
  // The link leads to a real directory, so a check that followed links would list it as a
  // template.
  std::filesystem::create_symlink(s.tmp.path(), s.V("link"));
  auto list = s.vms.List();
  ASSERT_TRUE(list);
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"10", "a", "b", "tmpsizeok"}));
  // Get finds real template directories only.
  EXPECT_TRUE(s.vms.Get("a"));
  for (auto id : {"file", "link", "nope"}) {
    auto g = s.vms.Get(id);
    ASSERT_FALSE(g) << id;
    EXPECT_TRUE(storage::IsNotFoundError(g.error())) << id;
    EXPECT_EQ(g.error().text(), "Could not find VM" + std::string(id));
  }
}

TEST(DiskStore, VersionsAreNumberedByValueWithTheUploadLast) {
  Store s;
  for (auto d : {"10", "2", "0", "1", "3.upload", ".tmp.x", "size"}) std::filesystem::create_directories(s.V("t/" + std::string(d)));
  WriteFile(s.V("t/size"), "5");
  auto vm = s.vms.Get("t");
  ASSERT_TRUE(vm);
  // The capture begins after Get, so the text holds what Versions() logs.
  testsupport::LogCapture logs;
  auto versions = (*vm)->Versions();
  std::string logged = logs.Take();
  ASSERT_TRUE(versions);
  std::vector<std::string> dirs;
  for (size_t i = 0; i < versions->size(); ++i) {
    auto* v = static_cast<disk::Version*>((*versions)[i].get());
    // A version's number is its position in the sorted list, not the number in its directory name:
    // the directory 10 stands at index 3 and has Number() 3.
    EXPECT_EQ(v->Number(), int(i));
    dirs.push_back(v->DirName());
    EXPECT_EQ(*v->IsUploading(), v->DirName().ends_with(".upload"));
  }
  // Text order would put 10 before 2. The upload comes after 10 although its own number is 3.
  EXPECT_EQ(dirs, (std::vector<std::string>{"0", "1", "2", "10", "3.upload"}));
  // The logged count includes the upload: four committed directories and 3.upload make 5.
  EXPECT_NE(logged.find("5 Version dirs for VM t 0, 1, 2, 10, 3.upload"), std::string::npos) << logged;
  EXPECT_NE(logged.find("t Creating version 10"), std::string::npos) << logged;

  // The comparator means "sorts before". Signs are read as part of the number, so -1 precedes 0
  // and +2 precedes 10. A plain number precedes an upload whatever their values, as 99999 does
  // 0.upload.
  disk::ByIntValue by;
  EXPECT_TRUE(by("-1", "0"));
  EXPECT_TRUE(by("+2", "10"));
  EXPECT_TRUE(by("99999", "0.upload"));
  EXPECT_FALSE(by("x", "1"));
}

TEST(DiskStore, DeleteVersionRemovesTheUploadAtThatPosition) {
  Store s;
  for (auto d : {"0", "1", "2.upload"}) std::filesystem::create_directories(s.V("t/" + std::string(d)));
  auto vm = *s.vms.Get("t");
  ASSERT_TRUE(vm->DeleteVersion(2));
  EXPECT_FALSE(Exists(s.V("t/2.upload")));
  EXPECT_TRUE(Exists(s.V("t/1")));
  ASSERT_TRUE(vm->DeleteVersion(7));  // missing: no error
  // Position 1 still means directory 1, because the upload removed before it was the last entry
  // and nothing moved up.
  ASSERT_TRUE(vm->DeleteVersion(1));
  EXPECT_FALSE(Exists(s.V("t/1")));
  // Removal leaves no hidden leftover behind.
  EXPECT_EQ(registrytest::Tree(s.V("t")), (std::vector<std::string>{"0"}));
}

TEST(DiskStore, TheFilesOfAVersion) {
  Store s;
  WriteFile(s.V("t/0/b.yaml"), "name: second\n");
  // Written after b.yaml but still chosen as the configuration file, so the choice follows the
  // names and not the order of creation.
  WriteFile(s.V("t/0/a.yaml"), "name: Tmpl\ndescription: first <one>\nstate_file: st.bin\nram: 4G\n");
  WriteFile(s.V("t/0/tag"), "v1");
  // The blank line in the middle is kept as an empty name, while the newline at the end adds no
  // further entry: three entries in all.
  WriteFile(s.V("t/0/images"), "disk.img\n\nother.img\n");
  WriteFile(s.V("t/0/state_files"), "");
  WriteFile(s.V("t/0/nvram"), "nv");
  std::filesystem::create_directories(s.V("t/1"));
  WriteFile(s.V("t/1/tag"), "");
  // The 70000-character line stands between a and b, so b is lost as well, and GetImages still
  // returns success with the shortened list.
  WriteFile(s.V("t/1/images"), "a\n" + std::string(70000, 'x') + "\nb\n");
  std::filesystem::create_directories(s.V("t/2.upload"));
  auto vm = *s.vms.Get("t");
  auto versions = *vm->Versions();
  auto& v0 = versions[0];
  EXPECT_EQ(v0->GetConfigFile(), "a.yaml");
  EXPECT_EQ(*v0->GetDescription(), "first <one>");
  EXPECT_EQ(v0->GetStateFile(), "st.bin");
  EXPECT_EQ(v0->GetNVRAMFile(), "nvram");
  EXPECT_EQ(*v0->Tag(), "v1");
  EXPECT_EQ(*v0->GetImages(), (std::vector<std::string>{"disk.img", "", "other.img"}));
  EXPECT_TRUE(v0->GetStateFiles()->empty());
  // Download paths are relative to the base path, so the temporary directory does not appear in
  // them.
  EXPECT_EQ(*v0->GetDownloadPath("nvram"), "vm_dir/t/0/nvram");
  auto missing = v0->GetDownloadPath("nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(storage::IsNotFoundError(missing.error()));
  EXPECT_EQ(missing.error().text(), "");
  // The template's name comes from the newest committed version (the upload is passed over).
  auto v1 = versions[1];
  // With no configuration file in the directory the name falls back to the template's id plus
  // .yaml. The file need not exist, so callers must still expect a failure on reading it.
  EXPECT_EQ(v1->GetConfigFile(), "t.yaml");
  auto name = vm->Name();
  ASSERT_FALSE(name);  // version 1 has no configuration file
  EXPECT_TRUE(disk::IsNotExist(name.error())) << name.error().text();
  EXPECT_FALSE(v1->GetDescription());
  // The same missing configuration is an error for GetDescription but an empty string for
  // GetStateFile.
  EXPECT_EQ(v1->GetStateFile(), "");
  // An overlong line ends the list.
  EXPECT_EQ(*v1->GetImages(), (std::vector<std::string>{"a"}));
  // A missing list file is an error, unlike the empty state_files of version 0, which gives an
  // empty list.
  EXPECT_FALSE(v1->GetStateFiles());
  // The same vm object sees each rewrite of this file, so the name must be read anew on each call.
  // A name that is not a string is an error, while an absent name is an empty string.
  WriteFile(s.V("t/1/t.yaml"), "name: [not, a, string]\n");
  EXPECT_FALSE(vm->Name());
  WriteFile(s.V("t/1/t.yaml"), "description: only\n");
  EXPECT_EQ(*vm->Name(), "");
  WriteFile(s.V("t/1/t.yaml"), "name: Later\n");
  EXPECT_EQ(*vm->Name(), "Later");
  // No committed version: the empty name and no error.
  std::filesystem::create_directories(s.V("u/0.upload"));
  EXPECT_EQ(*(*s.vms.Get("u"))->Name(), "");
}

TEST(DiskStore, SizeFilesAreRewrittenWhole) {
  Store s;
  auto vm = *s.vms.Create("t");
  // Before the first SetSize there is no size file, which is an error rather than a size of 0.
  EXPECT_FALSE(vm->Size());
  ASSERT_TRUE(vm->SetSize(123456));
  // The second value is shorter on purpose: writing it over the first without truncating would
  // leave 423456.
  ASSERT_TRUE(vm->SetSize(42));
  EXPECT_EQ(ReadFile(s.V("t/size")), "42");
  EXPECT_EQ(*vm->Size(), 42);
  WriteFile(s.V("t/size"), "42\n");
  EXPECT_FALSE(vm->Size());  // no trimming
  std::filesystem::create_directories(s.V("t/0"));
  auto v = vm->GetVersionByNumber(0);
  ASSERT_TRUE(v->SetSize(7));
  EXPECT_EQ(*v->GetSize(), 7);
  EXPECT_EQ(registrytest::Tree(s.V("t")), (std::vector<std::string>{"0", "0/size", "size"}));
}

TEST(DiskStore, UploadLifecycle) {
  Store s;
  auto vm = *s.vms.Create("t");
  auto up = vm->NewVersion();
  ASSERT_TRUE(up) << up.error().text();
  auto* u = static_cast<disk::VersionUpload*>(up->get());
  EXPECT_EQ(u->DirName(), "0.upload");
  // The upload has its heartbeat from the moment it appears.
  EXPECT_TRUE(Exists(s.V("t/0.upload/.progress")));
  auto last = (*vm->Versions())[0];
  auto t0 = last->LastUpdated();
  ASSERT_TRUE(t0);
  // File times have limited resolution, and the check below needs a strictly later time. Without
  // the pause both touches could carry the same one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE((*up)->Touch());
  EXPECT_TRUE(last->LastUpdated()->After(*t0));
  // Without its progress file the upload counts from its directory's time.
  std::filesystem::remove(s.V("t/0.upload/.progress"));
  auto t1 = last->LastUpdated();
  ASSERT_TRUE(t1);
  // Touch creates the progress file again after its removal, which is why the directory tree below
  // lists .progress.
  ASSERT_TRUE((*up)->Touch());

  ASSERT_TRUE((*up)->SetTag("v<1>"));
  auto w = (*up)->OpenFileForWriting("t.yaml");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("name: T\n"));
  // Until closed, the file is only a hidden temporary.
  EXPECT_FALSE(Exists(s.V("t/0.upload/t.yaml")));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(ReadFile(s.V("t/0.upload/t.yaml")), "name: T\n");
  {
    // This writer goes out of scope without Close, so its content is discarded: the tree below
    // shows neither nvram nor a temporary file.
    auto dropped = (*up)->OpenFileForWriting("nvram");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE((*dropped)->Write("half"));
  }
  EXPECT_EQ(registrytest::Tree(s.V("t/0.upload")), (std::vector<std::string>{".progress", "t.yaml", "tag"}));
  // Names that are no plain names are refused.
  for (auto bad : {"size", ".progress", "../x", "a/b", ""}) {
    auto r = (*up)->OpenFileForWriting(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(storage::kInvalidNameError)) << bad;
  }
  ASSERT_TRUE((*up)->Commit());
  // Commit turns 0.upload into 0 and takes the progress file away, so a committed version carries
  // no heartbeat.
  EXPECT_EQ(registrytest::Tree(s.V("t")), (std::vector<std::string>{"0", "0/t.yaml", "0/tag"}));
  EXPECT_EQ(*(*vm->Versions())[0]->Tag(), "v<1>");
  EXPECT_EQ(*vm->Name(), "T");

  // A commit never replaces what already has the version's name.
  auto up2 = *vm->NewVersion();
  EXPECT_EQ(static_cast<disk::VersionUpload*>(up2.get())->DirName(), "1.upload");
  // The obstacle is placed after NewVersion, when the number 1 is already taken. The failed commit
  // leaves the upload in place, so Rollback can still remove it.
  WriteFile(s.V("t/1"), "in the way");
  EXPECT_FALSE(up2->Commit());
  ASSERT_TRUE(up2->Rollback());
  EXPECT_FALSE(Exists(s.V("t/1.upload")));
}

TEST(DiskStore, NewVersionIsExclusive) {
  Store s;
  auto vm = *s.vms.Create("t");
  // Callers that count the same number of versions race for one directory name: each
  // created upload directory belongs to exactly one caller, the others are told it exists.
  int ok = 0, exists = 0;
  std::vector<std::thread> ts;
  std::mutex mu;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto r = vm->NewVersion();
      // The lock guards the two counters and is taken after NewVersion returns. Taking it earlier
      // would run the calls one by one and there would be no race to test.
      std::lock_guard lk(mu);
      if (r) ++ok;
      else if (disk::ErrnoOf(r.error()) == EEXIST) ++exists;
    });
  }
  for (auto& t : ts) t.join();
  int dirs = 0;
  // Tree also lists the files inside each upload, such as 0.upload/.progress, but those do not end
  // in .upload, so each directory counts once.
  for (auto& n : registrytest::Tree(s.V("t"))) dirs += n.ends_with(".upload");
  EXPECT_EQ(dirs, ok);
  // A sum of 8 means that no caller failed for another reason than EEXIST. The number of winners
  // is left open, since it depends on timing.
  EXPECT_EQ(ok + exists, 8);
  EXPECT_GE(ok, 1);
}

TEST(DiskStore, ContentStores) {
  Store s;
  EXPECT_FALSE(s.img->FileExists("a.img"));
  auto w = s.img->OpenFileForWriting("a.img");  // creates the store's directory
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE((*w)->Write("0123456789"));
  ASSERT_TRUE((*w)->Close());
  EXPECT_TRUE(s.img->FileExists("a.img"));
  EXPECT_EQ(*s.img->GetFileSize("a.img"), 10);
  EXPECT_EQ(s.img->GetDownloadPath("a.img"), "images_dir/a.img");
  auto r = s.img->OpenReader("a.img");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->SeekSupported());
  EXPECT_EQ(*(*r)->Size(), 10);
  EXPECT_EQ(*(*r)->Seek(4, storage::ReadCloserSize::kSeekStart), 4);
  char buf[16];
  // Reading from offset 4 of 10 bytes leaves 6, so a larger buffer gets a short read. The next
  // read returns 0, which marks the end and is not an error.
  EXPECT_EQ(*(*r)->Read(buf, sizeof buf), 6u);
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_EQ(*(*r)->Read(buf, sizeof buf), 0u);
  ASSERT_TRUE((*r)->Close());
  // A missing file is the file system's error, not NotFoundError.
  auto miss = s.img->GetFileSize("b.img");
  ASSERT_FALSE(miss);
  EXPECT_FALSE(storage::IsNotFoundError(miss.error()));
  EXPECT_TRUE(disk::IsNotExist(miss.error()));
  ASSERT_TRUE(s.img->Rename("a.img", "b.img"));
  EXPECT_FALSE(s.img->FileExists("a.img"));
  ASSERT_TRUE(s.img->Delete("b.img"));
  // Deleting a missing file fails here, unlike DeleteVersion, which accepts a position that does
  // not exist.
  EXPECT_FALSE(s.img->Delete("b.img"));
  // Names that look like the temporary names of other schemes are ordinary names.
  for (auto name : {"x.tmp", "x.upload", "x.tmp.upload"}) {
    auto f = s.img->OpenFileForWriting(name);
    ASSERT_TRUE(f) << name;
    ASSERT_TRUE((*f)->Write(name));
    ASSERT_TRUE((*f)->Close());
    EXPECT_EQ(ReadFile(s.tmp / ("images_dir/" + std::string(name))), name);
  }
  // Two writers of one name keep their contents apart; the last close wins whole.
  auto a = *s.img->OpenFileForWriting("same");
  auto b = *s.img->OpenFileForWriting("same");
  // The writer that closes last has the longer content. If both shared one temporary file, the ten
  // b's could end up among the a's.
  ASSERT_TRUE(a->Write(std::string(1000, 'a')));
  ASSERT_TRUE(b->Write(std::string(10, 'b')));
  ASSERT_TRUE(b->Close());
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(ReadFile(s.tmp / "images_dir/same"), std::string(1000, 'a'));
}

TEST(DiskStore, SweepRemovesHiddenLeftoversOnly) {
  Store s;
  WriteFile(s.tmp / "images_dir/.tmp.0123456789abcdef", "partial");
  WriteFile(s.tmp / "images_dir/keep.img", "whole");
  WriteFile(s.tmp / "images_dir/.other", "not ours");
  WriteFile(s.tmp / "state_file_dir/.tmp.1", "partial");
  // Leftovers can be whole directories, and the sweep must remove them with their contents. They
  // are planted at each level: beside the templates, inside a template and inside a version.
  WriteFile(s.V(".tmp.2/0/t.yaml"), "a template being removed");
  WriteFile(s.V("t/.tmp.3/x"), "a version being removed");
  WriteFile(s.V("t/0/.tmp.4"), "a VM file being written");
  WriteFile(s.V("t/0/t.yaml"), "name: t\n");
  s.provider->SweepTemporaries("vm_dir", {"images_dir", "state_file_dir"});
  // The sweep goes by the .tmp. prefix, so the hidden .other stays. A store directory it has
  // emptied, state_file_dir, stays too.
  EXPECT_EQ(registrytest::Tree(s.tmp.path()),
            (std::vector<std::string>{"images_dir", "images_dir/.other", "images_dir/keep.img", "state_file_dir",
                                      "vm_dir", "vm_dir/t", "vm_dir/t/0", "vm_dir/t/0/t.yaml"}));
}

TEST(DiskStore, DiskInfo) {
  int64_t total = 0, free = 0;
  struct Case {
    const char* out;
    bool ok;
    int64_t total, free;
  };
  // Sizes are in KiB and become bytes, and free comes from the Available column, not from total
  // minus used. The failing cases are a mount point with a space, which gives seven fields instead
  // of six, a missing data line, a word in place of a number, and an extra field.
  const Case cases[] = {
      {"Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/vda 263174212 20000000 80000000 21% /\n", true,
       263174212LL * 1024, 80000000LL * 1024},
      {"Filesystem     1K-blocks  Used Available Use% Mounted on\ntmpfs    100   10   90  10% /run/a b\n", false, 0, 0},
      {"header only\n", false, 0, 0},
      {"h\n/dev/x 12 3 nine 1% /\n", false, 0, 0},
      {"h\n/dev/x 12 3 4 1% 5 /\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so values left by an earlier one cannot satisfy the checks.
    total = free = 0;
    EXPECT_EQ(disk::ParseDfOutput(c.out, &total, &free), c.ok) << c.out;
    if (c.ok) {
      EXPECT_EQ(total, c.total);
      EXPECT_EQ(free, c.free);
    }
  }
  // The real file systems: df agrees with the statistics (in whole KiB).
  TempDir tmp;
  struct statvfs st;
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &st), 0);
  auto d = disk::GetDiskInfo(tmp.path());
  EXPECT_GT(d.total, 0);
  // The tolerance is 1 MiB. Only the total is compared, since free space can change between the
  // two calls.
  EXPECT_NEAR(double(d.total), double(int64_t(st.f_blocks) * int64_t(st.f_frsize)), 1024.0 * 1024);
  auto here = disk::GetDiskInfo("");
  EXPECT_GT(here.total, 0);
  // A path that df cannot read falls to the statistics, and then to zeros.
  auto none = disk::GetDiskInfo(tmp / "no/such/dir");
  EXPECT_EQ(none.total, 0);
  EXPECT_EQ(none.free, 0);
}

TEST(DiskStore, OptionsMustBeSingleElements) {
  EXPECT_TRUE(disk::CheckDirOptions("vm_dir", "images_dir", "state_file_dir"));
  for (auto bad : {"a/b", "..", ".", "", "/abs", ".hidden"}) {
    auto st = disk::CheckDirOptions(bad, "images_dir", "state_file_dir");
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().is(storage::kInvalidNameError));
  }
  // Each name is valid alone, so the refusal comes from two options sharing one directory.
  EXPECT_FALSE(disk::CheckDirOptions("same", "same", "state_file_dir"));
}

}  // namespace
