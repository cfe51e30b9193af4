// The router's matching rules over a table of requests against a route tree shaped like the
// controller's front: mounts with subrouters, exact and prefix routes, methods, variables,
// fall-through of subrouters, 404 against 405, path cleaning, walking and wrapping order.
#include "platform/router/router.hpp"

#include <gtest/gtest.h>

#include "platform/httpserver/recorder.hpp"

namespace {

using platform::httpserver::Request;
using platform::httpserver::ResponseRecorder;
using platform::httpserver::ResponseWriter;
using platform::router::Handler;
using platform::router::Route;
using platform::router::Router;

// A handler that answers its own id and the path variables it sees, e.g. "q_post queue=a".
Handler Tag(std::string id) {
  // The id is captured by value because the returned handler outlives this call's parameter.
  return [id](ResponseWriter& w, Request& r) {
    std::string out = id;
    for (const auto& [k, v] : platform::router::Vars(r)) out += " " + k + "=" + v;
    // The name in brackets tells apart routes that share a path: GET on /api/v1/vm answers
    // "list_vms [list_vms]". A route without a name adds nothing, so its expected body is the id
    // and variables alone.
    const Route* cur = platform::router::CurrentRoute(r);
    if (cur && !cur->GetName().empty()) out += " [" + cur->GetName() + "]";
    (void)w.Write(out);
  };
}

// Leaves a trace of wrapping order. The text goes into X-Trace before the next handler runs, so
// the header's values read from the outermost wrapper to the innermost. Add keeps the values
// already there, which the order test depends on.
platform::httpserver::Middleware Mark(std::string text) {
  return [text](Handler next) -> Handler {
    return [text, next](ResponseWriter& w, Request& r) {
      w.header().Add("X-Trace", text);
      next(w, r);
    };
  };
}

// The tree: /api, /queue, /pkg, /, /tap in this order, as the controller mounts them.
struct Front {
  Router root;
  // Registration order is part of what the tests expect. The "/" mount comes before "/tap", so GET
  // /tap/v1/hand is answered by "front", while POST gets past the GET-only catch-all and reaches
  // tap_hand. Adding, removing or moving a route also changes the walk list and the count in the
  // skip test.
  Front() {
    // Bound by reference so that the routes below land in the subrouter the root holds, not in a
    // copy.
    auto& api = root.PathPrefix("/api").Subrouter();
    api.Use(Mark("json"));
    api.HandleFunc("/v1/status", Tag("status")).Methods({"GET"});
    // Three routes share one path and differ by method only. A method mismatch therefore doesn't
    // end the search: POST passes over the GET route and finds start_vm.
    api.HandleFunc("/v1/vm", Tag("list_vms")).Methods({"GET"}).Name("list_vms");
    api.HandleFunc("/v1/vm", Tag("start_vm")).Methods({"POST"}).Name("start_vm");
    api.HandleFunc("/v1/vm", Tag("options")).Methods({"OPTIONS"});
    api.PathPrefix("/v1/registry/log").HandlerFunc(Tag("view_logs")).Methods({"GET"}).Name("view_logs");
    // The pattern .* also takes slashes, so /v1/files/a/b/c.txt gives path=a/b/c.txt, where a
    // plain variable would stop at the first slash.
    api.HandleFunc("/v1/files/{path:.*}", Tag("files")).Methods({"GET"});
    // Digits only: GET /api/v1/node/abc fails here, fails the POST route below by method, and ends
    // at the "/" mount as "front" with status 200.
    api.HandleFunc("/v1/node/{id:[0-9]+}", Tag("node")).Methods({"GET"});
    api.HandleFunc("/v1/node/{name}", Tag("node_post")).Methods({"POST"});
    // No method list, so PUT is accepted as well. The variable may contain dots: base.v2.json
    // gives name=base.v2, with the last .json taken by the literal.
    api.HandleFunc("/v1/img/{name}.json", Tag("img"));

    auto& queue = root.PathPrefix("/queue").Subrouter();
    // The two fixed paths must stay ahead of /v1/{queue}. After it, GET /queue/v1/status would be
    // answered by q_get with queue=status. POST on that path does reach the variable route, since
    // the fixed one takes GET only.
    queue.HandleFunc("/v1/inspect", Tag("q_inspect")).Methods({"GET"}).Name("queue_inspect");
    queue.HandleFunc("/v1/status", Tag("q_status")).Methods({"GET"}).Name("queue_status");
    queue.HandleFunc("/v1/{queue}", Tag("q_reserve")).Methods({"POST"}).Name("queue_reserve");
    queue.HandleFunc("/v1/{queue}", Tag("q_get")).Methods({"GET"}).Name("queue_get");
    queue.HandleFunc("/v1/{queue}/task", Tag("q_post")).Methods({"POST"}).Name("queue_post");

    auto& pkg = root.PathPrefix("/pkg").Subrouter();
    // Both routes need the slash after the mount, so GET /pkg matches neither and falls through to
    // "front". They share the template /pkg/, which is why the walk lists it twice.
    pkg.HandleFunc("/", Tag("pkg")).Methods({"GET", "HEAD"});
    pkg.PathPrefix("/").HandlerFunc(Tag("pkg")).Methods({"GET", "HEAD"});

    auto& web = root.PathPrefix("/").Subrouter();
    // Takes any method, but only for the exact path "/": POST / answers front_root, while POST
    // /index.html meets just the GET prefix route below and gets 405.
    web.HandleFunc("/", Tag("front_root"));
    // This catch-all matches every path, so in this tree an unmatched request with another method
    // ends as 405, not 404. The 404 cases need a router of their own.
    web.PathPrefix("/").HandlerFunc(Tag("front")).Methods({"GET"});

    auto& tap = root.PathPrefix("/tap").Subrouter();
    tap.HandleFunc("/v1/hand", Tag("tap_hand")).Methods({"POST"}).Name("tap_hand");
  }
};

struct Result {
  int code;
  std::string body;
  std::string location;
};

Result Serve(Router& r, const std::string& method, const std::string& target) {
  Request req;
  req.method = method;
  req.request_uri = target;
  auto u = platform::httpserver::ParseRequestURI(target);
  EXPECT_TRUE(u.has_value()) << target;
  req.url = *u;
  ResponseRecorder w;
  r.ServeHTTP(w, req);
  return {w.Code(), w.body, w.SentHeader().Get("Location")};
}

TEST(Router, MatchesTheTable) {
  Front f;
  struct Case {
    const char* method;
    const char* target;
    int code;
    const char* body;  // exact body for 200, prefix check skipped when empty
  };
  const Case cases[] = {
      {"GET", "/api/v1/status", 200, "status"},
      {"GET", "/api/v1/vm", 200, "list_vms [list_vms]"},
      {"POST", "/api/v1/vm", 200, "start_vm [start_vm]"},
      {"OPTIONS", "/api/v1/vm", 200, "options"},
      // A method the API path lacks: the "/" mount's GET prefix route matches by path only.
      {"PATCH", "/api/v1/vm", 405, ""},
      // The /api subrouter has no route: falls through to the "/" mount.
      {"GET", "/api/v1/nothing", 200, "front"},
      {"DELETE", "/api/v1/nothing", 405, ""},
      // Prefix routes compare text: "/v1/registry/log" matches ".../logs/x" too.
      {"GET", "/api/v1/registry/log", 200, "view_logs [view_logs]"},
      {"GET", "/api/v1/registry/logs/x", 200, "view_logs [view_logs]"},
      // Variables: custom patterns, the default one-segment pattern, a literal after a variable.
      {"GET", "/api/v1/files/a/b/c.txt", 200, "files path=a/b/c.txt"},
      {"GET", "/api/v1/node/42", 200, "node id=42"},
      {"GET", "/api/v1/node/abc", 200, "front"},
      {"POST", "/api/v1/node/abc", 200, "node_post name=abc"},
      {"POST", "/api/v1/node/a/b", 405, ""},
      {"PUT", "/api/v1/img/base.v2.json", 200, "img name=base.v2"},
      // Matching uses the decoded path.
      {"POST", "/api/v1/node/a%20b", 200, "node_post name=a b"},
      {"GET", "/queue/v1/status", 200, "q_status [queue_status]"},
      {"POST", "/queue/v1/status", 200, "q_reserve queue=status [queue_reserve]"},
      {"GET", "/queue/v1/inspect", 200, "q_inspect [queue_inspect]"},
      {"GET", "/queue/v1/node-a", 200, "q_get queue=node-a [queue_get]"},
      {"POST", "/queue/v1/cmd/task", 200, "q_post queue=cmd [queue_post]"},
      {"DELETE", "/queue/v1/cmd/task", 405, ""},
      {"GET", "/pkg/", 200, "pkg"},
      {"HEAD", "/pkg/KovaAgent.pkg", 200, "pkg"},
      {"GET", "/pkg", 200, "front"},
      {"POST", "/pkg/KovaAgent.pkg", 405, ""},
      {"POST", "/", 200, "front_root"},
      {"GET", "/index.html", 200, "front"},
      {"POST", "/index.html", 405, ""},
      {"POST", "/tap/v1/hand", 200, "tap_hand [tap_hand]"},
      {"GET", "/tap/v1/hand", 200, "front"},
  };
  for (const auto& c : cases) {
    // One tree serves the whole table, so anything a request left behind in the router would show
    // in later cases.
    auto r = Serve(f.root, c.method, c.target);
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.target << " -> " << r.body;
    if (c.code == 200) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    if (c.code == 405) {
      EXPECT_EQ(r.body, "") << c.method << " " << c.target;
    }
  }
}

TEST(Router, NotFoundWithoutCatchAll) {
  // Without a "/" mount, a path that matches nothing can show its 404, and a known path with the
  // wrong method still gives 405.
  Router r;
  auto& api = r.PathPrefix("/api").Subrouter();
  api.HandleFunc("/v1/vm", Tag("vm")).Methods({"GET"});
  auto res = Serve(r, "GET", "/api/v1/other");
  EXPECT_EQ(res.code, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  res = Serve(r, "POST", "/api/v1/vm");
  EXPECT_EQ(res.code, 405);
  res = Serve(r, "GET", "/elsewhere");
  EXPECT_EQ(res.code, 404);
}

TEST(Router, RedirectsUncleanPaths) {
  Front f;
  struct Case {
    const char* target;
    const char* location;
  };
  // Cleaning works on the decoded path: %2e%2e%2f counts as "../", so /pkg/%2e%2e%2fapi becomes
  // /api. Surplus ".." steps stop at the root, a trailing slash survives, the query is carried
  // over unchanged, and a space goes back into the location as %20.
  const Case cases[] = {
      {"//api/v1/vm", "/api/v1/vm"},
      {"/api//v1/vm", "/api/v1/vm"},
      {"/api/./v1/vm", "/api/v1/vm"},
      {"/pkg/../api/v1/vm", "/api/v1/vm"},
      {"/pkg/../../../etc/passwd", "/etc/passwd"},
      {"/api/v1//vm/", "/api/v1/vm/"},
      {"/api/v1/%2e/vm", "/api/v1/vm"},
      {"/pkg/%2E%2E/api/v1/vm", "/api/v1/vm"},
      {"/pkg/%2e%2e%2fapi", "/api"},
      {"/a/b/..?x=1&y=%20", "/a?x=1&y=%20"},
      {"/api/v1/./a%20b", "/api/v1/a%20b"},
  };
  for (const auto& c : cases) {
    auto r = Serve(f.root, "GET", c.target);
    EXPECT_EQ(r.code, 301) << c.target;
    EXPECT_EQ(r.location, c.location) << c.target;
  }
  // Clean paths are served, not redirected.
  EXPECT_EQ(Serve(f.root, "GET", "/api/v1/vm").code, 200);
  // Comes last because the cases above need cleaning switched on. With it off, the double slash
  // stays in the path, no /api route matches, and the "/" mount answers.
  f.root.SkipClean(true);
  EXPECT_EQ(Serve(f.root, "GET", "/api//v1/vm").body, "front");
}

TEST(Router, WalkGivesFullTemplatesNamesAndMethodsInOrder) {
  Front f;
  std::vector<std::string> seen;
  auto s = f.root.Walk([&](Route& r, Router&, const std::vector<Route*>& anc) -> platform::Status {
    // The number of ancestors is the depth: 0 for a mount on the root, 1 for a route inside its
    // subrouter.
    std::string line = std::to_string(anc.size()) + " ";
    auto t = r.GetPathTemplate();
    line += t ? *t : "-";
    auto m = r.GetMethods();
    if (m)
      for (auto& x : *m) line += " " + x;
    if (!r.GetName().empty()) line += " " + r.GetName();
    seen.push_back(line);
    return {};
  });
  ASSERT_TRUE(s.has_value());
  std::vector<std::string> want = {
      "0 /api",
      "1 /api/v1/status GET",
      "1 /api/v1/vm GET list_vms",
      "1 /api/v1/vm POST start_vm",
      "1 /api/v1/vm OPTIONS",
      "1 /api/v1/registry/log GET view_logs",
      "1 /api/v1/files/{path:.*} GET",
      "1 /api/v1/node/{id:[0-9]+} GET",
      "1 /api/v1/node/{name} POST",
      "1 /api/v1/img/{name}.json",
      "0 /queue",
      "1 /queue/v1/inspect GET queue_inspect",
      "1 /queue/v1/status GET queue_status",
      "1 /queue/v1/{queue} POST queue_reserve",
      "1 /queue/v1/{queue} GET queue_get",
      "1 /queue/v1/{queue}/task POST queue_post",
      "0 /pkg",
      "1 /pkg/ GET HEAD",
      "1 /pkg/ GET HEAD",
      "0 /",
      "1 / ",
      "1 / GET",
      "0 /tap",
      "1 /tap/v1/hand POST tap_hand",
  };
  // Entry 20 is the front_root route, which has neither methods nor a name. The callback adds a
  // space only in front of one of those, so its line ends right after the path. The index counts
  // from the top of the list and must move if routes are added to the mounts before it.
  want[20] = "1 /";
  EXPECT_EQ(seen, want);
  // Named routes are found from the root.
  ASSERT_NE(f.root.Get("queue_post"), nullptr);
  // The name was given inside the /queue subrouter, yet the root finds it, and the template
  // includes the mount's prefix.
  EXPECT_EQ(*f.root.Get("queue_post")->GetPathTemplate(), "/queue/v1/{queue}/task");
  EXPECT_EQ(f.root.Get("nope"), nullptr);
}

TEST(Router, SkipRouterSkipsOneSubtree) {
  Front f;
  int count = 0;
  auto s = f.root.Walk([&](Route& r, Router&, const std::vector<Route*>&) -> platform::Status {
    ++count;
    auto t = r.GetPathTemplate();
    // The skip code travels as a failure, but Walk takes it as an instruction: it passes over the
    // routes below /api, continues with /queue and still returns success.
    if (t && *t == "/api") return platform::fail(platform::router::kSkipRouter, "skip");
    return {};
  });
  ASSERT_TRUE(s.has_value());
  // The full walk visits 24 routes. /api itself is counted before the skip is returned, so only
  // its 9 children are missing, leaving 15.
  EXPECT_EQ(count, 24 - 9);
}

TEST(Router, RouterWrappersRunOutsideRouteWrappersParentFirst) {
  Router root;
  root.Use(Mark("root1"));
  root.Use(Mark("root2"));
  auto& api = root.PathPrefix("/api").Subrouter();
  api.Use(Mark("api"));
  Route& rt = api.HandleFunc("/x", [](ResponseWriter& w, Request&) { w.header().Add("X-Trace", "handler"); });
  // Per-route wrapping: replace the route's handler by a wrapped one (twice: nested).
  rt.SetHandler(Mark("route_inner")(rt.GetHandler()));
  rt.SetHandler(Mark("route_outer")(rt.GetHandler()));

  Request req;
  req.method = "GET";
  req.url = *platform::httpserver::ParseRequestURI("/api/x");
  ResponseRecorder w;
  root.ServeHTTP(w, req);
  std::vector<std::string> want = {"root1", "root2", "api", "route_outer", "route_inner", "handler"};
  EXPECT_EQ(w.header().Values("X-Trace"), want);
  // Misses run no wrappers.
  ResponseRecorder w2;
  // /api/y matches the mount's prefix but no route inside it. Even the root's wrappers stay out,
  // so they run only once a complete match is found.
  req.url = *platform::httpserver::ParseRequestURI("/api/y");
  root.ServeHTTP(w2, req);
  EXPECT_EQ(w2.Code(), 404);
  EXPECT_TRUE(w2.header().Values("X-Trace").empty());
}

TEST(Router, BadTemplatesAreRouteErrors) {
  Router r;
  // In order: an unclosed brace, a stray closing brace, an empty variable, the same variable
  // twice, a capturing group inside a pattern, and a missing leading slash. The group is accepted
  // further down in its non-capturing form, (?:a|b).
  const char* bad[] = {"/a/{x", "/a/x}", "/a/{}", "/a/{x}/{x}", "/a/{x:(a|b)}", "noslash"};
  for (const char* t : bad) {
    // Registration still hands back a route for a bad template; the error is kept on that route,
    // so callers have to ask for it.
    Route& rt = r.HandleFunc(t, Tag("bad"));
    EXPECT_TRUE(rt.GetError().has_value()) << t;
    EXPECT_FALSE(rt.GetPathTemplate().has_value()) << t;
  }
  // A broken route never matches; later good routes still do.
  r.HandleFunc("/a/{x:(?:a|b)}", Tag("good"));
  EXPECT_EQ(Serve(r, "GET", "/a/b").body, "good x=b");
  EXPECT_EQ(Serve(r, "GET", "/a/c").code, 404);
  Route& named = r.HandleFunc("/n", Tag("n")).Name("one");
  // A route takes one name; giving it a second is recorded as an error on the route.
  named.Name("two");
  EXPECT_TRUE(named.GetError().has_value());
}

TEST(Router, BodyLimitAppliesToTheMatchedRoute) {
  Router r;
  r.HandleFunc("/small", [](ResponseWriter& w, Request& req) {
     // The limit shows up as a read error inside the handler. The router still calls the handler
     // for an oversized body, so a handler has to check this result.
     auto b = req.ReadAll();
     (void)w.Write(b ? "ok:" + *b : "err:" + b.error().text());
   }).BodyLimit(4);
  Request req;
  req.method = "POST";
  req.url = *platform::httpserver::ParseRequestURI("/small");
  req.SetBody("12345678");
  ResponseRecorder w;
  r.ServeHTTP(w, req);
  EXPECT_EQ(w.body, "err:http: request body too large");
  Request req2;
  req2.method = "POST";
  req2.url = req.url;
  // Exactly 4 bytes pass, so the limit is inclusive.
  req2.SetBody("1234");
  ResponseRecorder w2;
  r.ServeHTTP(w2, req2);
  EXPECT_EQ(w2.body, "ok:1234");
}

}  // namespace
