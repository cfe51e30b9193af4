// The REST layer against the fake service: the Shared Key string to sign, what each request
// carries, path normalisation, the parameter checks and the retry rule.
#include <gtest/gtest.h>

#include "registry/plugins/azure/azureadl2/adl_client.hpp"
#include "support/adl_fake.hpp"
#include "support/proc.hpp"

namespace {

namespace az = registry::plugins::azure::azureadl2;
using testsupport::AdlFake;

// An authorizer that signs like SharedKeyAuthorizer, records what it signed, and then stops
// the request (a token failure is never retried), so nothing is sent.
struct Capture {
  // Index i here and index i in signedStrings belong to the same request; the hook adds to both or
  // to neither.
  std::vector<az::PreparedRequest> requests;
  std::vector<std::string> signedStrings;
  // The returned hook keeps a pointer to this Capture, so the Capture must outlive any client
  // built on it. The account is copied into the hook.
  az::Authorizer Hook(const std::string& account) {
    return [this, account](az::PreparedRequest r) -> platform::Result<az::PreparedRequest> {
      az::SharedKeyAuthorizer a{account, AdlFake::kKey};
      auto s = a.Sign(std::move(r));
      // A failed signing leaves before anything is recorded, so a test that counts requests counts
      // just those that were signed.
      if (!s) return s;
      requests.push_back(*s);
      // The string is computed a second time, from the request that already carries its
      // Authorization header. This gives the signed text as long as that header has no part in the
      // string to sign.
      signedStrings.push_back(*az::StringToSign(account, *s));
      // The failure must be kTokenError: another kind could be retried, and each retry would
      // record the same request again and upset the counts.
      return platform::fail(az::kTokenError, "captured");
    };
  }
};

// The default ServiceSettings will do because the hook fails each request before it reaches a
// network. The capture is held by address inside the client, so declare it before the client.
std::shared_ptr<az::PathClient> CapturingClient(Capture& c, const std::string& account = "acct") {
  return std::make_shared<az::PathClient>(std::make_shared<az::RestClient>(account, c.Hook(account), az::ServiceSettings{}));
}

// Checks the signing text twice, on a request built by hand and on one built by the path client,
// and checks the signature itself against a separate HMAC implementation.
TEST(SharedKey, StringToSignOfAHeadRequest) {
  // The request as the REST client prepares it for file system "fs" (too short to be sent).
  az::PreparedRequest p;
  p.Method = "HEAD";
  p.Path = "/fs/dir%2Ff";
  p.Headers.Set("x-ms-date", "Thu, 17 Dec 2026 21:00:00 GMT");
  p.Headers.Set("x-ms-version", "2019-12-12");
  // Twelve newlines follow the verb: one ends the verb's own line, and the other eleven are the
  // standard headers of the Shared Key format, all empty here. The x-ms- headers come next in name
  // order, then the account and the still escaped path.
  std::string want = "HEAD\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Thu, 17 Dec 2026 21:00:00 GMT\nx-ms-version:2019-12-12\n/acct/fs/dir%2Ff";
  EXPECT_EQ(*az::StringToSign("acct", p), want);
  // A query parameter is signed as a line of its own after the resource, with a colon in place of
  // the equals sign: timeout=30 becomes timeout:30.
  p.RawQuery = "timeout=30";
  EXPECT_EQ(*az::StringToSign("acct", p), want + "\ntimeout:30");
  // The signature is HMAC-SHA256 keyed with the decoded key, in standard base64 (checked
  // against openssl's).
  auto s = az::SharedKeyAuthorizer{"acct", AdlFake::kKey}.Sign(p);
  ASSERT_TRUE(s);
  testproc::TempDir tmp;
  // The file must hold exactly the signed bytes; a newline at its end would change the MAC.
  testproc::WriteFile(tmp / "sts", want + "\ntimeout:30");
  // openssl is given the key as plain text, so the results agree only if kKey is the base64 form
  // of that text. With -w0 the output has no line break and can be compared as it stands.
  auto mac = testsupport::Run("openssl dgst -sha256 -mac HMAC -macopt key:kova-test-account-key-0123456789 -binary " +
                              tmp / "sts" + " | base64 -w0");
  ASSERT_EQ(mac.exit_code, 0);
  EXPECT_EQ(s->Headers.Get("Authorization"), "SharedKey acct:" + mac.out);
  EXPECT_EQ(s->Headers.Get("Authorization").rfind("SharedKey acct:", 0), 0u);

  // The same request made by the path client for file system "fsx".
  Capture cap;
  auto pc = CapturingClient(cap);
  az::GetPropertiesRequest req;
  req.FileSystem = "fsx";
  req.PathParameter = "dir/f";
  // A fixed date makes the signed text predictable, since the date header is part of it.
  req.XMsDate = "Thu, 17 Dec 2026 21:00:00 GMT";
  // The result is ignored because the hook makes each call fail; what counts is what was recorded.
  pc->GetProperties(req);
  req.Timeout = 30;
  pc->GetProperties(req);
  ASSERT_EQ(cap.signedStrings.size(), 2u);
  std::string wantx = "HEAD\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Thu, 17 Dec 2026 21:00:00 GMT\nx-ms-version:2019-12-12\n/acct/fsx/dir%2Ff";
  EXPECT_EQ(cap.signedStrings[0], wantx);
  EXPECT_EQ(cap.signedStrings[1], wantx + "\ntimeout:30");
  // A HEAD request carries no Content-Length at all, unlike the DELETE in the next test, which
  // carries a zero.
  EXPECT_FALSE(cap.requests[0].Headers.Has("Content-Length"));
}

// Separates the header that is sent from the field that is signed: a length of 0 appears as "0" in
// the header but as an empty line in the string to sign.
TEST(SharedKey, ContentLengthOfEachKindOfRequest) {
  Capture cap;
  auto pc = CapturingClient(cap);
  az::DeleteRequest del;
  del.FileSystem = "fsx";
  del.PathParameter = "f";
  pc->Delete(del);
  az::AppendRequest app;
  app.FileSystem = "fsx";
  app.Path = "f";
  app.Position = 0;
  app.ContentLength = 10;
  app.Body = std::string("0123456789");
  pc->Append(app);
  az::FlushRequest fl;
  fl.FileSystem = "fsx";
  fl.Path = "f";
  fl.Position = 10;
  fl.ContentLength = 0;
  pc->Flush(fl);
  ASSERT_EQ(cap.requests.size(), 3u);
  auto line = [&](size_t i, size_t n) {
    std::string s = cap.signedStrings[i];
    for (size_t k = 0; k < n; ++k) s = s.substr(s.find('\n') + 1);
    return s.substr(0, s.find('\n'));
  };
  EXPECT_EQ(cap.requests[0].Headers.Get("Content-Length"), "0");  // DELETE without a body
  // The header says 0, yet the signed field must be empty; signing "0" would give a different
  // signature.
  EXPECT_EQ(line(0, 3), "");
  EXPECT_EQ(cap.requests[1].Headers.Get("Content-Length"), "10");
  EXPECT_EQ(line(1, 3), "10");
  EXPECT_EQ(line(1, 5), "application/octet-stream");
  EXPECT_EQ(cap.requests[2].Headers.Get("Content-Length"), "0");
  EXPECT_EQ(line(2, 3), "");
  // The canonical resource carries the query, names sorted.
  EXPECT_NE(cap.signedStrings[1].find("/acct/fsx/f\naction:append\nposition:0"), std::string::npos) << cap.signedStrings[1];
}

// One leading slash is dropped from each name, and the rest of the path is escaped as a single
// segment. So "//x" is kept as "/x" and sent as %2Fx, and a slash inside a path also becomes %2F.
TEST(PathClient, NormalisesAndEscapesNames) {
  struct Case {
    // sentPath is what goes into the request; keptFs and keptPath are what the caller's request
    // object holds after the call.
    std::string fs, path, sentPath, keptFs, keptPath;
  } cases[] = {
      {"/logs", "/a/b.txt", "/logs/a%2Fb.txt", "logs", "a/b.txt"},
      {"fsx", "//x", "/fsx/%2Fx", "fsx", "/x"},
      {"fsx", "dir with space/f+g", "/fsx/dir%20with%20space%2Ff%2Bg", "fsx", "dir with space/f+g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Capture cap;
    auto pc = CapturingClient(cap);
    az::GetPropertiesRequest req;
    req.FileSystem = c.fs;
    req.PathParameter = c.path;
    // The call writes the normalised, unescaped names back into req, which is why req is checked
    // afterwards.
    pc->GetProperties(req);
    ASSERT_EQ(cap.requests.size(), 1u);
    EXPECT_EQ(cap.requests[0].Path, c.sentPath);
    EXPECT_EQ(req.FileSystem, c.keptFs);
    EXPECT_EQ(req.PathParameter, c.keptPath);
  }
}

// Fixes the limits from both sides: file system names of 2 and 64 characters are refused and one
// of 63 passes; a timeout of 0 is refused and 1 passes.
TEST(PathClient, RefusesBadParametersWithoutSending) {
  Capture cap;
  auto pc = CapturingClient(cap);
  for (std::string fs : {std::string("ab"), std::string(64, 'f')}) {
    az::GetPropertiesRequest req;
    req.FileSystem = fs;
    req.PathParameter = "x";
    auto r = pc->GetProperties(req);
    EXPECT_FALSE(r.ok());
    // No reply is what tells a refused parameter from an error answered by the service.
    EXPECT_FALSE(r.reply);
  }
  az::GetPropertiesRequest req;
  req.FileSystem = "fsx";
  req.PathParameter = "x";
  req.Timeout = 0;
  EXPECT_FALSE(pc->GetProperties(req).ok());
  // The hook never ran, so the checks come before signing, not just before sending.
  EXPECT_TRUE(cap.requests.empty());
  // The same request with both values moved to the allowed edge now reaches the hook, which shows
  // that nothing else in it caused the refusals.
  req.FileSystem = std::string(63, 'f');
  req.Timeout = 1;
  pc->GetProperties(req);
  EXPECT_EQ(cap.requests.size(), 1u);
}

// Fixture for the tests that talk to the fake. GoogleTest builds a new fixture for each test, so
// stored files, log and faults do not pass from one test to the next.
class AgainstFake : public testing::Test {
 protected:
  AdlFake fake;
  // Builds a Shared Key client wired to the fake through its settings. Clients made in one test
  // share the same fake, so one can create what another then asks for.
  std::shared_ptr<az::AdlClient> Client(const std::string& key = AdlFake::kKey, const std::string& fs = "files") {
    az::AzureInitOptions o;
    o.Account = AdlFake::kAccount;
    o.Key = key;
    o.AuthType = "sharedKey";
    o.FileSystemName = fs;
    auto c = az::CreateNewADLClientWithOptions(o, fake.Settings());
    EXPECT_TRUE(c);
    return *c;
  }
};

// Every operation's requests are accepted by the fake, which checks every signature.
TEST_F(AgainstFake, EveryOperationIsAcceptedWithTheRightKey) {
  auto c = Client();
  ASSERT_TRUE(c->CreateFS());
  ASSERT_TRUE(c->Mkdir("d/sub"));
  auto f = c->OpenFileForWriting("d/sub/a b.txt", O_CREAT);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_EQ((*f)->Write("hello", 5).n, 5u);
  ASSERT_TRUE((*f)->Sync());
  auto st = c->Stat("d/sub/a b.txt");
  ASSERT_TRUE(st) << st.error().text();
  // The size is read after Sync, which follows the write, so it covers all 5 bytes.
  EXPECT_EQ(st->FSize, 5);
  EXPECT_FALSE(st->Dir);
  auto r = c->OpenFileForReading("d/sub/a b.txt");
  ASSERT_TRUE(r);
  char buf[16];
  auto n = (*r)->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n.n), "hello");
  auto l = c->Readdir("d/sub");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  // Readdir names an entry by its full path within the file system, not by its last part.
  EXPECT_EQ(*(*l)[0].Name, "d/sub/a b.txt");
  ASSERT_TRUE(c->SetProperties("d/sub/a b.txt", {{"k", "v"}}));
  ASSERT_TRUE(c->Rename("d/sub/a b.txt", "d/b.txt"));
  EXPECT_TRUE(az::IsNotExistError(c->Stat("d/sub/a b.txt").error()));
  ASSERT_TRUE(c->Delete("d/b.txt"));
  // "d" still contains "sub" at this point, so this also shows that a directory with contents can
  // be deleted.
  ASSERT_TRUE(c->DeleteDir("d"));
  for (auto& e : fake.Log()) {
    int st = e["status"].get<int>();
    // The one failure let through is a 404 on a properties request, such as the Stat of the old
    // name after the rename. A 403 from a badly signed request would show up here even if a client
    // call had hidden it.
    EXPECT_TRUE(st < 400 || (st == 404 && e["op"] == "props")) << e.dump();
  }
}

