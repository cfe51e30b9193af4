/*
 * Keeps header fields as one vector of key/value pairs in the order they were added, so a key with
 * several values takes several entries. Set and Add store the key in canonical form, while lookups
 * scan the vector and compare keys without regard to ASCII case, so a caller may spell a key
 * either way. The parsers for comma-separated values and for Content-Length build on the same
 * comparison and lookups.
 */
#include "platform/httpserver/header.hpp"

#include "platform/httpserver/content_length.hpp"

#include <algorithm>
#include <charconv>

namespace platform::httpserver {

namespace {
bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Raises the first letter and each letter after a hyphen and lowers the others, so "x-FOO-bar"
// becomes "X-Foo-Bar".
std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key)
    if (!IsTokenChar(c)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
    upper = (c == '-');
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, key)) return f.second;
  return {};
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, key)) out.push_back(f.second);
  return out;
}

bool Header::Has(std::string_view key) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, key)) return true;
  return false;
}

void Header::Set(std::string_view key, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.first, key); });
  if (it == fields_.end()) {
    fields_.emplace_back(CanonicalHeaderKey(key), std::string(value));
    return;
  }
  // The first match keeps its place and its stored key; only later duplicates are erased, so the
  // order of the other fields holds.
  it->second = std::string(value);
  auto rest = std::remove_if(it + 1, fields_.end(),
                             [&](const Field& f) { return EqualFold(f.first, key); });
  fields_.erase(rest, fields_.end());
}

void Header::Add(std::string_view key, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

void Header::Del(std::string_view key) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, key); }),
                fields_.end());
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  size_t i = 0;
  // The bound is inclusive so that an empty last element is still looked at. In "keep-alive,
  // Upgrade" the comma is at 10, the second part starts at 11 and ends at 19, and i becomes 20,
  // which ends the loop.
  while (i <= value.size()) {
    size_t j = value.find(',', i);
    if (j == std::string_view::npos) j = value.size();
    std::string_view part = value.substr(i, j - i);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFold(part, token)) return true;
    i = j + 1;
  }
  return false;
}

int64_t DeclaredContentLength(Header& h) {
  std::string cl = h.Get("Content-Length");
  if (cl.empty()) return -1;
  int64_t v = -1;
  auto [p, e] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
  // The whole value must be a non-negative decimal that fits int64_t: "12abc" stops early, "-1"
  // fails the sign test and an overflow sets e. In these cases every Content-Length field is
  // removed, so later readers of the header don't see the rejected length.
  if (e == std::errc() && p == cl.data() + cl.size() && v >= 0) return v;
  h.Del("Content-Length");
  return -1;
}

}  // namespace platform::httpserver
