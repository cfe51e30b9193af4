// The middleware chain and the front's wrappers on a real router, with the exact answers.
#include <gtest/gtest.h>

#include <regex>

#include "middleware/chain.hpp"
#include "middleware/handlers.hpp"
#include "platform/httpserver/recorder.hpp"

namespace {

namespace hs = platform::httpserver;
using hs::Request;
using hs::ResponseRecorder;
using hs::ResponseWriter;
using middleware::Chain;

// The marks capture this Env by pointer and write to its trace, so it has to outlive each handler
// or router wrapped with them.
struct Env {
  std::vector<std::string> trace;
  // Each pass leaves two entries, "A>" before the inner handler and "<A:202" after it. The cast is
  // unchecked, so these marks may only run with a ResponseRecorder as the writer. If the inner
  // handler throws, the closing entry is missing.
  hs::Middleware Mark(std::string name) {
    return [this, name](hs::Handler next) -> hs::Handler {
      return [this, name, next](ResponseWriter& w, Request& r) {
        trace.push_back(name + ">");
        next(w, r);
        // What the inner handler answered is visible on the way out.
        trace.push_back("<" + name + ":" + std::to_string(static_cast<ResponseRecorder&>(w).Code()));
      };
    };
  }
};

// Serves one request in process, without a socket. The path must parse, since the result is
// dereferenced unchecked. An exception that escapes the router reaches the caller, which the abort
// check relies on. An empty auth sends no Authorization header at all.
ResponseRecorder Call(platform::router::Router& r, const std::string& method, const std::string& path,
                      const std::string& auth = "") {
  Request req;
  req.method = method;
  req.url = *hs::ParseRequestURI(path);
  if (!auth.empty()) req.header.Set("Authorization", auth);
  ResponseRecorder w;
  r.ServeHTTP(w, req);
  return w;
}

TEST(Chain, FirstAppendedIsOutermost) {
  Env env;
  Chain c;
  c.Append(env.Mark("A")).Append(env.Mark("B"));
  ASSERT_EQ(c.GetHandlers().size(), 2u);
  auto h = c.Handler([&](ResponseWriter& w, Request&) {
    env.trace.push_back("h");
    w.WriteHeader(202);
  });
  Request req;
  ResponseRecorder w;
  h(w, req);
  // A was appended first, so it enters first and leaves last. Both see the 202 that the innermost
  // handler set.
  std::vector<std::string> want = {"A>", "B>", "h", "<B:202", "<A:202"};
  EXPECT_EQ(env.trace, want);
  // An empty chain gives the handler itself.
  int calls = 0;
  hs::Handler plain = [&](ResponseWriter&, Request&) { ++calls; };
  auto same = Chain().Handler(plain);
  same(w, req);
  EXPECT_EQ(calls, 1);
}

TEST(Chain, RegisterAllRoutesSkipsIgnoredPrefixesAndWrapsTwiceOnSecondCall) {
  Env env;
  platform::router::Router root;
  auto& api = root.PathPrefix("/api").Subrouter();
  api.HandleFunc("/v1/a", [](ResponseWriter& w, Request&) { (void)w.Write("a"); });
  auto& cfg = root.PathPrefix("/config").Subrouter();
  cfg.HandleFunc("/v1/auth", [](ResponseWriter& w, Request&) { (void)w.Write("c"); });
  root.HandleFunc("/config", [](ResponseWriter& w, Request&) { (void)w.Write("c0"); });
  root.HandleFunc("/configure", [](ResponseWriter& w, Request&) { (void)w.Write("c1"); });
  Chain c;
  c.Append(env.Mark("W"));
  c.RegisterAllRoutesToMiddleware(root, {"/config", "/tap"});
  struct Case {
    const char* path;
    size_t marks;
  };
  // One wrapper gives two marks, so 2 means wrapped once and 0 means skipped. "/configure" is
  // skipped too: the ignored prefix is compared as plain text, not by whole path segments.
  for (auto [path, marks] : {Case{"/api/v1/a", 2}, Case{"/config/v1/auth", 0}, Case{"/config", 0},
                             Case{"/configure", 0}}) {
    env.trace.clear();
    auto w = Call(root, "GET", path);
    EXPECT_EQ(w.Code(), 200) << path;
    EXPECT_EQ(env.trace.size(), marks) << path;
  }
  // Nothing is ignored this time. "/api/v1/a" gets a second layer around its first, while
  // "/config" gets its first layer and so shows two marks.
  c.RegisterAllRoutesToMiddleware(root, {});
  env.trace.clear();
  Call(root, "GET", "/api/v1/a");
  std::vector<std::string> twice = {"W>", "W>", "<W:200", "<W:200"};
  EXPECT_EQ(env.trace, twice);
  env.trace.clear();
  Call(root, "GET", "/config");
  EXPECT_EQ(env.trace.size(), 2u);
}

// A router shaped as the "/api" mount: JSON wrapper router-wide, then the API chain.
struct Api {
  platform::router::Router root;
  int handler_runs = 0;
  std::string seen_user;
  // The handlers capture this object, so it must stay where it was built. Authorization goes last
  // because its check reads the user that authentication stored in the request.
  Api(bool authz) {
    auto& api = root.PathPrefix("/api").Subrouter();
    api.Use(middleware::jsonHandler);
    api.HandleFunc("/v1/vm", [this](ResponseWriter& w, Request& r) {
         ++handler_runs;
         // Set only when a user was stored, so an anonymous OPTIONS call leaves the earlier value
         // in place.
         if (auto u = r.ValueAs<std::string>(middleware::kUserKey)) seen_user = *u;
         (void)w.Write("{}");
       }).Methods({"GET", "OPTIONS"});
    api.HandleFunc("/v1/fault", [](ResponseWriter&, Request&) -> void { throw std::runtime_error("boom"); });
    api.HandleFunc("/v1/late", [](ResponseWriter& w, Request&) -> void {
      w.WriteHeader(202);
      (void)w.Write("x");
      throw std::runtime_error("late");
    });
    api.HandleFunc("/v1/abort", [](ResponseWriter&, Request&) -> void { throw hs::AbortHandler(); });
    Chain c;
    c.Append(middleware::recoverHandler).Append(middleware::corsHandler).Append(middleware::authHandler);
    if (authz) c.Append(middleware::authorizationHandler);
    c.RegisterAllRoutesToMiddleware(root, {});
  }
};

// Installs services shared by the tests here: "good" and "reader" both authenticate, but only
// "good" passes the authorization check. That separates a 401 from a 403.
void InstallAuth() {
  middleware::AuthServices s;
  s.authenticate = [](Request& r) {
    middleware::AuthOutcome o;
    std::string a = r.header.Get("Authorization");
    if (a == "Bearer good" || a == "Bearer reader") {
      o.accepted = true;
      // "Bearer " is 7 characters long, so "Bearer good" yields the user "good".
      o.user = std::string(a.substr(7));
      o.user_text = a.substr(7);
    } else if (a.empty()) {
      o.error = platform::Error("");
    } else {
      o.error = platform::Error("Error 1: SuperUser: bad token\n");
    }
    return o;
  };
  s.check = [](Request& r) {
    auto u = r.ValueAs<std::string>(middleware::kUserKey);
    return u && *u == "good";
  };
  middleware::SetAuthServices(s);
}

TEST(Wrappers, AuthenticationAndAuthorizationAnswers) {
  InstallAuth();
  Api api(true);
  struct Case {
    const char* method;
    const char* auth;
    int code;
    const char* body;
    int runs;
  };
  // A missing and a wrong token get the same body, so the authenticator's own error text does not
  // reach the client. OPTIONS needs no token and still runs the handler.
  const Case cases[] = {
      {"GET", "", 401, "{\"status\":\"FAIL\",\"message\":\"Authentication Required\"}\n", 0},
      {"GET", "Bearer wrong", 401, "{\"status\":\"FAIL\",\"message\":\"Authentication Required\"}\n", 0},
      {"GET", "Bearer reader", 403, "{\"status\":\"FAIL\",\"message\":\"Unauthorized\"}\n", 0},
      {"GET", "Bearer good", 200, "{}", 1},
      {"OPTIONS", "", 200, "{}", 1},
  };
  for (const auto& c : cases) {
    api.handler_runs = 0;
    auto w = Call(api.root, c.method, "/api/v1/vm", c.auth);
    EXPECT_EQ(w.Code(), c.code) << c.method << " " << c.auth;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.auth;
    EXPECT_EQ(api.handler_runs, c.runs) << c.method << " " << c.auth;
    // Checked for refused requests as well: the JSON and CORS headers must be set before
    // authentication turns a request away.
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.SentHeader().Get("Access-Control-Allow-Origin"), "*");
  }
  Call(api.root, "GET", "/api/v1/vm", "Bearer good");
  EXPECT_EQ(api.seen_user, "good");
  // Without authenticators every request is refused.
  middleware::SetAuthServices({});
  // These routes were registered earlier, so replacing the services also affects chains that are
  // already built.
  EXPECT_EQ(Call(api.root, "GET", "/api/v1/vm", "Bearer good").Code(), 401);
  // Without authorization the authenticated reader passes.
  InstallAuth();
  Api open(false);
  EXPECT_EQ(Call(open.root, "GET", "/api/v1/vm", "Bearer reader").Code(), 200);
}

