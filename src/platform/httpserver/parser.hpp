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

// The request parser: Beast's HTTP grammar, with the header kept in our Header (Beast's own
// field container refuses values over 64 KB, and bearer tokens are larger) and the body
// copied straight into the reader's buffer.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Header header;
  char* dst = nullptr;  // where body bytes go, set before each read
  size_t room = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method_str, beast::string_view tgt, int ver,
                       beast::error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(tgt.data(), tgt.size());
    version = ver;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t Take(beast::string_view body, beast::error_code& ec) {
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
};

}  // namespace platform::httpserver
