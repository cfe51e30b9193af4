// The registry's envelope and wrappers: exact bytes of every reply form, the wrappers' order
// and answers on a router, and the error reply as a real client receives it.
#include <gtest/gtest.h>

#include <regex>

#include "middleware/chain.hpp"
#include "middleware/handlers.hpp"
#include "platform/httpserver/recorder.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/json/json.hpp"
#include "platform/router/router.hpp"
#include "platform/stdlog/stdlog.hpp"
#include "registry/http_common/http_common.hpp"
#include "support/log_capture.hpp"
#include "support/proc.hpp"

namespace {

namespace hs = platform::httpserver;
namespace hc = registry::http_common;
using hs::Request;
using hs::ResponseRecorder;
using hs::ResponseWriter;

struct Item {
  std::string Id;
  std::vector<std::string> Names;
  int64_t Size = 0;
};

}  // namespace

KOVA_DECLARE_TYPE(Item);
// The quoted names become the JSON keys, and the fields are written in the order given here. The
// byte-exact comparison below depends on both.
KOVA_DEFINE_RECORD(Item, "Item", KOVA_FIELD(Id, "id"), KOVA_FIELD(Names, "names"), KOVA_FIELD(Size, "size"));

namespace {

TEST(Envelope, ReplyFormsAreByteExact) {
  Item item{"a<b>&c", {"x", "y"}, 7};
  {
    ResponseRecorder w;
    hc::OutputJsonOK(w, item);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.body,
              "{\"status\":\"OK\",\"body\":{\"id\":\"a\\u003cb\\u003e\\u0026c\",\"names\":[\"x\",\"y\"],\"size\":7},"
              "\"message\":\"\"}\n");
  }
  {
    ResponseRecorder w;
    hc::OutputJsonOK(w);
    // Without a body the key stays and holds null, and the message stays as an empty string, so a
    // client finds the same three keys in each of these forms.
    EXPECT_EQ(w.body, "{\"status\":\"OK\",\"body\":null,\"message\":\"\"}\n");
  }
  {
    ResponseRecorder w;
    hc::OutputJsonFail(w, 500, "disk <full> & \"gone\"");
    EXPECT_EQ(w.Code(), 500);
    EXPECT_EQ(w.body,
              "{\"status\":\"FAIL\",\"body\":null,\"message\":\"disk \\u003cfull\\u003e \\u0026 \\\"gone\\\"\"}\n");
  }
  // The record form reads back what was written.
  auto text = hc::EncodeResponse("OK", item, "");
  ASSERT_TRUE(text);
  hc::StandardResponse back;
  ASSERT_TRUE(platform::json::Unmarshal(*text, back));
  EXPECT_EQ(back.Status, "OK");
  // The body is read back as a generic object, not as an Item. The escapes are gone after
  // decoding, so they change only the bytes sent and not the value.
  EXPECT_EQ(back.Body.as<platform::Any::Object>().at("id").as<std::string>(), "a<b>&c");
}

