// The store contract on the disk store, and what only the disk store has: links planted to
// lead out of the file area, the loader's kinds.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "contract_suite.hpp"
#include "registry/backend/disklogserver/backend.hpp"
#include "registry/fileslogsloader/loader.hpp"
#include "centralLogging/messages.hpp"
#include "support/child_process.hpp"
#include "support/proc.hpp"

namespace {

namespace fs = std::filesystem;
namespace fl = registry::fileslogsloader;
using registry::backend::disklogserver::Backend;

contract::StoreKind Disk() {
  contract::StoreKind k;
  k.name = "disk";
  k.make = [](const std::string& base, const centralLogging::LogWriterOptions& o) {
    auto b = fl::LoadLogServerBackend("disk", base, "logs", "files", o);
    return b ? *b : nullptr;
  };
  // The downcast is unchecked and holds only while the loader's kind "disk" builds this Backend
  // type. The other fields keep their defaults, so the link, rotation and free-space checks all
  // apply to this store.
  k.commit = [](fl::LogsAndFilesBackend& b) { static_cast<Backend&>(b).Flush(); };
  return k;
}

}  // namespace

using contract::StoreContract;
INSTANTIATE_TEST_SUITE_P(Disk, StoreContract, testing::Values(Disk()),
                         [](const auto& info) { return info.param.name; });

namespace {

// Every operation that takes a name, against links planted inside the file area that lead
// out of it, and names that only look absolute: nothing outside is read, listed, created or
// changed.
TEST(DiskStore, PlantedLinksAndAbsoluteNamesStayInside) {
  testproc::TempDir tmp;
  fs::create_directories(tmp / "outside/dir");
  testproc::WriteFile(tmp / "outside/secret", "secret");
  // The store is built before the links are planted because its constructor creates files/logs,
  // and a link cannot be made in a directory that does not exist yet.
  Backend b(tmp.path, "logs", "files", {});
  fs::create_directory_symlink(tmp / "outside", tmp / "files/out");         // absolute link
  // A relative target is resolved from the directory that holds the link, here files/logs, so two
  // levels up is the base directory and the link ends at outside.
  fs::create_directory_symlink("../../outside", tmp / "files/logs/svc");   // a service that leads out
  fs::create_symlink("../outside/secret", tmp / "files/secretlink");        // relative link
  // The snapshot holds path, size and modification time of every entry outside. Comparing it again
  // at the end shows a created or removed entry, and also a rewrite that keeps the size. It does
  // not show plain reads, which is why the reading calls are checked one by one.
  auto before = testsupport::Run("cd " + tmp.path + "/outside && find . -printf '%p %s %T@\\n' | sort").out;

  // The names cover the directory link itself, an existing file and directory behind it, a link to
  // a file, and two names behind the link that do not exist.
  for (std::string n : {"out", "out/secret", "out/dir", "secretlink", "out/new", "out/dir/new"}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(b.OpenFile(n));
    EXPECT_FALSE(b.FileProperties(n));
    EXPECT_FALSE(b.ListFiles(n));
    EXPECT_FALSE(b.MkdirAll(n + "/x"));
    for (int flags : {O_CREAT | O_TRUNC, O_CREAT | O_APPEND, O_CREAT}) {
      // Below a directory link the write aims at a new file, so "out" becomes "out/f" and would
      // land in outside/f. For "secretlink" the link itself is the target.
      auto w = b.OpenFileForWriting(n + (n == "secretlink" ? "" : "/f"), flags);
      // Opening may succeed or be refused, and the results of writing are dropped on purpose. What
      // counts is the outside directory, compared at the end.
      if (w) {
        (void)(*w)->Write("pwned");
        (void)(*w)->Close();
      }
    }
  }
  // Writing over the link itself replaces the link inside the area, never its target.
  auto w = b.OpenFileForWriting("secretlink", O_CREAT | O_TRUNC);
  // A refusal is accepted here too, but once the name could be opened, the write and the close
  // must both succeed.
  if (w) {
    ASSERT_TRUE((*w)->Write("inside"));
    ASSERT_TRUE((*w)->Close());
  }
  // The directory files/logs/svc exists only as the planted link, so both the stream and the
  // archive of this service have to fail.
  EXPECT_FALSE(b.TailServiceLog("svc"));
  fl::ByteWriter* none = nullptr;
  struct Sink : fl::ByteWriter {
    std::string d;
    platform::Result<size_t> Write(std::string_view s) override {
      d.append(s);
      return s.size();
    }
  } sink;
  (void)none;
  EXPECT_FALSE(b.Compress("svc", sink));
  ASSERT_TRUE(b.IncomingMessage(std::make_shared<centralLogging::Message>()));  // empty service: refused later
  auto m = std::make_shared<centralLogging::Message>();
  m->Service = "svc";
  m->Content = "x";
  // Acceptance says nothing about where the line goes. The comparison after the flush shows
  // whether writing it followed the planted link.
  ASSERT_TRUE(b.IncomingMessage(m));
  // Absolute names are taken below the file area.
  ASSERT_TRUE(b.MkdirAll("/abs/dir"));
  EXPECT_TRUE(fs::is_directory(tmp / "files/abs/dir"));
  auto fi = b.FileProperties("/abs");
  ASSERT_TRUE(fi);
  EXPECT_TRUE(fi->IsDir);
  // Pending log lines have to be written before the comparison, otherwise it could pass simply
  // because nothing had reached the disk yet.
  b.Flush();
  EXPECT_EQ(testproc::ReadFile(tmp / "outside/secret"), "secret");
  EXPECT_EQ(testsupport::Run("cd " + tmp.path + "/outside && find . -printf '%p %s %T@\\n' | sort").out, before);
}

TEST(DiskStore, UploadPermissionAndLinkInListing) {
  testproc::TempDir tmp;
  Backend b(tmp.path, "logs", "files", {});
  auto w = b.OpenFileForWriting("up.bin", O_CREAT | O_TRUNC);
  ASSERT_TRUE(w);
  // The length is given because the data begins with a zero byte; built from the literal alone,
  // the string would end there and be empty.
  ASSERT_TRUE((*w)->Write(std::string("\0\1\2", 3)));
  ASSERT_TRUE((*w)->Close());
  struct stat st {};
  ASSERT_EQ(stat((tmp / "files/up.bin").c_str(), &st), 0);
  // The mask can only be read by setting a new one, so it is set to 0 and put back at once. With a
  // mask of 022 the expected mode is 0660 & ~022 = 0640.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0660u & ~mask);
  EXPECT_EQ(testproc::ReadFile(tmp / "files/up.bin"), std::string("\0\1\2", 3));
  // No temporary is left beside it.
  auto list = b.ListFiles("");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& f : *list) names.push_back(f.Name);
  // ListFiles orders by time, so the names are sorted to make the comparison independent of it.
  // "logs" is among them because the log directory lies inside the file area.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"logs", "up.bin"}));
  // Appending continues the file.
  auto a = b.OpenFileForWriting("up.bin", O_CREAT | O_APPEND);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Write("+"));
  ASSERT_TRUE((*a)->Close());
  // Three bytes from the upload and one appended make four; a replaced file would have one.
  EXPECT_EQ(testproc::ReadFile(tmp / "files/up.bin").size(), 4u);
}

