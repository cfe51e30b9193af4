// Settings, statistics, MAC-address, user-information and status routes, the preflight answer
// of every exact path, and the envelope's escapes, over real HTTP.
#include "controller/task_stats.hpp"
#include "mac_support.hpp"
#include "rest_fixture.hpp"

namespace resttest {
namespace {

// Sends real requests with Do() and compares most replies as raw text, so key order, escaping and
// the final newline are pinned along with the values. Expected state is also set or read directly
// through the fixture's ctl_, dao_ and registry_, which lets a test see what a request left in the
// controller. Most tests use the server the fixture already runs; the one that needs a MAC range
// stops it and serves again with its own configuration. Refusals are followed by a read where it
// matters that nothing was stored.
class SettingsRoutesTest : public RestTest {};

// The counter comes from a free function, not from ctl_, so it is not tied to one fixture. The
// first assertion stops the test if something has already been counted, instead of letting it fail
// later on a puzzling body.
TEST_F(SettingsRoutesTest, StatsStartEmpty) {
  // Before any reply was handled in this process.
  ASSERT_TRUE(controller::counter().GetStats().empty());
  auto stats = Do("GET", "/v1/stats");
  // An empty result is still sent as "body":{}, unlike a successful POST to the settings, whose
  // reply has no "body" key at all.
  EXPECT_EQ(stats.body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{}}\n");
  Shape("stats", stats);
}

TEST_F(SettingsRoutesTest, SettingsPersistAndRefuseNonText) {
  EXPECT_EQ(Do("GET", "/v1/config").body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{}}\n");
  // One good pair and one bad one in the same request: "A" is text, "B" is a number.
  auto bad = Do("POST", "/v1/config", R"({"A":"1","B":2})");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.body,
            "{\"status\":\"FAIL\",\"message\":\"json: cannot unmarshal number into Go value of type string\"}\n");
  // "A" was acceptable by itself, so an empty object here proves that a refused request stores
  // none of its pairs.
  EXPECT_EQ(Do("GET", "/v1/config").j["body"], json::object());
  EXPECT_EQ(Do("POST", "/v1/config", "x").code, 400);