TEST(Wrappers, RecoverAnswers500WithTheEnvelopeAndLetsAbortThrough) {
  InstallAuth();
  Api api(false);
  auto w = Call(api.root, "GET", "/api/v1/fault", "Bearer good");
  EXPECT_EQ(w.Code(), 500);
  // The time varies, so only its form is checked. The fraction of the second may be absent or have
  // one to nine digits, but the one after "m=+" needs exactly nine. The whole body has to match,
  // including the final newline.
  std::regex shape(
      R"(\{"status":"FAIL","message":"Internal Server Error\. Check controller log from )"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} [A-Za-z0-9+-]+ m=\+\d+\.\d{9}"\}\n)");
  EXPECT_TRUE(std::regex_match(w.body, shape)) << w.body;
  // A fault after the answer began: status stays, the envelope follows what was written.
  auto late = Call(api.root, "GET", "/api/v1/late", "Bearer good");
  EXPECT_EQ(late.Code(), 202);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test and leaves out the varying time.
  EXPECT_EQ(late.body.rfind("x{\"status\":\"FAIL\"", 0), 0u) << late.body;
  // Unlike the other faults, this one passes through the recovery wrapper and gets no 500.
  EXPECT_THROW(Call(api.root, "GET", "/api/v1/abort", "Bearer good"), hs::AbortHandler);
}

TEST(Wrappers, EnvelopeEscapesLikeGo) {
  struct Case {
    std::string msg;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", R"({"status":"FAIL","message":"a\u003cb\u003e\u0026c"})"
                 "\n"},
      {"q\"\\\n\t\x01", R"({"status":"FAIL","message":"q\"\\\n\t\u0001"})"
                        "\n"},
      {"\xff ok \xe2\x80\xa8", R"({"status":"FAIL","message":"\ufffd ok \u2028"})"
                               "\n"},
      {"h\xc3\xa9", "{\"status\":\"FAIL\",\"message\":\"h\xc3\xa9\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(middleware::Envelope("FAIL", c.msg), c.want);
}

TEST(Wrappers, CorsAddsBesideEarlierValues) {
  Request req;
  ResponseRecorder w;
  w.header().Add("Access-Control-Allow-Origin", "https://x");
  // The wrapper is called directly, without a router. The inner handler writes nothing, so the
  // check reads the writer's current headers instead of the sent ones.
  middleware::corsHandler([](ResponseWriter&, Request&) {})(w, req);
  std::vector<std::string> want = {"https://x", "*"};
  EXPECT_EQ(w.header().Values("Access-Control-Allow-Origin"), want);
}

}  // namespace
