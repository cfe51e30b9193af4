// Streaming behaviour over real HTTP: a multi-GiB push through curl -F with flat memory, a
// download that keeps its bytes while the image is replaced, a client that goes mid-download,
// and a registry killed during a push.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "registry/http_interface/registry_http_fixture.hpp"
#include "registry/support/registry_support.hpp"

namespace {

using namespace registryhttp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RegistryStream : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_ / "base";
    work_ = tmp_ / "work";
    fs::create_directories(work_);
    reg_.Start(base_);
  }
  void TearDown() override { reg_.Stop(); }
  Curl Push(const std::string& id, const std::string& image, const std::string& imageName = "disk.img") {
    testproc::WriteFile(work_ + "/nvram", "nv");
    testproc::WriteFile(work_ + "/config.yaml", "name: " + id + "\n");
    return RunCurl("-F " + Q("vm_files=@" + work_ + "/config.yaml") + " -F " + Q("vm_files=@" + work_ + "/nvram") + " -F " + Q("image_files=@" + image + ";filename=" + imageName) +
                       " " + Q(reg_.Url("/registry/vm?id=" + id)),
                   work_);
  }
  std::string Background(const std::vector<std::string>& args, testproc::Child& c, const std::string& tag) {
    testproc::Start(c, "/usr/bin/curl", args, work_, {}, tag);
    return work_ + "/" + tag + ".stdout";
  }

  registrytest::TempDir tmp_;
  std::string base_, work_;
  RegistryProcess reg_;
};

// A 4 GiB sparse image pushed with curl -F streams through: the registry's peak resident
// memory grows by less than 64 MiB, and the stored image is byte-equal.
TEST_F(RegistryStream, FourGiBPushWithFlatMemory) {
  const std::string sparse = work_ + "/sparse.img";
  {
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4LL << 30), 0);
    // A few marks so that equality means something beyond zeros.
    for (off_t at : {0LL, 1LL << 20, (2LL << 30) - 3, (4LL << 30) - 7}) ASSERT_EQ(::pwrite(fd, "MARK", 4, at), 4);
    ::close(fd);
  }
  long before = reg_.PeakRssKiB();
  ASSERT_GT(before, 0);
  auto r = Push("big", sparse);
  ASSERT_EQ(r.code, 200) << r.body;
  long after = reg_.PeakRssKiB();
  EXPECT_LT(after - before, 64 * 1024) << "peak RSS " << before << " KiB -> " << after << " KiB";
  RecordProperty("peak_rss_growth_kib", std::to_string(after - before));
  auto cmp = testsupport::Run("cmp " + Q(sparse) + " " + Q(base_ + "/images_dir/disk.img"));
  EXPECT_EQ(cmp.exit_code, 0) << cmp.out;
  fs::remove(base_ + "/images_dir/disk.img");
}

