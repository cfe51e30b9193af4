#include "tls_helper/tls_helper.hpp"

#include <gtest/gtest.h>

#include "tls_support/pki.hpp"

TEST(KeystoreCertificate, LoadsReplacesAsAWholeAndKeepsTheOldOneOnFailure) {
  tls_support::Pki pki;
  ASSERT_TRUE(pki.Make(false));
  std::string store = pki.Path("live.p12");
  tls_support::Spit(store, tls_support::Slurp(pki.Path("client.p12")));

  auto wrong = tls_helper::BuildCertificate(store, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "pkcs12: decryption password incorrect");
  auto missing = tls_helper::BuildCertificate(pki.Path("missing.p12"), pki.password);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + pki.Path("missing.p12") + ": no such file or directory");

  auto c = tls_helper::BuildCertificate(store, pki.password);
  ASSERT_TRUE(c) << c.error().text();
  auto first = (*c)->GetCertificate();
  ASSERT_TRUE(first);
  EXPECT_EQ(platform::tls::SubjectCommonName(first->Leaf()), "alice");
  EXPECT_EQ(first->Chain.size(), 2u);  // the leaf and the CA that the store carries

  // A broken store on disk: the load fails and the cached certificate stays.
  tls_support::Spit(store, "garbage");
  EXPECT_FALSE((*c)->Load());
  EXPECT_EQ((*c)->GetCertificate(), first);

  // Another certificate in the same place: the next load replaces it whole.
  ASSERT_TRUE(tls_support::Run(pki.dir, "openssl pkcs12 -export -in nocn.pem -inkey nocn.key -passout pass:" +
                                            pki.password + " -out live.p12"));
  ASSERT_TRUE((*c)->Load());
  auto second = (*c)->GetCertificate();
  ASSERT_NE(second, first);
  EXPECT_EQ(platform::tls::SubjectOrganizations(second->Leaf()), std::vector<std::string>{"nobody"});
  EXPECT_EQ(second->Chain.size(), 1u);
}
