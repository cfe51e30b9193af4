// The message side of central logging: what a log line or an event must offer to be written
// (Formatable), where the log server hands its messages (MessageWriter), and the rotation and
// retention settings of the per-service log files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"

namespace centralLogging {

KOVA_ERROR_KIND(kLoggingConfigError, "LoggingConfigError");

// One line to write: its text (without line ending) and the service it belongs to, which names
// the service's directory and files.
class Formatable {
 public:
  virtual ~Formatable() = default;
  virtual std::string Format() const = 0;
  virtual std::string Name() const = 0;
};
using FormatablePtr = std::shared_ptr<const Formatable>;

class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual platform::Status Write(const Formatable& message) = 0;
};

struct LogWriterOptions {
  int DaysToKeepFiles = 7;          // files older than this many days are deleted
  int MaxFileSize = 1024;           // size limit of one file, in units of 1,000,000 bytes
  bool RotateAtEndOfDay = false;    // start a new file when the local date changes
  bool RotateAtMaxFileSize = true;  // start a new file before the size limit is reached
};

// A service name becomes a directory and a file name and travels in a reply header, so only a
// single path element is accepted: not empty, not "." or "..", no "/", "\", NUL or other
// control characters.
bool ValidServiceName(std::string_view name);

// The checks every store makes of a service name from outside: a name with a dot-dot element
// fails "contains too many dots", another name that ValidServiceName refuses fails with the
// text Sprintf(invalidFormat, shown) (the stores name what they were about to open).
platform::Status CheckServiceName(std::string_view name, std::string_view invalidFormat, std::string_view shown);

}  // namespace centralLogging
