/*
 * Compiles path templates and dispatches each request to the first registered route that fits it.
 * ServeHTTP redirects unclean paths, then Router::Match asks each Route in turn, and a Route with
 * a subrouter hands the same request down before it accepts. All of them share one RouteMatch,
 * which gathers the route, handler, variables and middlewares and carries the reason for a miss,
 * so the order in which its err field is set and cleared decides between a handler, 404 and 405.
 * Building errors are kept in the Route, which from then on matches nothing.
 */
#include "platform/router/router.hpp"

#include <algorithm>
#include <cstring>

#include "platform/paths/paths.hpp"

namespace platform::router {

namespace {
// Under these two keys ServeHTTP leaves the match in the request for Vars, Var and CurrentRoute to
// read.
constexpr std::string_view kVarsKey = "mux.vars";
constexpr std::string_view kRouteKey = "mux.route";
// Compile compares a variable's pattern with this text: while all are equal to it, no regular
// expression is built.
const std::string kDefaultPattern = "[^/]+";

// Puts a backslash before characters special to a regular expression, so "/a.b" becomes "/a\.b"
// and its dot matches only a dot.
std::string QuoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Whether a pattern holds a capturing group "(" not followed by "?".
bool HasCaptureGroup(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    // An escaped character is skipped with its backslash, so "\(" does not count as a group.
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '(' && (i + 1 >= p.size() || p[i + 1] != '?')) return true;
  }
  return false;
}
}  // namespace

std::string CleanRoutePath(std::string_view p) {
  if (p.empty()) return "/";
  std::string s(p);
  if (s[0] != '/') s = "/" + s;
  std::string np = paths::Clean(s);
  // Clean drops a trailing slash, which is put back because it tells routes apart: "/a//b/" gives
  // "/a/b/". The root is left alone, or it would become "//".
  if (s.back() == '/' && np != "/") np += '/';
  return np;
}

// Splits the template into literal and variable parts and builds the equivalent regular expression
// alongside. For "/v1/{id:[0-9]+}" the parts are "/v1/" and the variable id, and the expression is
// "^/v1/([0-9]+)$", without the "$" for a prefix.
Result<PathTemplate> PathTemplate::Compile(std::string_view tpl, bool prefix) {
  PathTemplate t;
  t.text_ = std::string(tpl);
  t.prefix_ = prefix;
  std::string re = "^";
  bool custom = false;
  size_t i = 0;
  std::string literal;
  while (i < tpl.size()) {
    char c = tpl[i];
    if (c == '}') return fail(kRouteError, "mux: unbalanced braces in \"" + std::string(tpl) + "\"");
    if (c != '{') {
      literal += c;
      ++i;
      continue;
    }
    // Find the matching close brace (patterns may hold braces of their own).
    int level = 0;
    // Counts nesting, so in "{id:[0-9]{3}}" the level goes 1, 2, 1, 0 and the last brace closes
    // the variable.
    size_t j = i;
    for (; j < tpl.size(); ++j) {
      if (tpl[j] == '{') ++level;
      else if (tpl[j] == '}' && --level == 0) break;
    }
    if (j >= tpl.size()) return fail(kRouteError, "mux: unbalanced braces in \"" + std::string(tpl) + "\"");
    if (!literal.empty()) {
      t.parts_.push_back({false, literal});
      re += QuoteMeta(literal);
      literal.clear();
    }
    std::string_view inner = tpl.substr(i + 1, j - i - 1);
    // Only the first colon separates name from pattern, so a pattern may hold colons itself, as
    // "(?:a|b)" does. Without a colon the whole text is the name.
    size_t colon = inner.find(':');
    std::string name(inner.substr(0, colon));
    std::string pattern = colon == std::string_view::npos ? kDefaultPattern : std::string(inner.substr(colon + 1));
    if (name.empty() || pattern.empty())
      return fail(kRouteError, "mux: missing name or pattern in \"" + std::string(inner) + "\"");
    if (std::find(t.names_.begin(), t.names_.end(), name) != t.names_.end())
      return fail(kRouteError, "mux: duplicated route variable \"" + name + "\"");
    // Match reads variable k from group k + 1. A further group inside a pattern would shift the
    // numbers and give later variables the wrong text.
    if (HasCaptureGroup(pattern))
      return fail(kRouteError, "route " + std::string(tpl) +
                                   " contains capture groups in its regexp. Only non-capturing groups are "
                                   "accepted: e.g. (?:pattern) instead of (pattern)");
    if (pattern != kDefaultPattern) custom = true;
    t.names_.push_back(name);
    t.parts_.push_back({true, name});
    re += "(" + pattern + ")";
    i = j + 1;
  }
  if (!literal.empty()) {
    t.parts_.push_back({false, literal});
    re += QuoteMeta(literal);
  }
  if (!prefix) re += "$";
  if (custom) {
    // std::regex reports a bad pattern by throwing; it is turned into a Result error here, which
    // SetPath stores in the route.
    try {
      t.re_ = std::make_shared<std::regex>(re, std::regex::ECMAScript | std::regex::optimize);
    } catch (const std::regex_error& e) {
      return fail(kRouteError, "error parsing regexp in \"" + std::string(tpl) + "\": " + e.what());
    }
  }
  return t;
}