// This key can be decoded, so the request is signed and sent, and it is the service that turns it
// down.
TEST_F(AgainstFake, AWrongKeyIsRefusedWith403) {
  ASSERT_TRUE(Client()->CreateFS());
  auto bad = Client("d3Jvbmcta2V5LXdyb25nLWtleQ==");
  auto st = bad->Stat("x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("StatusCode=403"), std::string::npos) << st.error().text();
  EXPECT_TRUE(fake.clock->Waits().empty());  // 403 is not retried
}

TEST_F(AgainstFake, AKeyThatIsNotBase64SendsNothing) {
  auto bad = Client("not base64!");  // the client is built; the key is decoded per request
  auto st = bad->Stat("x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("illegal base64 data"), std::string::npos) << st.error().text();
  EXPECT_TRUE(fake.Log().empty());
  using std::chrono::seconds;
  // A signing failure is retried, unlike a token failure: four attempts with three doubling waits
  // between them, all on the fake clock, so the test does not really sleep.
  EXPECT_EQ(fake.clock->Waits(), (std::vector<std::chrono::milliseconds>{seconds(30), seconds(60), seconds(120)}));
}

// Each case injects a fault into properties requests and compares the outcome and the exact waits.
// There are at most four attempts, so four 503s use them all up and leave three waits, while two
// 503s with a Retry-After of 7 wait 7 seconds twice and succeed on the third.
TEST_F(AgainstFake, RetryRule) {
  auto c = Client();
  ASSERT_TRUE(c->CreateFS());
  ASSERT_TRUE(c->Mkdir("d"));
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    nlohmann::json fault;
    bool ok;
    // Stays 0 when no reply arrived at all, as with dropped connections.
    int finalStatus;
    std::vector<milliseconds> waits;
  } cases[] = {
      {"503 four times", {{"op", "props"}, {"kind", "status"}, {"status", 503}, {"count", 4}}, false, 503,
       {seconds(30), seconds(60), seconds(120)}},
      {"503 with Retry-After", {{"op", "props"}, {"kind", "status"}, {"status", 503}, {"retryAfter", 7}, {"count", 2}},
       true, 200, {seconds(7), seconds(7)}},
      {"429 once", {{"op", "props"}, {"kind", "status"}, {"status", 429}, {"count", 1}}, true, 200, {seconds(30)}},
      {"500 then 502", {{"op", "props"}, {"kind", "status"}, {"status", 500}, {"count", 1}}, true, 200, {seconds(30)}},
      {"408 once", {{"op", "props"}, {"kind", "status"}, {"status", 408}, {"count", 1}}, true, 200, {seconds(30)}},
      {"dropped connections", {{"op", "props"}, {"kind", "drop"}, {"count", 100}}, false, 0,
       {seconds(30), seconds(60), seconds(120)}},
      {"409 is final", {{"op", "props"}, {"kind", "status"}, {"status", 409}, {"count", 1}}, false, 409, {}},
      {"400 is final", {{"op", "props"}, {"kind", "status"}, {"status", 400}, {"count", 1}}, false, 400, {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Reset must leave the file system and "d" in place, since the cases that recover expect a 200
    // for "d".
    fake.Reset();
    fake.clock->Clear();
    fake.Faults(nlohmann::json::array({cs.fault}));
    az::GetPropertiesRequest req;
    req.FileSystem = "files";
    req.PathParameter = "d";
    // Calls the path client directly because its result still has the status; Stat turns a failure
    // into an error.
    auto r = c->Paths()->GetProperties(req);
    EXPECT_EQ(r.ok(), cs.ok);
    EXPECT_EQ(r.status(), cs.finalStatus);
    EXPECT_EQ(fake.clock->Waits(), cs.waits);
  }
  // A 404 is returned at once and maps to NotExistError.
  fake.clock->Clear();
  // The last case used up its single fault, so this 404 is the fake's own answer for a missing
  // path.
  auto st = c->Stat("missing");
  ASSERT_FALSE(st);
  EXPECT_TRUE(az::IsNotExistError(st.error()));
  EXPECT_EQ(st.error().text(), "DoesNotExist");
  EXPECT_TRUE(fake.clock->Waits().empty());
}

// Covers tokens obtained through an auth file: a good one is accepted, one issued for another
// resource is refused by the service, and a wrong secret fails before any token exists.
TEST_F(AgainstFake, ServicePrincipalTokensAreForStorage) {
  auto file = fake.WriteAuthFile();
  // Must be set before the client is created, which looks the file up through this variable.
  setenv("AZURE_AUTH_LOCATION", file.c_str(), 1);
  az::AzureInitOptions o;
  o.Account = AdlFake::kAccount;
  o.AuthType = "file";
  o.FileSystemName = "spfs";
  auto c = az::CreateNewADLClientWithOptions(o, fake.Settings());
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->CreateFS());
  ASSERT_TRUE((*c)->Mkdir("x"));
  EXPECT_TRUE((*c)->Stat("x"));
  // A token for another audience (the Resource Manager's) is refused by the service.
  az::AuthFile af = *az::ReadAuthFile(file);
  az::TokenSource arm(af, "https://management.azure.com/", fake.Settings());
  auto tok = arm.Token();
  ASSERT_TRUE(tok) << tok.error().text();
  // This client gets its authorizer from the test, so a valid token for the wrong resource can be
  // put on a storage request. The lambda refers to tok, which must live as long as the client is
  // used.
  auto armClient = az::CreateADLClient(
      [&](az::PreparedRequest r) -> platform::Result<az::PreparedRequest> {
        r.Headers.Set("x-ms-date", az::HTTPDate(std::chrono::system_clock::now()));
        r.Headers.Set("Authorization", "Bearer " + *tok);
        return r;
      },
      AdlFake::kAccount, "spfs", {}, fake.Settings());
  auto st = armClient->Stat("x");
  ASSERT_FALSE(st);
  // A refused token gives 401, where a wrong Shared Key gives 403.
  EXPECT_NE(st.error().text().find("StatusCode=401"), std::string::npos) << st.error().text();
  // A wrong secret: the token request fails and is not retried.
  fake.clock->Clear();
  // setenv copies the value, so the temporary string may go away after this statement.
  setenv("AZURE_AUTH_LOCATION", fake.WriteAuthFile("wrong").c_str(), 1);
  auto w = az::CreateNewADLClientWithOptions(o, fake.Settings());
  ASSERT_TRUE(w);
  auto ws = (*w)->Stat("x");
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().text().find("adal: Refresh request failed"), std::string::npos) << ws.error().text();
  EXPECT_TRUE(fake.clock->Waits().empty());
  unsetenv("AZURE_AUTH_LOCATION");
}

// The certificate credential: an auth file naming the service principal's certificate (as
// PKCS #12 with its password, or as PEM) gets tokens from the fake token endpoint, which
// checks the client assertion's signature against that certificate; another certificate is
// refused there, and a certificate that cannot be read sends nothing.
TEST_F(AgainstFake, ServicePrincipalCertificateCredential) {
  const std::string d = fake.Dir();
  // Runs a preparation command and reports its output on failure, so a broken openssl step is not
  // mistaken for a credential error.
  auto run = [](const std::string& cmd) {
    auto r = testsupport::Run(cmd);
    EXPECT_EQ(r.exit_code, 0) << cmd << ": " << r.out;
  };
  run("openssl pkcs12 -export -in " + d + "/sp-cert.pem -inkey " + d + "/sp-key.pem -passout pass:pfx-pw -out " + d +
      "/sp.pfx");
  // The PEM form needs the certificate and its private key in one file, because the auth file
  // names just one path.
  run("cat " + d + "/sp-cert.pem " + d + "/sp-key.pem > " + d + "/sp-both.pem");
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other -keyout " + d + "/other-key.pem -out " + d +
      "/other.pem && cat " + d + "/other-key.pem >> " + d + "/other.pem");
  // One credential to try. When ok is false, error must occur somewhere in the message of the
  // first storage call.
  struct Row {
    std::string name, certificate, password;
    bool ok;
    std::string error;  // part of the failure's text
  };
  const Row rows[] = {
      {"PKCS #12", d + "/sp.pfx", "pfx-pw", true, ""},
      {"PEM", d + "/sp-both.pem", "", true, ""},
      {"another certificate", d + "/other.pem", "", false,
       "Status Code = '401'. Response body: {\"error\":\"invalid_client\",\"error_description\":\"x5t does not name the certificate\"}"},
      {"wrong password", d + "/sp.pfx", "wrong", false, "adal: failed to decode the client certificate"},
      {"no such file", d + "/missing.pfx", "", false, "adal: failed to read the client certificate"},
  };
  az::AzureInitOptions o;
  o.Account = AdlFake::kAccount;
  o.AuthType = "file";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's index makes the name, certfs0 to certfs4, so CreateFS does not meet a file system
    // left by an earlier row.
    o.FileSystemName = "certfs" + std::to_string(&row - rows);
    std::string file = d + "/certauth.json";
    nlohmann::json j = {{"clientId", AdlFake::kClientID},
                        {"clientCertificate", row.certificate},
                        {"clientCertificatePassword", row.password},
                        {"tenantId", AdlFake::kTenant},
                        {"activeDirectoryEndpointUrl", "https://login.microsoftonline.com"}};
    testproc::WriteFile(file, j.dump());
    setenv("AZURE_AUTH_LOCATION", file.c_str(), 1);
    // Clears the log of the row before; without this the check that no storage request was sent
    // would see older entries.
    fake.Reset();
    auto c = az::CreateNewADLClientWithOptions(o, fake.Settings());
    // Holds for the bad rows too: an unreadable certificate or wrong password shows up at the
    // first request, not when the client is built.
    ASSERT_TRUE(c) << c.error().text();
    auto made = (*c)->CreateFS();
    if (row.ok) {
      EXPECT_TRUE(made) << made.error().text();
      EXPECT_TRUE((*c)->Mkdir("d"));
      EXPECT_TRUE((*c)->Stat("d"));
      EXPECT_FALSE(fake.Log().empty());
    } else {
      ASSERT_FALSE(made);
      EXPECT_NE(made.error().text().find(row.error), std::string::npos) << made.error().text();
      EXPECT_TRUE(fake.Log().empty());  // no storage request went out without a token
    }
  }
  unsetenv("AZURE_AUTH_LOCATION");
  // Assertions sent by hand: a good one is accepted once; the same again (its "jti" used), one
  // naming the principal's certificate but signed by another key, and one for another
  // endpoint are refused.
  const std::string endpoint = "https://login.microsoftonline.com/" + std::string(AdlFake::kTenant) + "/oauth2/token";
  auto principal = *az::LoadClientCertificate(d + "/sp.pfx", "pfx-pw");
  auto other = *az::LoadClientCertificate(d + "/other.pem", "");
  // Pairs the other certificate's private key with the principal's certificate, so the assertion
  // names the right certificate but its signature cannot be verified with it.
  az::ClientCertificate forged{other.Key, principal.CertificateDER};
  // Posts a token request and gives the status and body as one text, or the transport error's
  // text. Values are escaped because the URNs and URLs in them contain characters such as colons
  // and slashes.
  auto post = [&](const std::string& assertion) {
    auto r = az::PostForm(endpoint,
                          "grant_type=client_credentials&client_id=" + std::string(AdlFake::kClientID) +
                              "&client_assertion_type=" +
                              az::QueryEscape("urn:ietf:params:oauth:client-assertion-type:jwt-bearer") +
                              "&client_assertion=" + az::QueryEscape(assertion) + "&resource=" +
                              az::QueryEscape(az::kStorageResource),
                          fake.Settings());
    return r ? std::to_string(r->StatusCode) + " " + r->Body : r.error().text();
  };
  const auto now = std::chrono::system_clock::now();
  const std::string good = *az::ClientAssertion(principal, AdlFake::kClientID, endpoint, now);
  // The order matters: this first use spends the assertion's identifier, so the same text posted
  // again on the next line is refused.
  EXPECT_EQ(post(good).substr(0, 4), "200 ");
  EXPECT_NE(post(good).find("jti missing or used"), std::string::npos);
  EXPECT_NE(post(*az::ClientAssertion(forged, AdlFake::kClientID, endpoint, now)).find("signature does not verify"),
            std::string::npos);
  // It is still posted to the real endpoint; just the audience inside the assertion differs, by
  // one added letter.
  EXPECT_NE(post(*az::ClientAssertion(principal, AdlFake::kClientID, endpoint + "x", now)).find("aud must be"),
            std::string::npos);
  // Dated an hour back, the assertion has already expired when it arrives.
  EXPECT_NE(post(*az::ClientAssertion(principal, AdlFake::kClientID, endpoint, now - std::chrono::hours(1)))
                .find("outside its validity"),
            std::string::npos);
  // No clientSecret and no clientCertificate: the file is refused when read.
  testproc::WriteFile(d + "/bare.json", nlohmann::json{{"clientId", "c"}, {"tenantId", "t"}}.dump());
  auto bare = az::ReadAuthFile(d + "/bare.json");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "auth file " + d + "/bare.json has neither clientSecret nor clientCertificate");
}