TEST(DiskStore, MissingLogDirectoryListsNoServices) {
  testproc::TempDir tmp;
  Backend b(tmp.path, "logs", "files", {});
  // The directory is removed behind the back of a running store, and the listing must answer with
  // an empty result, not an exception.
  fs::remove_all(tmp / "files/logs");
  EXPECT_TRUE(b.GetLogServices().empty());
}

TEST(Loader, KindsAndAzureEnvironment) {
  testproc::TempDir tmp;
  auto bad = fl::LoadLogServerBackend("tape", tmp.path, "logs", "files", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "No such backend tape");
  // The variables are cleared first, so that values inherited from the environment cannot change
  // the error texts expected below.
  unsetenv("AZURE_AUTH_TYPE");
  unsetenv("AZURE_ACCOUNT");
  unsetenv("AZURE_KEY");
  auto az = fl::LoadLogServerBackend("azure", tmp.path, "logs", "files", {});
  ASSERT_FALSE(az);
  // Both missing variables are reported in one text, joined by a comma. With the account set, as
  // in the next call, only the first part remains.
  EXPECT_EQ(az.error().text(), "No AZURE_AUTH_TYPE env var found, No AZURE_ACCOUNT env var found");
  setenv("AZURE_ACCOUNT", "acct", 1);
  az = fl::LoadLogServerBackend("azure", tmp.path, "logs", "files", {});
  ASSERT_FALSE(az);
  EXPECT_EQ(az.error().text(), "No AZURE_AUTH_TYPE env var found");
  // Account and key make the type "sharedKey", whatever AZURE_AUTH_TYPE says.
  setenv("AZURE_KEY", "k", 1);
  fl::AzureStoreSettings seen;
  // The stub records the settings and then fails, so the loader's handling of the environment is
  // seen without building a store. It holds a reference to the local variable, which is why the
  // factory is reset right after the call.
  fl::SetAzureBackendFactory([&](const fl::AzureStoreSettings& s, const centralLogging::LogWriterOptions&)
                                 -> platform::Result<std::shared_ptr<fl::LogsAndFilesBackend>> {
    seen = s;
    return platform::fail("stub store");
  });
  az = fl::LoadLogServerBackend("azure", tmp.path, "logs", "files", {});
  fl::SetAzureBackendFactory(nullptr);
  unsetenv("AZURE_ACCOUNT");
  unsetenv("AZURE_KEY");
  ASSERT_FALSE(az);
  EXPECT_EQ(seen.AuthType, "sharedKey");
  EXPECT_EQ(seen.Account, "acct");
  EXPECT_EQ(seen.FileSystem, "files");
  EXPECT_EQ(seen.LogDir, "logs");
  auto disk = fl::LoadLogServerBackend("disk", tmp.path, "logs", "files", {});
  ASSERT_TRUE(disk);
  EXPECT_TRUE(fs::is_directory(tmp / "files/logs"));
}

}  // namespace
