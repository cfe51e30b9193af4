// Paths from URLs, part names and ids that try to leave their store: encoded dots, double
// encoding, backslashes, NUL, absolute paths, over-long names, and links planted in every
// store and in the file area pointing outside. Nothing outside is read, written, created or
// reported to exist.
#include <gtest/gtest.h>

#include <filesystem>

#include "registry/http_interface/registry_http_fixture.hpp"
#include "registry/support/registry_support.hpp"

namespace {

using namespace registryhttp;
namespace fs = std::filesystem;

// Both files outside the base directory hold this text, so finding it in a response body proves
// that a request read through the boundary.
const std::string kSecret = "SECRET-3f9c1e-outside";

// Flattens a tree into one string: each path on a line, followed by the content when it is a
// regular file. Comparing two results shows added, removed, renamed and rewritten files, and a new
// empty directory too, since its name alone is recorded. Times and permissions are not part of it.
// The comparison needs Tree to list an unchanged tree in the same order.
std::string Snapshot(const std::string& root) {
  std::string s;
  for (auto& p : Tree(root)) {
    s += p + "\n";
    if (fs::is_regular_file(root + "/" + p)) s += testproc::ReadFile(root + "/" + p) + "\n";
  }
  return s;
}

TEST(RegistryTraversal, NothingOutsideIsReachable) {
  registrytest::TempDir tmp;
  const std::string base = tmp / "base", outside = tmp / "outside", work = tmp / "work";
  fs::create_directories(outside + "/sub");
  fs::create_directories(work);
  testproc::WriteFile(outside + "/secret", kSecret);
  testproc::WriteFile(outside + "/sub/secret", kSecret);
  RegistryProcess reg;
  reg.Start(base);

  // A template to hold a planted link inside a version.
  testproc::WriteFile(work + "/nvram", "nv");
  // This push has to come first: it creates version 0 of template t, and the link planted below in
  // vm_dir/t/0 needs that directory, because create_symlink throws when the parent is missing.
  ASSERT_EQ(RunCurl("-F " + Q("vm_files=@" + work + "/nvram") + " " + Q(reg.Url("/registry/vm?id=t")), work).code, 200);
  for (auto d : {"/images_dir", "/state_file_dir", "/central-logs"}) fs::create_directories(base + d);
  // The link's name doubles as a template id, so the requests with id=evil below aim at the
  // outside directory through vm_dir.
  fs::create_directory_symlink(outside, base + "/vm_dir/evil");
  fs::create_symlink(outside + "/secret", base + "/vm_dir/t/0/evil");
  fs::create_symlink(outside + "/secret", base + "/images_dir/evil.img");
  fs::create_directory_symlink(outside, base + "/images_dir/evildir");
  fs::create_symlink(outside + "/secret", base + "/state_file_dir/evil");
  fs::create_directory_symlink(outside, base + "/central-logs/evil");
  fs::create_symlink(outside + "/secret", base + "/central-logs/evilfile");
  const std::string before = Snapshot(outside);
  // 300 bytes is more than the 255 that common Linux file systems allow for one name, so the
  // failure comes from the file system unless the name is refused earlier.
  const std::string longName(300, 'a');

  // The encodings differ in how many decodings they need: %2e%2e becomes .. after one, while
  // %252e%252e becomes %2e%2e after the first and .. only after a second.
  const std::vector<std::string> gets = {
      "/download/vm_dir/evil/secret", "/download/vm_dir/t/0/evil", "/download/images_dir/evil.img",
      "/download/images_dir/evildir/secret", "/download/state_file_dir/evil",
      "/download/images_dir/%2e%2e/%2e%2e/outside/secret", "/download/images_dir/%252e%252e/%252e%252e/outside/secret",
      "/download/images_dir/..%5c..%5coutside%5csecret", "/download/images_dir/x%00y", "/download/images_dir/" + longName,
      "/download/" + outside + "/secret", "/download//" + outside + "/secret", "/download/images_dir/.%2e/.%2e/outside/secret",
      "/download/vm_dir/..%2f..%2foutside/secret", "/download/images_dir/..\\..\\outside\\secret",
      "/files/evil/secret", "/files/evilfile", "/files/evil/", "/files/%2e%2e/%2e%2e/outside/secret",
      "/files/%252e%252e/outside/secret", "/files/..%5c..%5coutside%5csecret", "/files/a%00b", "/files/" + longName,
      "/files//" + outside + "/secret", "/files/..\\..\\outside\\secret", "/files/evil/sub/secret",
      "/registry/vm?id=..", "/registry/vm?id=%2e%2e", "/registry/vm?id=evil", "/registry/vm?id=..%2Foutside",
      "/registry/vm?id=a%5Cb", "/registry/vm?id=a%00b", "/registry/vm?id=" + longName, "/registry/v2/vm?id=..",
      "/registry/vm/info?id=..", "/registry/vm/info?id=evil", "/registry/pull?id=..", "/registry/pull?id=evil",
      "/registry/pull?id=%2Ftmp",
  };
  for (const auto& path : gets) {
    SCOPED_TRACE(path);
    // With --path-as-is curl does not resolve dot segments itself before sending, and -g stops it
    // from expanding brackets and braces, so the server gets the path as written here.
    auto r = RunCurl("--path-as-is -g " + Q(reg.Url(path)), work);
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
    // Only the two codes that deliver content are ruled out; which refusal is given stays open, so
    // a change from 400 to 404 does not break the test.
    EXPECT_NE(r.code, 200);
    EXPECT_NE(r.code, 206);
    if (r.code == 301) {
      // The router's clean redirect stays on this server and names a clean path.
      std::string loc = HeaderValue(r.headers, "Location");
      EXPECT_EQ(loc.find(".."), std::string::npos) << loc;
      // Following it is refused as well.
      auto f = RunCurl("-L --max-redirs 3 " + Q(reg.Url(path)), work);
      EXPECT_EQ(f.body.find(kSecret), std::string::npos);
    }
    // A missing name answers the same way as a planted link: nothing is reported to exist.
    EXPECT_EQ(r.body.find(outside), std::string::npos) << r.body;
  }
  // Only the codes are checked here. Whether a delete went through the link shows at the end, in
  // the snapshot and the check that the link still stands.
  for (const auto& path : {"/registry/vm?id=..", "/registry/vm?id=evil", "/registry/revert?id=..",
                           "/registry/revert?id=evil", "/registry/vm?id=%2e%2e"}) {
    SCOPED_TRACE(std::string("DELETE ") + path);
    auto r = RunCurl("-X DELETE --path-as-is -g " + Q(reg.Url(path)), work);
    EXPECT_NE(r.code, 200);
  }

  // Uploads: part file names and directories that try to leave the file area or a store.
  testproc::WriteFile(work + "/payload", "payload");
  const std::vector<std::string> names = {"../../outside/new", "/" + outside + "/new", "..\\..\\outside\\new",
                                          "..", "evil/new", "evilfile", longName, "a\\b"};
  for (const auto& n : names) {
    SCOPED_TRACE("part name " + n);
    std::string part = "=@" + work + "/payload;filename=\"" + n + "\"";
    // The answers to this upload and the next push are dropped on purpose: refusing the name or
    // storing it under a harmless one inside the base are both accepted, and the final snapshot
    // catches a write to the outside directory.
    RunCurl("-F " + Q("f" + part) + " " + Q(reg.Url("/files/up/")), work);
    RunCurl("-F " + Q("image_files" + part) + " -F " + Q("vm_files" + part) + " -F " + Q("state_files" + part) + " " +
                Q(reg.Url("/registry/vm?id=p")),
            work);
    auto head = RunCurl("-F " + Q("image_files" + part) + " " + Q(reg.Url("/registry/vm/head?id=t")), work);
    EXPECT_NE(head.code, 200);
  }
  // Here the part name is a plain one and the URL's directory is what tries to escape; evilfile is
  // a link to a file used as if it were a directory.
  for (const auto& dir : {"/files/evil/", "/files/%2e%2e/%2e%2e/outside/", "/files/..%5c..%5coutside/", "/files/evilfile/"}) {
    SCOPED_TRACE(std::string("upload into ") + dir);
    auto r = RunCurl("--path-as-is -F " + Q("f=@" + work + "/payload;filename=new") + " " + Q(reg.Url(dir)), work);
    EXPECT_NE(r.code, 200);
  }
  for (const auto& id : {"..", "%2e%2e", "..%2Foutside", "evil", "a%5Cb"}) {
    SCOPED_TRACE(std::string("push id ") + id);
    auto r = RunCurl("-F " + Q("vm_files=@" + work + "/payload;filename=new") + " " +
                         Q(reg.Url(std::string("/registry/vm?id=") + id)),
                     work);
    EXPECT_NE(r.code, 200);
  }

  EXPECT_EQ(Snapshot(outside), before);
  // is_symlink looks at the link itself and not its target, so this fails if DELETE with id=evil
  // removed the link or a push replaced it with a real directory.
  EXPECT_TRUE(fs::is_symlink(base + "/vm_dir/evil"));
  EXPECT_TRUE(fs::exists(outside + "/secret"));
  // A name that climbs only part of the way would land beside the outside directory, where the
  // snapshot does not look.
  EXPECT_FALSE(fs::exists(tmp / "new"));
  EXPECT_FALSE(fs::exists(base + "/new"));
  reg.Stop();
}

}  // namespace
