// Go's rune, quoting and float-formatting rules shared by the printer's sources; the JSON
// reader uses the UTF-8 encoder too, the log server the decoder.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform::gofmt_text {

inline constexpr char kLower[] = "0123456789abcdefx";
inline constexpr char kUpper[] = "0123456789ABCDEFX";

// Go's utf8.AppendRune: a surrogate or a value beyond U+10FFFF is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::pair<char32_t, int> DecodeRune(std::string_view s);
int RuneCount(std::string_view s);
bool IsPrint(char32_t r);
void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool ascii);
bool CanBackquote(std::string_view s);
inline bool TooLarge(int x) { return x > 1000000 || x < -1000000; }

// parsenum: digits at format[i..end).
struct Num {
  int num = 0;
  bool isnum = false;
  size_t newi = 0;
};
Num ParseNum(std::string_view s, size_t start, size_t end);
std::string FormatFloat(double v, char verb, int prec, int size);

}  // namespace platform::gofmt_text
