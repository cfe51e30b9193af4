// The controller core's error kinds. The REST API chooses its reply by kind, so each stays a
// distinct kind; the text is the record's message and nothing else.
#pragma once

#include <string>

#include "platform/errors/error.hpp"

namespace controller {

KOVA_ERROR_KIND(kOccupiedGroupError, "OccupiedGroupError");
KOVA_ERROR_KIND(kNoSuchGroupError, "NoSuchGroupError");
KOVA_ERROR_KIND(kBadFallbackError, "BadFallbackError");
// The common part of NotFoundError and UnexpectedStateError; an error of this kind alone is
// made only by BaseClientError().
KOVA_ERROR_KIND(kBaseClientError, "BaseClientError");
KOVA_ERROR_KIND(kNotFoundError, "NotFoundError");
KOVA_ERROR_KIND(kUnexpectedStateError, "UnexpectedStateError");
// GetNode of a node without record ("Node not found"), DeleteNode of one ("No such node").
KOVA_ERROR_KIND(kNodeNotFoundError, "NodeNotFoundError");

// "This group is attached to an active node " + the node's identifier.
inline platform::Error OccupiedGroupError(const std::string& nodeId) {
  return platform::Error(kOccupiedGroupError, "This group is attached to an active node " + nodeId);
}
// "No such group " + the group's identifier.
inline platform::Error NoSuchGroupError(const std::string& groupId) {
  return platform::Error(kNoSuchGroupError, "No such group " + groupId);
}
inline platform::Error BadFallbackError() {
  return platform::Error(kBadFallbackError, "Can't fallback to the same group");
}
inline platform::Error BaseClientError(std::string message) {
  return platform::Error(kBaseClientError, std::move(message));
}
inline platform::Error NotFoundError(std::string message) { return platform::Error(kNotFoundError, std::move(message)); }
inline platform::Error UnexpectedStateError(std::string message) {
  return platform::Error(kUnexpectedStateError, std::move(message));
}
// True for the kinds that consist of a BaseClientError.
inline bool IsBaseClientError(const platform::Error& e) {
  return e.is(kBaseClientError) || e.is(kNotFoundError) || e.is(kUnexpectedStateError);
}

}  // namespace controller