// Matches parts_ from index i against the path from pos on, recursing once per part. When the
// parts run out, a prefix template accepts whatever is left, while a full one needs the path to be
// used up. On failure vars is left as it was.
bool PathTemplate::MatchParts(size_t i, std::string_view path, size_t pos,
                              std::vector<std::pair<std::string, std::string>>* vars) const {
  if (i == parts_.size()) return prefix_ || pos == path.size();
  const Part& p = parts_[i];
  if (!p.is_var) {
    // The length test has to come first: it keeps the last-byte lookup and the memcmp inside the
    // path.
    size_t n = p.text.size();
    // Sibling routes share long literal prefixes ("/v1/res1/", "/v1/res2/"): the last byte
    // tells most of them apart before a full compare.
    if (path.size() - pos < n || (n > 0 && path[pos + n - 1] != p.text[n - 1]) ||
        std::memcmp(path.data() + pos, p.text.data(), n) != 0)
      return false;
    return MatchParts(i + 1, path, pos + p.text.size(), vars);
  }
  // A variable without a custom pattern stays within one path element and takes at least one byte,
  // since k stops above pos. For "/{a}-{b}" and "/x-y-z", a first tries "x-y-z", then shrinks to
  // "x-y", which leaves "z" for b.
  size_t end = path.find('/', pos);
  if (end == std::string_view::npos) end = path.size();
  // Greedy, with backtracking, as the regular expression "[^/]+" would match.
  for (size_t k = end; k > pos; --k) {
    size_t mark = vars ? vars->size() : 0;
    if (vars) vars->emplace_back(p.text, std::string(path.substr(pos, k - pos)));
    if (MatchParts(i + 1, path, k, vars)) return true;
    // Drops this attempt's value, and any added after it, before a shorter one is tried.
    if (vars) vars->resize(mark);
  }
  return false;
}

bool PathTemplate::Match(std::string_view path, std::vector<std::pair<std::string, std::string>>* vars) const {
  if (!re_) return MatchParts(0, path, 0, vars);
  std::match_results<std::string_view::const_iterator> m;
  // match_continuous ties the search to the start of the path while letting it end early, which is
  // what a prefix needs.
  bool ok = prefix_ ? std::regex_search(path.begin(), path.end(), m, *re_, std::regex_constants::match_continuous)
                    : std::regex_match(path.begin(), path.end(), m, *re_);
  if (!ok) return false;
  if (vars)
    for (size_t k = 0; k < names_.size(); ++k) vars->emplace_back(names_[k], m[k + 1].str());
  return true;
}

// Appends tpl to the template the route has so far, which starts as the parent's, and compiles the
// whole. The first error sticks: later calls return at once and keep it.
Route& Route::SetPath(std::string_view tpl, bool prefix) {
  if (err_) return *this;
  if (!tpl.empty() && tpl[0] != '/') {
    err_ = platform::Error(kRouteError, "mux: path must start with a slash, got \"" + std::string(tpl) + "\"");
    return *this;
  }
  // Trailing slashes of the parent go before joining, so "/api/" and "/v1" give "/api/v1" and not
  // "/api//v1", a path that cleaning would redirect away from.
  std::string full = tpl_;
  while (!full.empty() && full.back() == '/') full.pop_back();
  full += tpl;
  auto c = PathTemplate::Compile(full, prefix);
  if (!c) {
    err_ = c.error();
    return *this;
  }
  tpl_ = full;
  path_ = std::move(*c);
  has_path_ = true;
  return *this;
}

Route& Route::Path(std::string_view tpl) { return SetPath(tpl, false); }
Route& Route::PathPrefix(std::string_view tpl) { return SetPath(tpl, true); }

