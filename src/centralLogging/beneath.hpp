// Error texts of the log store's file operations.
#pragma once

#include <string>

namespace centralLogging {

// strerror text of an errno value, as Go's syscall errors print ("no such file or directory").
std::string ErrnoText(int e);

}  // namespace centralLogging
