// Against a real storage account, when AZURE_TEST_ACCOUNT, AZURE_TEST_KEY and
// AZURE_TEST_FILESYSTEM name one (skipped otherwise): the requests that the fake accepts are
// accepted by the service too, and a file comes back byte-identical. Everything it makes lies
// under one directory of its own, removed at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "registry/plugins/azure/azureadl2/adl_client.hpp"

namespace {

namespace az = registry::plugins::azure::azureadl2;

std::string Env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

TEST(RealAccount, WriteListReadRenameDelete) {
  std::string account = Env("AZURE_TEST_ACCOUNT"), key = Env("AZURE_TEST_KEY"), fs = Env("AZURE_TEST_FILESYSTEM");
  if (account.empty() || key.empty() || fs.empty())
    GTEST_SKIP() << "set AZURE_TEST_ACCOUNT, AZURE_TEST_KEY and AZURE_TEST_FILESYSTEM to run against a real account";
  az::AzureInitOptions o;
  o.Account = account;
  o.Key = key;
  o.AuthType = "sharedKey";
  o.FileSystemName = fs;
  auto c = az::CreateNewADLClientWithOptions(o);
  ASSERT_TRUE(c) << c.error().text();
  if (auto st = (*c)->CreateFS(); !st) {
    ASSERT_NE(st.error().text().find("StatusCode=409"), std::string::npos) << st.error().text();
  }
  std::string dir = "kova-test-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
  ASSERT_TRUE((*c)->Mkdir(dir + "/sub"));
  std::string data(1048576 + 3, '\0');
  std::mt19937 rng(1);
  for (auto& ch : data) ch = static_cast<char>(rng());
  auto f = (*c)->OpenFileForWriting(dir + "/sub/a file", O_CREAT);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_FALSE((*f)->Write(data.data(), data.size()).err);
  ASSERT_TRUE((*f)->Sync());
  auto st = (*c)->Stat(dir + "/sub/a file");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->Size(), int64_t(data.size()));
  auto r = (*c)->OpenFileForReading(dir + "/sub/a file");
  ASSERT_TRUE(r);
  std::string got, buf(300000, '\0');
  for (;;) {
    auto n = (*r)->Read(buf.data(), buf.size());
    got.append(buf.data(), n.n);
    if (n.eof()) break;
    ASSERT_FALSE(n.err) << n.err->text();
  }
  EXPECT_TRUE(got == data);
  auto listed = (*c)->ListDir(dir + "/sub", false);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{"a file"});
  ASSERT_TRUE((*c)->Rename(dir + "/sub/a file", dir + "/b"));
  EXPECT_TRUE(az::IsNotExistError((*c)->Stat(dir + "/sub/a file").error()));
  ASSERT_TRUE((*c)->DeleteDir(dir));
}

}  // namespace
