// Request framing: the request line, the header fields and the body's framing (length or
// chunks) as Beast's HTTP grammar reads them (internal to the server).
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <string>

#include "platform/httpserver/header.hpp"

namespace platform::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Whether a Transfer-Encoding value ends with "chunked" and names it nowhere else: a list of
// tokens (RFC 9110 token characters, with optional parameters after ';'), separated by commas
// with optional blanks. Anything else, a folded line included, is not a framing we can trust.
inline bool FinalCodingChunked(std::string_view v) {
  auto tchar = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
  };
  bool last_chunked = false;
  int chunked = 0;
  size_t i = 0;
  while (i <= v.size()) {
    size_t end = v.find(',', i);
    if (end == std::string_view::npos) end = v.size();
    std::string_view el = v.substr(i, end - i);
    while (!el.empty() && (el.front() == ' ' || el.front() == '\t')) el.remove_prefix(1);
    while (!el.empty() && (el.back() == ' ' || el.back() == '\t')) el.remove_suffix(1);
    if (!el.empty()) {
      std::string_view name = el.substr(0, el.find(';'));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (name.empty()) return false;
      for (unsigned char c : name)
        if (!tchar(c)) return false;
      for (unsigned char c : el.substr(name.size()))
        if (c < 0x20 && c != '\t') return false;
      last_chunked = EqualFold(name, "chunked");
      if (last_chunked) ++chunked;
    }
    i = end + 1;
  }
  return last_chunked && chunked == 1;
}

// The request parser: Beast's HTTP grammar, with the header kept in our Header (Beast's own
// field container refuses values over 64 KB, and bearer tokens are larger) and the body
// copied straight into the reader's buffer (or appended to `sink` while it is set).
//
// Framing that could make a body run as a further request is refused (bad_transfer_encoding):
// Transfer-Encoding whose last coding is not chunked, given twice, with Content-Length, or in
// an HTTP/1.0 request.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Header header;
  char* dst = nullptr;  // where body bytes go, set before each read
  size_t room = 0;
  std::string* sink = nullptr;  // when set, body bytes are appended here up to sink_cap
  size_t sink_cap = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method_str, beast::string_view tgt, int ver,
                       beast::error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(tgt.data(), tgt.size());
    version = ver;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    std::string_view v(value.data(), value.size());
    if (f == bhttp::field::transfer_encoding) {
      ++te_fields_;
      te_ok_ = !Folded(name, value) && FinalCodingChunked(v);
    } else if (f == bhttp::field::content_length) {
      has_length_ = true;
    }
    header.Add(std::string_view(name.data(), name.size()), v);
  }
  void on_header_impl(beast::error_code& ec) override {
    if (te_fields_ == 0) return;
    if (te_fields_ > 1 || !te_ok_ || has_length_ || version < 11) ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t Take(beast::string_view body, beast::error_code& ec) {
    if (sink) {
      size_t n = std::min(sink_cap - sink->size(), body.size());
      if (n == 0) {
        ec = bhttp::error::need_buffer;
        return 0;
      }
      sink->append(body.data(), n);
      return n;
    }
    if (room == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    size_t n = std::min(room, body.size());
    std::memcpy(dst, body.data(), n);
    dst += n;
    room -= n;
    return n;
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  // Whether the value was folded over lines (obs-fold): an unfolded value lies in the input
  // right after the name, its colon and blanks; the parser hands a folded one from a copy or
  // from a later line.
  static bool Folded(beast::string_view name, beast::string_view value) {
    const char* colon = name.data() + name.size();
    auto from = reinterpret_cast<uintptr_t>(colon), at = reinterpret_cast<uintptr_t>(value.data());
    if (at <= from || at - from > 4096 || *colon != ':') return true;
    for (const char* q = colon + 1; q < value.data(); ++q)
      if (*q != ' ' && *q != '\t') return true;
    // A fold after the value (an empty continuation line) leaves the value in the copy too,
    // which cannot sit right behind the name in the input.
    return false;
  }

  int te_fields_ = 0;
  bool te_ok_ = false;
  bool has_length_ = false;
};

}  // namespace platform::httpserver
