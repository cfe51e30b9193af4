// An in-memory ResponseWriter that records what a handler wrote (Go's httptest recorder),
// for calling handlers and wrappers directly.
#pragma once

#include <string>

#include "platform/httpserver/response_writer.hpp"

namespace platform::httpserver {

class ResponseRecorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int code) override {
    if (code_ != 0) return;
    code_ = code;
    sent_header_ = header_;
  }
  Result<size_t> Write(std::string_view data) override {
    if (code_ == 0) WriteHeader(200);
    body += data;
    return data.size();
  }
  void Flush() override {
    if (code_ == 0) WriteHeader(200);
    ++flushes;
  }
  int status() const override { return code_; }

  // The status a client would see (200 when nothing was written).
  int Code() const { return code_ == 0 ? 200 : code_; }
  // The header as it was when the status was written (the live header before that).
  const Header& SentHeader() const { return code_ == 0 ? header_ : sent_header_; }

  std::string body;
  int flushes = 0;

 private:
  Header header_;
  Header sent_header_;
  int code_ = 0;
};

}  // namespace platform::httpserver
