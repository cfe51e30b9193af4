// The storage facade over a real disk store: template and version sizes, the size files,
// the list cache, and the loader.
#include <gtest/gtest.h>

#include <thread>

#include "registry/backend/dao/dao.hpp"
#include "registry/backend/disk/disk.hpp"
#include "registry/size_cacher/size_cacher.hpp"
#include "support/log_capture.hpp"
#include "registry/support/registry_support.hpp"

namespace {

namespace dao = registry::dao;
namespace disk = registry::disk;
using registrytest::ReadFile;
using registrytest::TempDir;
using registrytest::WriteFile;

struct Facade {
  TempDir tmp;
  std::shared_ptr<disk::DiskProvider> provider = std::make_shared<disk::DiskProvider>(tmp.path());
  dao::Backend b = *dao::LoadDisk(provider, "vm_dir", "images_dir", "state_file_dir");
  std::string V(std::string_view rel) const { return tmp / ("vm_dir/" + std::string(rel)); }
  // A committed version with its lists.
  void Version(const std::string& id, int n, std::string images, std::string states) {
    std::string d = id + "/" + std::to_string(n);
    WriteFile(V(d + "/images"), images);
    WriteFile(V(d + "/state_files"), states);
    WriteFile(V(d + "/tag"), "");
    WriteFile(V(d + "/c.yaml"), "name: " + id + "\n");
  }
  void Image(const std::string& name, size_t size) { WriteFile(tmp / ("images_dir/" + name), std::string(size, 'i')); }
  void State(const std::string& name, size_t size) { WriteFile(tmp / ("state_file_dir/" + name), std::string(size, 's')); }
};

TEST(Sizes, TemplateCountsEachNameOnceVersionsCountTheirOwn) {
  Facade f;
  f.Image("shared.img", 1000);
  f.Image("v1.img", 10);
  f.State("st", 7);
  f.Version("t", 0, "shared.img\n\nst\n", "st\n");  // "st" as an image name too: its own store
  f.Version("t", 1, "shared.img\nv1.img\nshared.img\n", "");
  f.Image("st", 3);
  auto vm = *f.b.VMs->Get("t");
  EXPECT_EQ(*vm->Size(), 1000 + 3 + 7 + 10);
  EXPECT_EQ(ReadFile(f.V("t/size")), "1020");
  auto versions = *vm->Versions();
  EXPECT_EQ(*versions[0]->GetSize(), 1000 + 3 + 7);
  EXPECT_EQ(*versions[1]->GetSize(), 1000 + 10 + 1000);  // listed twice, counted twice
  EXPECT_EQ(ReadFile(f.V("t/1/size")), "2010");
  // Cached sizes are answered without looking at the content stores again.
  f.Image("v1.img", 99999);
  EXPECT_EQ(*vm->Size(), 1020);
  EXPECT_EQ(*versions[1]->GetSize(), 2010);
  // A cached template size of 0 counts as absent.
  ASSERT_TRUE(vm->SetSize(0));
  EXPECT_EQ(*vm->Size(), 1000 + 3 + 7 + 99999);
  // A template without files: 0, computed at every query.
  f.Version("e", 0, "", "");
  auto e = *f.b.VMs->Get("e");
  EXPECT_EQ(*e->Size(), 0);
  EXPECT_EQ(ReadFile(f.V("e/size")), "0");
}

TEST(Sizes, FailuresAndUploadsInProgress) {
  Facade f;
  f.Image("a.img", 5);
  f.Version("t", 0, "a.img\n", "");
  // An upload in progress (no lists yet) is left out of the template's size.
  std::filesystem::create_directories(f.V("t/1.upload"));
  auto vm = *f.b.VMs->Get("t");
  auto size = vm->Size();
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, 5);
  // A listed file that the store lacks fails the computation; nothing is cached.
  f.Version("u", 0, "a.img\nmissing.img\n", "");
  auto u = *f.b.VMs->Get("u");
  testsupport::LogCapture logs;
  auto bad = u->Size();
  std::string logged = logs.Take();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(disk::IsNotExist(bad.error()));
  EXPECT_NE(logged.find("Could not calculate size for VM u : "), std::string::npos) << logged;
  EXPECT_FALSE(registrytest::Exists(f.V("u/size")));
  EXPECT_FALSE((*u->Versions())[0]->GetSize());
  // A version without lists fails the computation, however many versions come after.
  for (int i = 1; i < 40; ++i) f.Version("w", i, "a.img\n", "");
  std::filesystem::create_directories(f.V("w/0"));
  auto w = *f.b.VMs->Get("w");
  EXPECT_FALSE(w->Size());
  WriteFile(f.V("w/0/images"), "");
  WriteFile(f.V("w/0/state_files"), "");
  EXPECT_EQ(*w->Size(), 5);
}

TEST(ListCache, HitsAndMisses) {
  Facade f;
  f.Version("a", 0, "", "");
  f.Version("b", 0, "", "");
  auto list = [&](std::string* logged) {
    testsupport::LogCapture logs;
    auto l = f.b.VMs->List();
    *logged = logs.Take();
    std::vector<std::string> ids;
    for (auto& v : *l) ids.push_back(v->ID());
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  std::string logged;
  EXPECT_EQ(list(&logged), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(logged.find("Returning list from cache"), std::string::npos);
  EXPECT_EQ(list(&logged), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(logged.find("Returning list from cache"), std::string::npos);
  // The process's own changes drop the cache even within one tick of the directory's time.
  ASSERT_TRUE(f.b.VMs->Create("c"));
  EXPECT_EQ(list(&logged), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(logged.find("Returning list from cache"), std::string::npos);
  ASSERT_TRUE(f.b.VMs->Delete("a"));
  EXPECT_EQ(list(&logged), (std::vector<std::string>{"b", "c"}));
  // A change by someone else shows through the directory's time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::filesystem::create_directories(f.V("d"));
  EXPECT_EQ(list(&logged), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(logged.find("Returning list from cache"), std::string::npos);
  // A cached template reads its versions afresh.
  auto cached = *f.b.VMs->List();
  f.Version("b", 1, "", "");
  for (auto& v : cached) {
    if (v->ID() == "b") {
      EXPECT_EQ(v->Versions()->size(), 2u);
    }
  }
}

TEST(Loader, PluginsAndDefaults) {
  TempDir tmp;
  dao::PluginManager none("");
  dao::PluginManager missing(tmp / "nope.so");
  auto m = missing.LoadBackend();
  ASSERT_FALSE(m);
  EXPECT_TRUE(disk::IsNotExist(m.error()));
  WriteFile(tmp / "plugin.so", "x");
  dao::PluginManager present(tmp / "plugin.so");
  auto p = present.LoadBackend();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "plugin: not implemented");
  auto bad = dao::LoadDisk(std::make_shared<disk::DiskProvider>(tmp.path()), "a/b", "images_dir", "state_file_dir");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(registry::storage::kInvalidNameError));
}

TEST(SizeCacher, ClearAndDelete) {
  auto& c = registry::size_cacher::GetInstance();
  c.Set("t", {{{"0", 5}, {"1", 6}}, 11});
  c.ClearCache("t");
  EXPECT_EQ(c.Get("t")->Size, 0);
  c.DeleteFromCache("t", "1");
  EXPECT_EQ(c.Get("t")->VersionSizes.size(), 1u);
  c.DeleteFromCache("t", "");
  EXPECT_FALSE(c.Get("t"));
  c.ClearCache("none");
  c.DeleteFromCache("none", "");
}

}  // namespace