  // "Zeta" is sent before "EventLogUrl" so that the sorted order in the later reply cannot be
  // mistaken for the order of arrival.
  auto ok = Do("POST", "/v1/config", R"({"Zeta":"z","EventLogUrl":"http://e/<x>"})");
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  auto got = Do("GET", "/v1/config");
  Shape("config", got);
  // Keys in order, "<" ">" escaped as Go escapes them.
  EXPECT_EQ(got.body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"EventLogUrl\":\"http://e/\\u003cx\\u003e\",\"Zeta\":\"z\"}}\n");
  // The escapes belong to the JSON output only; the controller holds the address with its plain
  // "<" and ">".
  EXPECT_EQ(ctl_->EventLogUrl(), "http://e/<x>");
  // A changed local registry address is used by the next request.
  ASSERT_EQ(Do("POST", "/v1/config", R"({"LocalRegistryAddress":"http://127.0.0.1:1"})").code, 200);
  // Nothing is expected to listen on loopback port 1, so the registry check fails while the status
  // route itself still answers.
  EXPECT_EQ(Do("GET", "/v1/status").j["body"]["registry_status"], "FAIL");
}

TEST_F(SettingsRoutesTest, StatusOptionsAndEscapes) {
  auto s = Do("GET", "/v1/status");
  EXPECT_EQ(s.code, 200);
  EXPECT_EQ(s.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(s.headers.Get("Content-Type"), "application/json");
  Shape("status", s);
  // The registry's address is known only at run time, so the expected text is joined around it.
  EXPECT_EQ(s.body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"status\":\"Running\",\"version\":\"9.9.9\","
                    "\"registry_address\":\"" + registry_->Address() + "\",\"registry_status\":\"Running\"}}\n");
  // The path is streamed into each check, since a failure in a loop would otherwise not tell which
  // route broke.
  for (std::string path : {"/v1/status", "/v1/vm", "/v1/image", "/v1/node", "/v1/node/config", "/v1/node/group",
                           "/v1/node/update", "/v1/group", "/v1/registry/vm", "/v1/registry/revert",
                           "/v1/registry/vm/distribute", "/v1/registry/disk", "/v1/config", "/v1/registry/files",
                           "/v1/registry/log", "/v1/userinfo", "/v1/usb", "/v1/stats", "/v1/macaddr"}) {
    auto o = Do("OPTIONS", path);
    EXPECT_EQ(o.code, 200) << path;
    // The preflight answer is truly empty: no envelope and no newline.
    EXPECT_EQ(o.body, "") << path;
    EXPECT_EQ(o.headers.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, PUT") << path;
    EXPECT_EQ(o.headers.Get("Access-Control-Allow-Headers"),
              "Origin, X-Requested-With, Content-Type, Accept, Authorization")
        << path;
    EXPECT_EQ(o.headers.Get("Access-Control-Request-Headers"), "origin, content-type") << path;
  }
  // Prefix routes have their twin on the exact path only; a method a path lacks is 405.
  EXPECT_EQ(Do("OPTIONS", "/v1/registry/files/a").code, 405);
  EXPECT_EQ(Do("PATCH", "/v1/vm").code, 405);
  // A message quoting "<" ">" "&" carries Go's escapes.
  auto esc = Do("PUT", "/v1/group?id=%3Ca%26b%3E", R"({"name":"x"})");
  // The id is percent-encoded because a bare "&" would end the query parameter. %3Ca%26b%3E
  // decodes to <a&b>, which the message then quotes with its three special characters escaped.
  EXPECT_EQ(esc.body, "{\"status\":\"FAIL\",\"message\":\"No such group \\u003ca\\u0026b\\u003e\"}\n");
  // Without authentication the caller holds no permission.
  EXPECT_EQ(Do("GET", "/v1/userinfo").body, "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n");
}

// The rows pin the order of the checks. A limit is examined before the missing range is noticed,
// so limit=501 gives 400 but limit=10 gets as far as "Not configured". Asking for count or in_use
// skips the limit check, which is why count=1&limit=0 also ends there.
TEST_F(SettingsRoutesTest, MacRoutesWithoutRange) {
  const std::string notConfigured = R"({"status":"FAIL","message":"Not configured with mac address range"})";
  struct Case {
    std::string method, path;
    // A missing, empty or out-of-bounds limit is 400, while text that does not parse as a 64-bit
    // integer is 500. So -3 parses and gives 400, but twenty nines overflow and give 500.
    int code;
    std::string reply;
  } cases[] = {
      {"GET", "/v1/macaddr", 400, R"({"status":"FAIL","message":"Must supply limit between 1 and 500"})"},
      {"GET", "/v1/macaddr?limit=", 400, R"({"status":"FAIL","message":"Must supply limit between 1 and 500"})"},
      {"GET", "/v1/macaddr?limit=0", 400, R"({"status":"FAIL","message":"Server accepts limit between 1 and 500"})"},
      {"GET", "/v1/macaddr?limit=501", 400, R"({"status":"FAIL","message":"Server accepts limit between 1 and 500"})"},
      {"GET", "/v1/macaddr?limit=-3", 400, R"({"status":"FAIL","message":"Server accepts limit between 1 and 500"})"},
      {"GET", "/v1/macaddr?limit=abc", 500,
       R"({"status":"FAIL","message":"strconv.ParseInt: parsing \"abc\": invalid syntax"})"},
      {"GET", "/v1/macaddr?limit=99999999999999999999", 500,
       R"({"status":"FAIL","message":"strconv.ParseInt: parsing \"99999999999999999999\": value out of range"})"},
      {"GET", "/v1/macaddr?limit=10", 500, notConfigured},
      {"GET", "/v1/macaddr?count=1&limit=0", 500, notConfigured},
      {"GET", "/v1/macaddr?in_use=yes", 500, notConfigured},
      {"PUT", "/v1/macaddr", 500, notConfigured},
      {"DELETE", "/v1/macaddr", 500, notConfigured},
  };
  for (auto& c : cases) {
    auto a = Do(c.method, c.path);
    EXPECT_EQ(a.code, c.code) << c.method << " " << c.path;
    // The table leaves out the newline that ends each reply, so it is added here.
    EXPECT_EQ(a.body, c.reply + "\n") << c.method << " " << c.path;
  }
}

// The provider and the manager are attached after Serve() and before the first request, because
// the routes need both the configuration flags and these two objects.
TEST_F(SettingsRoutesTest, MacRoutesWithRange) {
  StopServing();
  controller::Config cfg;
  cfg.ManageMacAddresses = true;
  cfg.UseMacAddrRange = true;
  Serve(cfg);
  auto poolClient = mactest::PoolClient(endpoint_);
  ASSERT_TRUE(poolClient);
  // Both ends of the range count, giving eight addresses, 01 to 08.
  ctl_->MacProvider = mactest::Pool(poolClient, "02:00:00:00:00:01-02:00:00:00:00:08");
  ctl_->MacManager = mactest::MacManagerOver(dao_);
  // An instance holds 03, so that address must be reported as in use and never offered.
  ASSERT_TRUE(mactest::PutInstance(*dao_, "holder", "02:00:00:00:00:03"));

  EXPECT_EQ(Do("PUT", "/v1/macaddr").body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  // The unparsable limit is ignored when counts are asked for. Eight addresses less the one held
  // leaves 7 available and 1 in use.
  auto counts = Do("GET", "/v1/macaddr?count=1&in_use=1&limit=abc");
  Shape("mac_counts", counts);
  EXPECT_EQ(counts.body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"available\":7,\"in_use\":1}}\n");
  EXPECT_EQ(Do("GET", "/v1/macaddr?in_use=1").body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"in_use\":1}}\n");
  auto page = Do("GET", "/v1/macaddr?limit=3");
  Shape("mac_page", page);
  // The page is filled to three by stepping over 03, not cut to two.
  EXPECT_EQ(page.j["body"]["addresses"], json({"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:04"}));
  // "last" is exclusive: after 04 come 05, 06, 07 and 08, hence four. 500 is the largest limit
  // accepted.
  auto next = Do("GET", "/v1/macaddr?limit=500&last=02:00:00:00:00:04");
  EXPECT_EQ(next.j["body"]["addresses"].size(), 4u);
  EXPECT_EQ(Do("DELETE", "/v1/macaddr").body, "{\"status\":\"OK\",\"message\":\"\"}\n");
  // An emptied pool lists as [], not as null or a missing key.
  EXPECT_EQ(Do("GET", "/v1/macaddr?limit=5").body, "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"addresses\":[]}}\n");
  EXPECT_EQ(Do("GET", "/v1/macaddr?count=1").j["body"]["available"], 0);
}

}  // namespace
}  // namespace resttest