// Adds to the methods already set. Names are upper-cased here, ASCII letters only, because Match
// compares them exactly with the request's method.
Route& Route::Methods(std::vector<std::string> methods) {
  for (auto& m : methods) {
    for (char& c : m)
      if (c >= 'a' && c <= 'z') c = char(c - 32);
    methods_.push_back(m);
  }
  return *this;
}

Route& Route::Name(std::string_view name) {
  if (err_) return *this;
  if (!name_.empty()) {
    err_ = platform::Error(kRouteError, "mux: route already has name \"" + name_ + "\", can't set \"" +
                                            std::string(name) + "\"");
    return *this;
  }
  // The map is shared by the whole router tree, so Get finds the name from any router in it. It
  // holds a plain pointer, which stays valid while the route lives because routes_ owns routes
  // through unique_ptr.
  name_ = std::string(name);
  (*owner_->named_)[name_] = this;
  return *this;
}

Route& Route::HandlerFunc(Handler h) {
  handler_ = std::move(h);
  return *this;
}

Route& Route::BodyLimit(uint64_t bytes) {
  body_limit_ = bytes;
  return *this;
}

// Creates the subrouter on the first call and returns the same one afterwards. The template is
// copied at that moment, so the route's path must be set before this call to reach the subrouter's
// routes.
Router& Route::Subrouter() {
  if (!sub_) {
    sub_ = std::make_unique<Router>();
    sub_->parent_tpl_ = tpl_;
    sub_->named_ = owner_->named_;
    sub_->is_sub_ = true;
  }
  return *sub_;
}

Result<std::string> Route::GetPathTemplate() const {
  if (err_) return fail(*err_);
  if (!has_path_) return fail(kRouteError, "mux: route doesn't have a path");
  return path_->text();
}

Result<std::vector<std::string>> Route::GetMethods() const {
  if (err_) return fail(*err_);
  if (methods_.empty()) return fail(kRouteError, "mux: route doesn't have methods");
  return methods_;
}

// Tests path, then method, then subrouter, and writes to m only what the outcome needs. The err
// field may hold the result of an earlier sibling, so it is cleared wherever this route supersedes
// it.
bool Route::Match(Request& req, RouteMatch& m) {
  if (err_) return false;
  bool method_mismatch = false;
  size_t vars_mark = m.vars.size();
  if (has_path_) {
    // Only tests the path; the variables are collected at the end, once it is known which route is
    // the match.
    if (!path_->Match(req.url.Path, nullptr)) {
      if (m.err == RouteMatch::Err::kNotFound) m.err = RouteMatch::Err::kNone;
      return false;
    }
    if (m.err == RouteMatch::Err::kMethodMismatch) m.err = RouteMatch::Err::kNone;
  }
  if (!methods_.empty()) {
    if (std::find(methods_.begin(), methods_.end(), req.method) == methods_.end()) {
      // Remembered rather than returned, so that a subrouter that has no match still makes this
      // route a plain miss and not a 405.
      method_mismatch = true;
    } else if (m.err == RouteMatch::Err::kMethodMismatch) {
      m.err = RouteMatch::Err::kNone;
    }
  }
  if (sub_) {
    if (!sub_->Match(req, m)) {
      // A subrouter's miss must not linger: Router::Match adds its middlewares only when err is
      // kNone, so a later sibling that matches would run without them.
      if (m.err == RouteMatch::Err::kNotFound) m.err = RouteMatch::Err::kNone;
      m.vars.resize(vars_mark);
      return false;
    }
    if (m.err == RouteMatch::Err::kMethodMismatch) m.err = RouteMatch::Err::kNone;
  }
  if (method_mismatch) {
    m.err = RouteMatch::Err::kMethodMismatch;
    return false;
  }
  // A route with neither path nor methods gets here with an earlier sibling's mismatch still set;
  // having a handler, it takes the request instead of the 405.
  if (m.err == RouteMatch::Err::kMethodMismatch && handler_) {
    m.err = RouteMatch::Err::kNone;
    m.handler = &handler_;
  }
  // The subrouter has already run, so the innermost matching route and its handler are in place
  // and are kept.
  if (!m.route) m.route = this;
  if (!m.handler && handler_) m.handler = &handler_;
  // Only the route recorded in m adds variables. Its full template already includes the parents'
  // text, so their variables come from it too and are not added twice.
  if (has_path_ && m.route == this) path_->Match(req.url.Path, &m.vars);
  return true;
}

Router::Router() : named_(std::make_shared<std::map<std::string, Route*, std::less<>>>()) {}

