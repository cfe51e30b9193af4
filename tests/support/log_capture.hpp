// Captures what the levelled log writes during a test (headers off, copied to standard error),
// and splits captured text into lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sevlog/sevlog.hpp"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    sevlog::SetToStderr(true);
    sevlog::SetSkipHeaders(true);
    // Standard error is written by the log's own thread: lines logged before the capture are
    // written first, so that they stay out of it.
    sevlog::Flush();
    testing::internal::CaptureStderr();
  }
  std::string Take() {
    sevlog::Flush();
    return testing::internal::GetCapturedStderr();
  }
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace testsupport