TEST(Envelope, OutputJsonErrorIsPlainTextWithTheErrorForm) {
  struct Case {
    // No value means a failure without an error text: the message is then empty and nothing is
    // logged.
    std::optional<platform::Error> err;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {std::nullopt, 404, "{\"status\":\"ERROR\",\"body\":null,\"message\":\"\"}\n"},
      {platform::Error("vm <x> not found"), 404,
       "{\"status\":\"ERROR\",\"body\":null,\"message\":\"vm \\u003cx\\u003e not found\"}\n"},
      {platform::Error("not enough disk space"), 507,
       "{\"status\":\"ERROR\",\"body\":null,\"message\":\"not enough disk space\"}\n"},
  };
  for (const auto& c : cases) {
    // The capture starts before the reply is made, because the error is logged while
    // OutputJsonError runs.
    testsupport::LogCapture logs;
    ResponseRecorder w;
    // JsonHeader ran before: the error reply replaces its type.
    hc::JsonHeader([&](ResponseWriter& w2, Request&) { hc::OutputJsonError(w2, c.err, c.code); })(
        w, *std::make_unique<Request>());
    std::string logged = logs.Take();
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
    if (c.err) {
      EXPECT_NE(logged.find(c.err->text()), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

// Two routers shaped as the registry's: the access log and the JSON type router-wide (the
// access log outermost), the recover, CORS, authentication and authorization chain per route.
struct Registry {
  platform::router::Router root;
  int runs = 0;
  std::string seen_user;
  Registry() {
    root.Use(hc::Log);
    root.Use(hc::JsonHeader);
    root.HandleFunc("/registry/vm", [this](ResponseWriter& w, Request& r) {
          ++runs;
          // The user is looked up conditionally because an OPTIONS request reaches this handler
          // without having been authenticated.
          if (auto u = r.ValueAs<std::string>(middleware::kUserKey)) seen_user = *u;
          hc::OutputJsonOK(w);
        }).Methods({"GET", "OPTIONS"});
    root.HandleFunc("/registry/fault", [](ResponseWriter&, Request&) -> void { throw std::runtime_error("boom"); });
    root.HandleFunc("/registry/late", [](ResponseWriter& w, Request&) -> void {
      // Status and one byte are written before the throw, so the recover wrapper meets a reply
      // that has already begun.
      w.WriteHeader(202);
      (void)w.Write("x");
      throw std::runtime_error("late");
    });
    root.HandleFunc("/registry/abort", [](ResponseWriter&, Request&) -> void { throw hs::AbortHandler(); });
    middleware::Chain c;
    // The first one appended is the outermost. Recover therefore covers the others, and CORS sets
    // its header before authentication can refuse, so a 401 carries it as well. Authorization
    // comes last because it needs the user that authentication stored.
    c.Append(hc::RecoverHandler).Append(hc::CorsHandler).Append(hc::AuthHandler).Append(hc::AuthorizationHandler);
    c.RegisterAllRoutesToMiddleware(root, {});
  }
};

// Two tokens are accepted but only one user passes the check, which separates the outcomes: an
// unknown token gives 401, "reader" gives 403 and "good" reaches the handler.
void InstallAuth() {
  middleware::AuthServices s;
  s.authenticate = [](Request& r) {
    middleware::AuthOutcome o;
    std::string a = r.header.Get("Authorization");
    if (a == "Bearer good" || a == "Bearer reader") {
      o.accepted = true;
      // The prefix "Bearer " has seven characters, so "Bearer good" gives the user "good".
      o.user = std::string(a.substr(7));
    } else {
      // This text is for the wrapper only. The tests expect the client to get the fixed
      // "Authentication Required" and the levelled log to stay empty.
      o.error = platform::Error("Error 1: SuperUser: bad token\n");
    }
    return o;
  };
  s.check = [](Request& r) {
    // The decision rests on the user stored in the request, not on the header, so it works only
    // after authentication has run.
    auto u = r.ValueAs<std::string>(middleware::kUserKey);
    return u && *u == "good";
  };
  middleware::SetAuthServices(s);
}

// Runs one request through the router without a network. An exception that leaves the router
// reaches the caller, which the abort test relies on. The path must be parseable, since the result
// is dereferenced unchecked.
ResponseRecorder Call(platform::router::Router& r, const std::string& method, const std::string& path,
                      const std::string& auth = "") {
  Request req;
  req.method = method;
  req.request_uri = path;
  req.remote_addr = "192.0.2.7:5555";
  req.url = *hs::ParseRequestURI(path);
  // An empty argument means that no Authorization header is sent at all, which is a different case
  // from a wrong token.
  if (!auth.empty()) req.header.Set("Authorization", auth);
  ResponseRecorder w;
  r.ServeHTTP(w, req);
  return w;
}

class Wrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallAuth();
    // The authentication services and the log output are process-wide. The callback also holds a
    // pointer to this fixture, so TearDown must put the output back before the fixture is
    // destroyed.
    platform::stdlog::SetOutput([this](std::string_view line) { access_.emplace_back(line); });
  }
  void TearDown() override {
    platform::stdlog::SetOutput({});
    middleware::SetAuthServices({});
  }
  std::vector<std::string> access_;
};

TEST_F(Wrappers, AuthenticationAuthorizationAndTheAccessLine) {
  Registry reg;
  struct Case {
    const char* method;
    const char* auth;
    int code;
    const char* body;
    // Counts how often the handler ran. Zero proves that a refused request was stopped before it,
    // which the reply alone would not show.
    int runs;
  };
  const Case cases[] = {
      {"GET", "", 401, "{\"status\":\"FAIL\",\"message\":\"Authentication Required\"}\n", 0},
      {"GET", "Bearer wrong", 401, "{\"status\":\"FAIL\",\"message\":\"Authentication Required\"}\n", 0},
      {"GET", "Bearer reader", 403, "{\"status\":\"FAIL\",\"message\":\"Unauthorized\"}\n", 0},
      {"GET", "Bearer good", 200, "{\"status\":\"OK\",\"body\":null,\"message\":\"\"}\n", 1},
      {"OPTIONS", "", 200, "{\"status\":\"OK\",\"body\":null,\"message\":\"\"}\n", 1},
  };
  for (const auto& c : cases) {
    // One registry serves all cases, so the counter and the collected access lines start afresh
    // for each.
    reg.runs = 0;
    access_.clear();
    testsupport::LogCapture logs;
    auto w = Call(reg.root, c.method, "/registry/vm?id=a&tag=b", c.auth);
    std::string logged = logs.Take();
    EXPECT_EQ(w.Code(), c.code) << c.method << " " << c.auth;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.auth;
    EXPECT_EQ(reg.runs, c.runs);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.SentHeader().Get("Access-Control-Allow-Origin"), "*");
    // Refusals log nothing in the levelled log.
    if (c.code != 200) {
      EXPECT_EQ(logged, "") << logged;
    }
    // The access line comes after the reply, for refused requests too.
    ASSERT_EQ(access_.size(), 1u);
    // The time may be any, but the rest is fixed: client address, method, and the request target
    // with its query string. The dots and the question mark are escaped to match only themselves.
    std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 192\.0\.2\.7:5555 )" + std::string(c.method) +
                    R"( /registry/vm\?id=a&tag=b\n)");
    EXPECT_TRUE(std::regex_match(access_[0], line)) << access_[0];
  }
  Call(reg.root, "GET", "/registry/vm", "Bearer good");
  EXPECT_EQ(reg.seen_user, "good");
  // Without authenticators every request is refused.
  middleware::SetAuthServices({});
  // An empty set of services refuses even the token that was accepted a moment ago, so a missing
  // setup closes the registry and does not open it.
  EXPECT_EQ(Call(reg.root, "GET", "/registry/vm", "Bearer good").Code(), 401);
}

