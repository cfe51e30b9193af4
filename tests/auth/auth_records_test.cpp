// The stored records of the authentication against Go's own encoding/gob and encoding/json
// (tests/peers/authrecords): sessions (a time with zone offset and nanoseconds, hash bytes,
// the user) and permission groups, both ways.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "auth/authentication/authenticators/sessions/types/types.hpp"
#include "auth/authorization/permissions/types/types.hpp"
#include "auth/credentials.hpp"
#include "peers/go_peer.hpp"
#include "platform/gob/gob.hpp"
#include "platform/json/json.hpp"

namespace {

using auth::authentication::authenticators::sessions::types::Session;
using auth::authorization::permissions::types::Group;

// One session with a value in each field that is easy to lose on the way: nanoseconds, a zone that
// is not UTC, a NUL byte in the hash. 1797489015 is 06:30:15 UTC, so the offset of 7200 seconds
// makes it 08:30:15+02:00 in the JSON below.
Session Expected() {
  Session s;
  s.Expiration = platform::Time::Unix(1797489015, 123456789);
  s.Expiration.offset_sec = 7200;
  s.Expiration.utc = false;
  s.Id = "4b2d6c2e-8f1a-4c3b-9d5e-6f7a8b9c0d1e";
  // The length 20 (7 + 3 + 10 bytes) is given because the literal holds a NUL, at which a plain C
  // string would end.
  s.HashedToken = platform::Bytes{std::string("$2a$04$\x00\xff\x10hash-bytes", 20)};
  s.User = auth::User{"key-1", {"ops", "dev"}, true};  // the super flag is never written
  return s;
}

void ExpectSession(const Session& got) {
  Session want = Expected();
  EXPECT_TRUE(got.Expiration.Equal(want.Expiration));
  // The offset is checked apart from the instant: the same moment written in another zone would be
  // a different record.
  EXPECT_EQ(got.Expiration.offset_sec, 7200);
  EXPECT_EQ(got.Id, want.Id);
  EXPECT_EQ(got.HashedToken, want.HashedToken);
  EXPECT_EQ(got.User.Name, "key-1");
  EXPECT_EQ(got.User.Groups, want.User.Groups);
  EXPECT_FALSE(got.User.IsSuperUser());
}

TEST(AuthRecords, RoundTripWithGo) {
  std::string sessionGob, groupGob;
  ASSERT_TRUE(platform::gob::Encode(sessionGob, Expected()));
  Group group{"qa", {"list_vms", "start_vm"}};
  ASSERT_TRUE(platform::gob::Encode(groupGob, group));
  auto json = platform::json::Marshal(Expected());
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\"Expiration\":\"2026-12-17T08:30:15.123456789+02:00\",\"Id\":\"4b2d6c2e-8f1a-4c3b-9d5e-6f7a8b9c0d1e\","
            "\"HashedToken\":\"JDJhJDA0JAD/EGhhc2gtYnl0ZXM=\",\"User\":{\"name\":\"key-1\",\"groups\":[\"ops\",\"dev\"]}}");
  // One record per line, a name, a blank and the value; Base64 keeps the binary gobs free of line
  // breaks.
  std::string input = "session " + auth::Base64Encode(sessionGob) + "\ngroup " + auth::Base64Encode(groupGob) +
                      "\nsessionjson " + *json + "\n";
  std::string out = peers::RunGoPeer("authrecords", input);
  std::map<std::string, std::string> got;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto sp = line.find(' ');
    // Values of one name are joined, each with a newline added, so the three "check" lines end up
    // in one string in the order they came.
    got[line.substr(0, sp)] += line.substr(sp + 1) + "\n";
  }
  EXPECT_EQ(got["check"], "session ok\ngroup ok\nsessionjson ok\n");
  Session fromGob;
  // Drops the newline added above, which is not part of the Base64 text.
  auto raw = auth::Base64Decode(got["session"].substr(0, got["session"].size() - 1));
  ASSERT_TRUE(raw);
  ASSERT_TRUE(platform::gob::Decode(*raw, fromGob));
  ExpectSession(fromGob);
  Group g;
  raw = auth::Base64Decode(got["group"].substr(0, got["group"].size() - 1));
  ASSERT_TRUE(raw);
  ASSERT_TRUE(platform::gob::Decode(*raw, g));
  EXPECT_EQ(g, group);
  Session fromJSON;
  ASSERT_TRUE(platform::json::Unmarshal(got["sessionjson"], fromJSON));
  ExpectSession(fromJSON);
  // The peer's JSON must equal ours byte for byte, so field order and time format count too.
  EXPECT_EQ(got["sessionjson"], *json + "\n");
}

}  // namespace
