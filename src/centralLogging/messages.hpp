// The two kinds of message the log server receives: a log line (Message) and an event (Event).
#pragma once

#include <map>
#include <string>

#include "centralLogging/formatable.hpp"
#include "platform/reflect/reflect.hpp"

namespace centralLogging {

// One log line as senders post it.
struct Message : Formatable {
  std::string MachineName;  // host name of the sending machine
  std::string Service;      // the service: the name of its directory and files
  std::string Host;         // the sender's address, set by the server from the request
  std::string Content;      // the line's text

  // "host (machine) content " (the trailing blank is part of the stored line).
  std::string Format() const override;
  std::string Name() const override { return Service; }
};

// One event: a JSON object, read and written as the bare object. Stored under the service
// "event" as compact JSON with its members in name order.
struct Event : Formatable {
  std::map<std::string, platform::Any> Data;

  std::string Format() const override;
  std::string FormatBytes() const { return Format(); }
  std::string Name() const override { return "event"; }
};

}  // namespace centralLogging

KOVA_DECLARE_TYPE(centralLogging::Message);
