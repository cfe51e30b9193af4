// Follows a file line by line while it grows, as `tail -F` does: the name is opened again
// when the file behind it is replaced (a rotated log whose link now names a new file), after
// the old file has been read to its end; a file that shrinks is read again from its start.
// Growth is learnt from inotify, with a poll of the file's status as the authority (inotify
// may be unavailable, and misses nothing the poll would not see later). Only whole lines are
// handed on; a last line without its line end is handed on only when the file is left.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/errors/error.hpp"

namespace centralLogging {

KOVA_ERROR_KIND(kOutsideError, "OutsideError");

struct FollowOptions {
  // Where to start in the first file opened: a byte offset from its start (0: the start).
  // Negative: that many bytes before its end at the first open (the start when smaller).
  int64_t startOffset = 0;
  // With mustExist, a name that is missing at the start is an error; otherwise following
  // waits for the file to appear.
  bool mustExist = false;
  std::chrono::milliseconds pollInterval{250};
};

// Follows `name` inside the directory `dir` (the name must resolve below it: a link leading
// out is refused with kOutsideError). Calls onLine with each line (without its line end);
// returns when onLine returns false or stopped() returns true (checked at least every poll
// interval). Returns an error only when following cannot start.
platform::Status FollowFile(const std::string& dir, const std::string& name, const FollowOptions& options,
                            const std::function<bool(std::string line)>& onLine,
                            const std::function<bool()>& stopped);

}  // namespace centralLogging