TEST_F(Wrappers, CorsAddsToAPresentValue) {
  ResponseRecorder w;
  Request r;
  w.header().Set("Access-Control-Allow-Origin", "https://a.example");
  hc::CorsHandler([](ResponseWriter& w2, Request&) { w2.WriteHeader(204); })(w, r);
  auto vals = w.SentHeader().Values("Access-Control-Allow-Origin");
  // The wrapper adds a second value behind the one set earlier and does not overwrite it.
  ASSERT_EQ(vals.size(), 2u);
  EXPECT_EQ(vals[1], "*");
}

TEST_F(Wrappers, RecoverAnswers500AndLetsTheServersAbortThrough) {
  Registry reg;
  testsupport::LogCapture logs;
  auto w = Call(reg.root, "GET", "/registry/fault", "Bearer good");
  std::string logged = logs.Take();
  EXPECT_EQ(w.Code(), 500);
  // The message ends in a wall-clock time and a monotonic reading. The fraction of the former may
  // be absent or have up to nine digits, while the latter has exactly nine.
  std::regex shape(
      R"(\{"status":"FAIL","message":"Internal Server Error\. Check registry log from )"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} [A-Za-z0-9+-]+ m=\+\d+\.\d{9}"\}\n)");
  EXPECT_TRUE(std::regex_match(w.body, shape)) << w.body;
  // The exception's text goes to the log only. The client gets a time by which to find it there.
  EXPECT_NE(logged.find("Recovered in f: boom"), std::string::npos) << logged;
  // What the handler wrote before failing stays in front of the envelope.
  auto late = Call(reg.root, "GET", "/registry/late", "Bearer good");
  // The status was already sent with the first byte, so it stays 202 and cannot become 500.
  EXPECT_EQ(late.Code(), 202);
  EXPECT_EQ(late.body.rfind("x{\"status\":\"FAIL\"", 0), 0u) << late.body;
  // The server's abort reaches the server, which drops the connection.
  testsupport::LogCapture quiet;
  // Recover must let this one exception type pass and log nothing, although it turns the others
  // into a 500.
  EXPECT_THROW(Call(reg.root, "GET", "/registry/abort", "Bearer good"), hs::AbortHandler);
  EXPECT_EQ(quiet.Take(), "");
}

// The error reply and an abort as curl sees them from a real server.
TEST_F(Wrappers, RealServerAnswers) {
  platform::router::Router root;
  root.Use(hc::JsonHeader);
  root.HandleFunc("/missing", [](ResponseWriter& w, Request&) { hc::OutputJsonError(w, std::nullopt, 404); });
  root.HandleFunc("/cut", [](ResponseWriter& w, Request&) -> void {
    w.header().Set("Content-Type", "application/octet-stream");
    (void)w.Write(std::string(1000, 'a'));
    // The flush sends the headers and the first 1000 bytes before the abort, so the client has
    // seen a reply begin and can only learn from its ending that it is incomplete.
    w.Flush();
    throw hs::AbortHandler();
  });
  middleware::Chain c;
  c.Append(hc::RecoverHandler);
  c.RegisterAllRoutesToMiddleware(root, {});
  hs::Server server(root.AsHandler());
  // Port 0 lets the system choose a free port, and Listen returns the chosen one for the URL
  // below.
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  ASSERT_TRUE(server.Start());
  std::string base = "http://127.0.0.1:" + std::to_string(*port);
  // The option -i puts the headers in front of the body in the output, and -m 20 turns a hanging
  // server into a failed test after 20 seconds.
  auto r = testsupport::Run("curl -s -i -m 20 " + base + "/missing");
  // A 404 still gives exit code 0, because curl without -f treats any complete reply as a success.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("HTTP/1.1 404"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("X-Content-Type-Options: nosniff"), std::string::npos) << r.out;
  // The body starts four bytes after the beginning of the blank-line sequence that ends the
  // headers.
  EXPECT_EQ(r.out.substr(r.out.find("\r\n\r\n") + 4), "{\"status\":\"ERROR\",\"body\":null,\"message\":\"\"}\n");
  // A reply cut short by an abort is never a complete one for the client.
  auto cut = testsupport::Run("curl -s -o /dev/null -m 20 " + base + "/cut");
  // The status alone cannot reveal the cut, so the check uses curl's exit code, which is not zero
  // when a transfer breaks off.
  EXPECT_NE(cut.exit_code, 0) << cut.out;
  server.Stop();
}

}  // namespace
