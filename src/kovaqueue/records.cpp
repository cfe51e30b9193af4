/*
 * Binds the fields of the queue's HTTP records to their JSON names and builds the errors for keys
 * that cannot be parsed. MalformedKey and MalformedPriority only word the message;
 * NewMalformedKeyError makes the error value.
 */
#include "kovaqueue/records.hpp"

using platform::reflect::OmitEmpty;

// The quoted names are what clients send and read, so changing one changes the protocol, while the
// C++ member can be renamed freely.
KOVA_DEFINE_RECORD(kovaqueue::PostHTTPRequest, "PostHTTPRequest",
                   KOVA_FIELD(Task, "task"),
                   KOVA_FIELD(TTL, "ttl"),
                   KOVA_FIELD(Priority, "priority", OmitEmpty));
KOVA_DEFINE_RECORD(kovaqueue::ReleaseRequest, "ReleaseRequest", KOVA_FIELD(ID, "id"));
KOVA_DEFINE_RECORD(kovaqueue::DoneRequest, "DoneRequest", KOVA_FIELD(ID, "id"));
KOVA_DEFINE_RECORD(kovaqueue::TaskResponse, "TaskResponse", KOVA_FIELD(Task, "task"), KOVA_FIELD(ID, "id"));
KOVA_DEFINE_RECORD(kovaqueue::PostResponse, "PostResponse", KOVA_FIELD(ID, "id"));
KOVA_DEFINE_RECORD(kovaqueue::StandardResponse, "StandardResponse",
                   KOVA_FIELD(Status, "status"),
                   KOVA_FIELD(Message, "message"),
                   KOVA_FIELD(Body, "body", OmitEmpty));
KOVA_DEFINE_RECORD(kovaqueue::MalformedKeyError, "MalformedKeyError", KOVA_FIELD(Message, ""));

namespace kovaqueue {

platform::Error NewMalformedKeyError(std::string message) {
  // The record takes a copy of the message, because the next statement moves the original into the
  // error.
  auto rec = std::make_shared<MalformedKeyError>(MalformedKeyError{message});
  return platform::Error(kMalformedKeyError, std::move(message)).with_detail(std::move(rec));
}

platform::Error MalformedKey(std::string_view key) {
  return NewMalformedKeyError("could not understand key " + std::string(key));
}

platform::Error MalformedPriority(std::string_view key) {
  return NewMalformedKeyError("could not understand priority for key " + std::string(key));
}

}  // namespace kovaqueue
