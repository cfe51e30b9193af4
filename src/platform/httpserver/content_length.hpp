// The Content-Length a handler declared, as both protocols' answer writers read it.
#pragma once

#include <cstdint>

#include "platform/httpserver/header.hpp"

namespace platform::httpserver {

// The body length the header declares in Content-Length, or -1 when there is none; a value
// that is not a count (a sign, blanks, letters, too large) is removed from the header, so
// the answer goes out as if none had been set. The writers hold the body to the length
// declared.
int64_t DeclaredContentLength(Header& h);

}  // namespace platform::httpserver