// A download running while a new version replaces the same image name delivers the old
// bytes whole; the next download gets the new ones. A client that goes mid-download leaves no
// descriptor open.
TEST_F(RegistryStream, DownloadsKeepTheirBytesAndCloseWhenTheClientGoes) {
  const std::string a = Random(40 << 20, 1), b = Random(40 << 20, 2);
  testproc::WriteFile(work_ + "/a.img", a);
  testproc::WriteFile(work_ + "/b.img", b);
  ASSERT_EQ(Push("t", work_ + "/a.img", "disk.img").code, 200);
  size_t fdsIdle = reg_.OpenFds();

  testproc::Child slow;
  std::string out = Background({"-s", "--limit-rate", "8M", reg_.Url("/download/images_dir/disk.img")}, slow, "slow");
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(Push("t", work_ + "/b.img", "disk.img").code, 200);
  EXPECT_EQ(slow.Wait(), 0);
  EXPECT_TRUE(testproc::ReadFile(out) == a) << "the running download changed its bytes";
  EXPECT_TRUE(RunCurl(Q(reg_.Url("/download/images_dir/disk.img")), work_).body == b);

  testproc::Child gone;
  Background({"-s", "-o", "/dev/null", "--limit-rate", "1M", reg_.Url("/download/images_dir/disk.img")}, gone, "gone");
  std::this_thread::sleep_for(800ms);
  gone.Signal(SIGKILL);
  gone.Wait();
  size_t fds = 0;
  for (int i = 0; i < 100; ++i) {
    fds = reg_.OpenFds();
    if (fds <= fdsIdle) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(fds, fdsIdle);
}

// While a push is alive (its heartbeat fresh), reverts of that template are refused with 429
// and a second push with 400; once the client goes the upload is rolled back and a revert
// works again.
TEST_F(RegistryStream, AnUploadInProgressRefusesRevertsAndOtherPushes) {
  const std::string v0 = Random(1 << 20, 20), big = Random(64 << 20, 21);
  testproc::WriteFile(work_ + "/v0.img", v0);
  testproc::WriteFile(work_ + "/big.img", big);
  ASSERT_EQ(Push("u", work_ + "/v0.img", "v0.img").code, 200);
  // A version that does not exist: 400 while no upload is alive, 429 while one is, and never
  // anything removed.
  auto probe = [&] { return RunCurl("-X DELETE " + Q(reg_.Url("/registry/revert?id=u&version=99")), work_); };
  ASSERT_EQ(probe().code, 400);

  testproc::Child pusher;
  testproc::WriteFile(work_ + "/nvram", "nv");
  Background({"-s", "--limit-rate", "4M", "-F", "vm_files=@" + work_ + "/nvram", "-F", "image_files=@" + work_ + "/big.img",
              reg_.Url("/registry/vm?id=u")},
             pusher, "pusher");
  Curl refused;
  for (int i = 0; i < 200 && refused.code != 429; ++i) {
    refused = probe();
    if (refused.code != 429) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(refused.code, 429) << refused.body;
  const std::string busy = "{\"status\":\"ERROR\",\"body\":null,\"message\":\"version upload in progress for vm u\"}\n";
  EXPECT_EQ(refused.body, busy);
  auto byNumber = RunCurl("-X DELETE " + Q(reg_.Url("/registry/revert?id=u&version=0")), work_);
  EXPECT_EQ(byNumber.code, 429);
  EXPECT_EQ(byNumber.body, busy);
  // A second push is refused by the upload's set-up, which answers 400.
  auto second = Push("u", work_ + "/nvram", "other.img");
  EXPECT_EQ(second.code, 400) << second.body;
  EXPECT_EQ(second.body.rfind("{\"status\":\"ERROR\",\"body\":null,\"message\":", 0), 0u) << second.body;
  EXPECT_FALSE(fs::exists(base_ + "/images_dir/other.img"));

  pusher.Signal(SIGKILL);
  pusher.Wait();
  // The rollback ends the upload: the probe is back to "no such version".
  Curl after;
  for (int i = 0; i < 200; ++i) {
    after = probe();
    if (after.code != 429) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after.code, 400) << after.body;
  auto record = RunCurl(Q(reg_.Url("/registry/vm?id=u")), work_);
  EXPECT_NE(record.body.find("{\"number\":0,"), std::string::npos) << record.body;
  EXPECT_EQ(record.body.find("{\"number\":1,"), std::string::npos) << record.body;
  EXPECT_FALSE(fs::exists(base_ + "/images_dir/big.img"));
  EXPECT_EQ(RunCurl("-X DELETE " + Q(reg_.Url("/registry/revert?id=u&version=0")), work_).code, 200);
}

// The registry killed during a push: after a restart every committed version pulls and
// downloads byte-exact, the broken upload is no version, and nothing temporary is listed.
TEST_F(RegistryStream, KilledDuringAPushKeepsEveryCommittedVersion) {
  const std::string v0 = Random(3 << 20, 10), v1 = Random(3 << 20, 11), v2 = Random(64 << 20, 12);
  testproc::WriteFile(work_ + "/v0.img", v0);
  testproc::WriteFile(work_ + "/v1.img", v1);
  testproc::WriteFile(work_ + "/v2.img", v2);
  ASSERT_EQ(Push("k", work_ + "/v0.img", "v0.img").code, 200);
  ASSERT_EQ(Push("k", work_ + "/v1.img", "v1.img").code, 200);
  testproc::Child pusher;
  testproc::WriteFile(work_ + "/nvram", "nv");
  Background({"-s", "--limit-rate", "16M", "-F", "vm_files=@" + work_ + "/nvram", "-F", "image_files=@" + work_ + "/v2.img",
        reg_.Url("/registry/vm?id=k")},
       pusher, "pusher");
  std::this_thread::sleep_for(1500ms);
  reg_.Kill();
  pusher.Wait();

  reg_.Start(base_);
  auto record = RunCurl(Q(reg_.Url("/registry/vm?id=k")), work_);
  EXPECT_NE(record.body.find("\"versions\":[{\"number\":0,"), std::string::npos) << record.body;
  EXPECT_NE(record.body.find("{\"number\":1,"), std::string::npos);
  EXPECT_EQ(record.body.find("{\"number\":2,"), std::string::npos);
  for (auto [n, bytes, name] : {std::tuple{0, &v0, "v0.img"}, std::tuple{1, &v1, "v1.img"}}) {
    auto pull = RunCurl(Q(reg_.Url("/registry/pull?id=k&version=" + std::to_string(n))), work_);
    std::string url = "/download/images_dir/" + std::string(name);
    EXPECT_NE(pull.body.find(url), std::string::npos) << pull.body;
    EXPECT_TRUE(RunCurl(Q(reg_.Url(url)), work_).body == *bytes);
    EXPECT_EQ(RunCurl(Q(reg_.Url("/download/vm_dir/k/" + std::to_string(n) + "/nvram")), work_).body, "nv");
  }
  for (auto& p : Tree(base_)) EXPECT_EQ(p.find(".tmp"), std::string::npos) << p;
  EXPECT_FALSE(fs::exists(base_ + "/images_dir/v2.img"));
}

}  // namespace
