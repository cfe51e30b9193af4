// The middleware chain: an ordered list of handler wrappers, the first outermost, applied to
// one handler or to every route of a router.
#pragma once

#include <string>
#include <vector>

#include "platform/httpserver/response_writer.hpp"
#include "platform/router/router.hpp"

namespace middleware {

class Chain {
 public:
  // Adds the wrapper at the end; returns the chain so calls can be strung together.
  Chain& Append(platform::httpserver::Middleware wrapper);
  // Wraps h with every wrapper, the first appended outermost; an empty chain returns h.
  platform::httpserver::Handler Handler(platform::httpserver::Handler h) const;
  const std::vector<platform::httpserver::Middleware>& GetHandlers() const { return funcs_; }
  // Replaces the handler of every route of the router (subrouters included) by the chain's
  // wrapping of it, except routes whose path template begins with one of the prefixes.
  // Only routes present now are wrapped; a second call wraps them again.
  void RegisterAllRoutesToMiddleware(platform::router::Router& router,
                                     const std::vector<std::string>& ignorePrefix) const;

 private:
  std::vector<platform::httpserver::Middleware> funcs_;
};

}  // namespace middleware
