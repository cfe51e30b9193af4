// Request router with gorilla/mux semantics: routes are tried in registration order; a route
// matches by path template ("/v1/{queue}", "/files/{path:.*}"), by path prefix, and by
// method; a path-prefix route can carry a subrouter whose routes extend the prefix's
// template. A path that some route matches by path but not by method answers 405, any other
// miss 404. A subrouter whose prefix matches but that has no matching route does not match,
// so later routes of its parent are tried. Matching uses the decoded path; paths that are not
// clean ("//", "/./", "/../", also percent-encoded) are answered with a 301 to the cleaned
// path, so no prefix can be escaped. Named routes can be walked (name, full template,
// methods), and each route's handler can be replaced (per-route wrapping). Handlers reach the
// path variables with Vars() and the matched route with CurrentRoute().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/httpserver/request.hpp"
#include "platform/httpserver/response_writer.hpp"

namespace platform::router {

using httpserver::Handler;
using httpserver::Middleware;
using httpserver::Request;
using httpserver::ResponseWriter;

KOVA_ERROR_KIND(kRouteError, "RouteError");
// Returned by a walk function to skip the subrouter of the route it was given.
KOVA_ERROR_KIND(kSkipRouter, "SkipRouter");

class Router;

struct RouteMatch;

// A compiled path template.
class PathTemplate {
 public:
  static Result<PathTemplate> Compile(std::string_view tpl, bool prefix);
  // Whether the path matches; fills the variables (name, value) on success.
  bool Match(std::string_view path, std::vector<std::pair<std::string, std::string>>* vars) const;
  const std::string& text() const { return text_; }

 private:
  struct Part {
    bool is_var = false;
    std::string text;  // literal text, or the variable's name
  };
  bool MatchParts(size_t i, std::string_view path, size_t pos,
                  std::vector<std::pair<std::string, std::string>>* vars) const;
  std::string text_;
  bool prefix_ = false;
  std::vector<Part> parts_;
  // Templates with custom patterns are matched by a regular expression.
  std::shared_ptr<std::regex> re_;
  std::vector<std::string> names_;
};

class Route {
 public:
  // Matches the whole path against a template.
  Route& Path(std::string_view tpl);
  // Matches paths that begin with the template (text comparison: "/api" matches "/apix").
  Route& PathPrefix(std::string_view tpl);
  // Matches any of the methods.
  Route& Methods(std::vector<std::string> methods);
  // Names the route; names are unique within the router tree.
  Route& Name(std::string_view name);
  Route& HandlerFunc(Handler h);
  // Replaces the handler (per-route wrapping).
  void SetHandler(Handler h) { handler_ = std::move(h); }
  // Caps the request body that the route's handler may read.
  Route& BodyLimit(uint64_t bytes);
  // Makes a subrouter below this route; its templates extend this route's template.
  Router& Subrouter();

  const std::string& GetName() const { return name_; }
  // The full path template (with the templates of the parents), or an error without one.
  Result<std::string> GetPathTemplate() const;
  Result<std::vector<std::string>> GetMethods() const;
  const Handler& GetHandler() const { return handler_; }
  const std::optional<platform::Error>& GetError() const { return err_; }
  Router* GetSubrouter() const { return sub_.get(); }
  bool Match(Request& req, RouteMatch& m);

 private:
  friend class Router;
  explicit Route(Router* owner, std::string parent_tpl) : owner_(owner), tpl_(std::move(parent_tpl)) {}
  Route& SetPath(std::string_view tpl, bool prefix);

  Router* owner_;
  std::string tpl_;             // full template so far ("" when none)
  std::optional<PathTemplate> path_;
  bool has_path_ = false;
  std::vector<std::string> methods_;
  std::string name_;
  Handler handler_;
  std::unique_ptr<Router> sub_;
  std::optional<platform::Error> err_;
  uint64_t body_limit_ = 0;
};

struct RouteMatch {
  enum class Err { kNone, kMethodMismatch, kNotFound };
  Route* route = nullptr;
  const Handler* handler = nullptr;
  std::vector<Middleware*> middlewares;  // outermost first
  std::vector<std::pair<std::string, std::string>> vars;
  Err err = Err::kNone;
};

// fn(route, router that holds it, ancestors (routes whose subrouters lead to it)).
using WalkFunc = std::function<Status(Route&, Router&, const std::vector<Route*>&)>;

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Route& NewRoute();
  Route& Handle(std::string_view tpl, Handler h) { return NewRoute().Path(tpl).HandlerFunc(std::move(h)); }
  Route& HandleFunc(std::string_view tpl, Handler h) { return Handle(tpl, std::move(h)); }
  Route& Path(std::string_view tpl) { return NewRoute().Path(tpl); }
  Route& PathPrefix(std::string_view tpl) { return NewRoute().PathPrefix(tpl); }
  Route& Methods(std::vector<std::string> m) { return NewRoute().Methods(std::move(m)); }

  // Router-wide wrapper: runs around the handler of every route this router matches (before
  // the route's own wrapping), outermost first in the order of Use.
  void Use(Middleware mw) { middlewares_.push_back(std::move(mw)); }
  // The named route anywhere in the router tree, or null.
  Route* Get(std::string_view name) const;
  // Visits every route depth-first in registration order, each route before its subrouter.
  Status Walk(const WalkFunc& fn);
  // Turns off the 301 redirect to the cleaned path.
  void SkipClean(bool skip) { skip_clean_ = skip; }

  void ServeHTTP(ResponseWriter& w, Request& req);
  bool Match(Request& req, RouteMatch& m);
  // The body limit of the route the request goes to, 0 when it sets none or none matches;
  // for the server's route_body_limit, so it can read a short body before the handler and
  // refuse an oversized one unread.
  uint64_t RouteBodyLimit(Request& req);
  // A handler that serves through this router (the router must outlive it).
  Handler AsHandler() {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }

  // Answers for misses; defaults: "404 page not found" and a bare 405.
  Handler NotFoundHandler;
  Handler MethodNotAllowedHandler;

 private:
  friend class Route;
  Status WalkImpl(const WalkFunc& fn, std::vector<Route*>& ancestors);
  std::string parent_tpl_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> middlewares_;
  std::shared_ptr<std::map<std::string, Route*, std::less<>>> named_;
  bool skip_clean_ = false;
  bool is_sub_ = false;
};

// Path variables of the matched route.
std::map<std::string, std::string> Vars(const Request& req);
// One path variable, "" when absent.
std::string Var(const Request& req, std::string_view name);
// The route that matched the request, null outside a routed handler.
const Route* CurrentRoute(const Request& req);

// gorilla's cleanPath: Go's path.Clean keeping a trailing slash, "/" for "".
std::string CleanRoutePath(std::string_view p);

}  // namespace platform::router