// Shows which complaint wins when several settings are absent: the account first, then the file
// system, then the key or kind of authorization. The kind is case-sensitive, so "SharedKey" is
// unknown while "sharedKey" is accepted.
TEST(ClientSettings, BuildingErrors) {
  struct Case {
    az::AzureInitOptions o;
    std::string err;
  } cases[] = {
      {{}, "missing account"},
      {{.Account = "a"}, "missing FileSystemName"},
      {{.Account = "a", .AuthType = "sharedKey", .FileSystemName = "fs"}, "missing Key"},
      {{.Account = "a", .Key = "k", .AuthType = "SharedKey", .FileSystemName = "fs"}, "mnkown auth type SharedKey"},
  };
  // A test that stops at a failed assertion skips its own cleanup, so the variable is cleared here
  // as well.
  unsetenv("AZURE_AUTH_LOCATION");
  // The whole text is compared, so a change to the wording of a message breaks this test.
  for (auto& c : cases) EXPECT_EQ(az::CreateNewADLClientWithOptions(c.o).error().text(), c.err);
  az::AzureInitOptions f{.Account = "a", .AuthType = "file", .FileSystemName = "fs"};
  EXPECT_EQ(az::CreateNewADLClientWithOptions(f).error().text(), "could not find AZURE_AUTH_LOCATION env variable");
  // The value is base64 encoded and the name is left as it is: the single byte "b" becomes Yg==.
  EXPECT_EQ(az::mapToPropertiesString({{"a", "b"}}), "a=Yg==");
  EXPECT_EQ(az::mapToPropertiesString({}), "");
}

}  // namespace