// The route starts with the parent's template, so its own path extends it. The returned reference
// stays valid as routes_ grows, since the vector holds pointers.
Route& Router::NewRoute() {
  routes_.push_back(std::unique_ptr<Route>(new Route(this, parent_tpl_)));
  return *routes_.back();
}

Route* Router::Get(std::string_view name) const {
  auto it = named_->find(name);
  return it == named_->end() ? nullptr : it->second;
}

bool Router::Match(Request& req, RouteMatch& m) {
  for (auto& r : routes_) {
    if (r->Match(req, m)) {
      // Added in reverse, and after those of any subrouter, so the list runs from innermost to
      // outermost. With Use(A) then Use(B) it holds B, A.
      if (m.err == RouteMatch::Err::kNone)
        for (size_t i = middlewares_.size(); i-- > 0;) m.middlewares.push_back(&middlewares_[i]);
      return true;
    }
  }
  // A mismatch is kept so that the caller can answer 405 instead of 404.
  if (m.err == RouteMatch::Err::kMethodMismatch) return false;
  m.err = RouteMatch::Err::kNotFound;
  return false;
}

// Runs a full match on a RouteMatch of its own and leaves no values in the request, so ServeHTTP
// matches again later.
uint64_t Router::RouteBodyLimit(Request& req) {
  RouteMatch m;
  if (!Match(req, m) || !m.handler) return 0;
  return m.route->body_limit_;
}

void Router::ServeHTTP(ResponseWriter& w, Request& req) {
  if (!skip_clean_) {
    const std::string& path = req.url.Path;
    std::string p = CleanRoutePath(path);
    if (p != path) {
      httpserver::URL u = req.url;
      u.Path = p;
      w.header().Set("Location", u.String());
      w.WriteHeader(301);
      return;
    }
  }
  RouteMatch m;
  if (Match(req, m) && m.handler) {
    // Both values are set before the chain runs, so middlewares can read them as well as the
    // handler. The cast gives the value the type that CurrentRoute asks for.
    req.SetValue(std::string(kRouteKey), static_cast<const Route*>(m.route));
    std::map<std::string, std::string> vars(m.vars.begin(), m.vars.end());
    req.SetValue(std::string(kVarsKey), std::move(vars));
    if (m.route->body_limit_) req.SetBodyLimit(m.route->body_limit_);
    if (m.middlewares.empty()) {
      (*m.handler)(w, req);
      return;
    }
    // Wraps a copy, since the registered handler must remain for later requests. The list is
    // innermost first, so B, A builds A(B(handler)) and A runs first.
    Handler h = *m.handler;
    for (Middleware* mw : m.middlewares) h = (*mw)(std::move(h));
    h(w, req);
    return;
  }
  // Also reached when a route matched but has no handler; without a recorded mismatch that is
  // answered as not found.
  if (m.err == RouteMatch::Err::kMethodMismatch) {
    if (MethodNotAllowedHandler) MethodNotAllowedHandler(w, req);
    else w.WriteHeader(405);
    return;
  }
  if (NotFoundHandler) NotFoundHandler(w, req);
  else httpserver::NotFound(w, req);
}

Status Router::WalkImpl(const WalkFunc& fn, std::vector<Route*>& ancestors) {
  for (auto& r : routes_) {
    auto s = fn(*r, *this, ancestors);
    if (!s) {
      // Skips this route's subrouter and goes on with its next sibling; any other error ends the
      // whole walk.
      if (s.error().is(kSkipRouter)) continue;
      return s;
    }
    if (r->sub_) {
      ancestors.push_back(r.get());
      auto s2 = r->sub_->WalkImpl(fn, ancestors);
      // Popped before the error check, so the list is balanced on both ways out.
      ancestors.pop_back();
      if (!s2) return s2;
    }
  }
  return ok();
}

Status Router::Walk(const WalkFunc& fn) {
  std::vector<Route*> ancestors;
  return WalkImpl(fn, ancestors);
}

std::map<std::string, std::string> Vars(const Request& req) {
  if (auto v = req.ValueAs<std::map<std::string, std::string>>(kVarsKey)) return *v;
  return {};
}

// Looks into the stored map directly, where Vars would copy all of it for one value.
std::string Var(const Request& req, std::string_view name) {
  if (auto v = req.ValueAs<std::map<std::string, std::string>>(kVarsKey)) {
    auto it = v->find(std::string(name));
    if (it != v->end()) return it->second;
  }
  return {};
}

const Route* CurrentRoute(const Request& req) {
  if (auto v = req.ValueAs<const Route*>(kRouteKey)) return *v;
  return nullptr;
}

}  // namespace platform::router
