// Go's strconv number and boolean parsing: the same accepted syntax (signs, base prefixes and
// underscores for base 0, Go's float forms), the same range rules per bit size, and the same
// error texts ("strconv.ParseInt: parsing \"x\": invalid syntax"), because options, log
// settings, HTTP ranges and stored files are read exactly as the Go programs read them.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/errors/error.hpp"

namespace platform::strconv {

// The number is not in the accepted syntax (also a bad base or bit size).
KOVA_ERROR_KIND(kSyntaxError, "strconv.ErrSyntax");
// The number is well formed but does not fit the bit size.
KOVA_ERROR_KIND(kRangeError, "strconv.ErrRange");

// Go's ParseUint(s, base, bitSize). base 0 reads the prefix (0b, 0o, 0x, 0) and allows
// underscores between digits; bitSize 0 means 64. *produced (when given) receives what Go
// returns beside the error: the largest value on a range error, 0 on a syntax error.
Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize, uint64_t* produced = nullptr);

// Go's ParseInt(s, base, bitSize): an optional sign, then ParseUint's syntax.
Result<int64_t> ParseInt(std::string_view s, int base, int bitSize, int64_t* produced = nullptr);

// Go's Atoi: ParseInt(s, 10, bitSize) with the errors naming Atoi ("strconv.Atoi: parsing
// \"x\": invalid syntax"). bitSize is the size of Go's int where the value is kept: 64, or 32
// for a value the program keeps in a C++ int.
Result<int64_t> Atoi(std::string_view s, int bitSize = 64);

// Go's ParseFloat(s, 64): decimal and hexadecimal forms, underscores, "inf", "infinity" and
// "nan" in any case. *produced receives ±Inf on a range error.
Result<double> ParseFloat(std::string_view s, double* produced = nullptr);

// Go's ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

}  // namespace platform::strconv
