// The key records against Go's encoding/gob and encoding/json (tests/peers/keyrecords): the
// hand/shake store's AuthKey with a 2048-bit modulus, and the APIKey, both ways.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "api_keys/types/types.hpp"
#include "auth/credentials.hpp"
#include "peers/go_peer.hpp"
#include "platform/gob/gob.hpp"
#include "platform/json/json.hpp"
#include "tap/keys/keys.hpp"

namespace {

// The zone is set after Unix() has fixed the instant, so the records carry a local offset instead
// of UTC: 7200 is two hours east, -10800 three hours west.
platform::Time At(int64_t unix, int32_t nsec, int32_t offset) {
  platform::Time t = platform::Time::Unix(unix, nsec);
  t.offset_sec = offset;
  t.utc = false;
  return t;
}

TEST(KeyRecords, RoundTripWithGo) {
  auto pub = *tap::keys::PublicOf(*tap::keys::GenerateKey(2048));
  tap::keys::AuthKey ak{"key-1", pub, At(1797489015, 123456789, 7200), At(1800167415, 5, 7200)};
  api_keys::types::APIKey api{"key-1", {"ops", "dev"}, At(1800185415, 5, -10800), At(1797507015, 123456789, -10800)};
  std::string gobAK, gobAPI;
  ASSERT_TRUE(platform::gob::Encode(gobAK, ak));
  ASSERT_TRUE(platform::gob::Encode(gobAPI, api));
  auto jsonAK = platform::json::Marshal(ak);
  auto jsonAPI = platform::json::Marshal(api);
  ASSERT_TRUE(jsonAK && jsonAPI);
  // Each item is one line: a tag, a space and the value. The gobs are binary and could hold a
  // newline, so they go as base64; the JSON goes as it is and must stay on one line.
  std::string input = "expect " + pub.N.Decimal() + "\n" + "authkey " + auth::Base64Encode(gobAK) + "\n" +
                      "authkeyjson " + *jsonAK + "\n" + "apikey " + auth::Base64Encode(gobAPI) + "\n" +
                      "apikeyjson " + *jsonAPI + "\n";
  std::string out = peers::RunGoPeer("keyrecords", input);
  std::map<std::string, std::string> got;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto sp = line.find(' ');
    // Lines with the same tag are joined: "check authkey ok" adds "authkey ok" and a newline to
    // got["check"], so the verdicts end up in one string in the order printed.
    got[line.substr(0, sp)] += line.substr(sp + 1) + "\n";
  }
  EXPECT_EQ(got["check"], "authkey ok\nauthkeyjson ok\napikey ok\napikeyjson ok\n");
  // Go's JSON is byte for byte ours.
  EXPECT_EQ(got["authkeyjson"], *jsonAK + "\n");
  EXPECT_EQ(got["apikeyjson"], *jsonAPI + "\n");
  // Takes off the newline added above. For a tag that never came, size() - 1 wraps to the largest
  // size_t and substr still gives an empty string.
  auto strip = [](const std::string& s) { return s.substr(0, s.size() - 1); };
  tap::keys::AuthKey fromGo;
  ASSERT_TRUE(platform::gob::Decode(*auth::Base64Decode(strip(got["authkey"])), fromGo));
  EXPECT_EQ(fromGo.PublicKey, pub);
  EXPECT_EQ(fromGo.Created.UnixNano(), ak.Created.UnixNano());
  EXPECT_EQ(fromGo.Expires.UnixNano(), ak.Expires.UnixNano());
  api_keys::types::APIKey apiFromGo;
  ASSERT_TRUE(platform::gob::Decode(*auth::Base64Decode(strip(got["apikey"])), apiFromGo));
  EXPECT_EQ(apiFromGo.Groups, api.Groups);
  EXPECT_EQ(apiFromGo.Expiration.UnixNano(), api.Expiration.UnixNano());
  tap::keys::AuthKey fromGoJSON;
  ASSERT_TRUE(platform::json::Unmarshal(strip(got["authkeyjson"]), fromGoJSON));
  EXPECT_EQ(fromGoJSON.PublicKey, pub);
}

}  // namespace
