/*
 * Folds the collected wrappers around a handler, and rewrites a router's routes in place with the
 * result.
 */
#include "middleware/chain.hpp"

namespace middleware {

Chain& Chain::Append(platform::httpserver::Middleware wrapper) {
  funcs_.push_back(std::move(wrapper));
  return *this;
}

platform::httpserver::Handler Chain::Handler(platform::httpserver::Handler h) const {
  // Goes from last to first: with A then B appended, h becomes B(h), then A(B(h)), so A sees the
  // request first.
  for (size_t i = funcs_.size(); i-- > 0;) h = funcs_[i](std::move(h));
  return h;
}

void Chain::RegisterAllRoutesToMiddleware(platform::router::Router& router,
                                          const std::vector<std::string>& ignorePrefix) const {
  (void)router.Walk([&](platform::router::Route& route, platform::router::Router&,
                        const std::vector<platform::router::Route*>&) -> platform::Status {
    // An empty prefix matches every template; a route without a template skips this test and may
    // still be wrapped.
    if (auto tpl = route.GetPathTemplate()) {
      for (const auto& p : ignorePrefix)
        if (tpl->compare(0, p.size(), p) == 0) return {};
    }
    if (route.GetError()) return {};
    // A mount without a handler of its own (a subrouter's prefix route) has nothing to wrap.
    if (!route.GetHandler()) return {};
    route.SetHandler(Handler(route.GetHandler()));
    return {};
  });
}

}  // namespace middleware
