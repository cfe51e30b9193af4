/*
 * Gives a request its body, its keyed values and its completion check. Body reads go through a
 * BodySource, here one held in memory, and a read of zero bytes means the end. Without a body,
 * reads report the end at once.
 */
#include "platform/httpserver/request.hpp"

#include <algorithm>
#include <thread>

namespace platform::httpserver {

namespace {
class MemoryBody : public BodySource {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* dst, size_t n) override {
    size_t left = data_.size() - pos_;
    // The limit counts from the start of the body. With 10 bytes, a limit of 4 and a large buffer,
    // the first read gives 4 bytes and the next fails; a body of exactly the limit ends normally.
    if (pos_ + std::min(n, left) > limit_ && left > 0) {
      size_t allowed = limit_ > pos_ ? limit_ - pos_ : 0;
      if (allowed == 0) return fail(kBodyTooLarge, "http: request body too large");
      n = allowed;
    }
    size_t k = std::min(n, left);
    std::copy(data_.data() + pos_, data_.data() + pos_ + k, dst);
    pos_ += k;
    return k;
  }
  void SetLimit(uint64_t limit) override { limit_ = limit; }

 private:
  std::string data_;
  size_t pos_ = 0;
  uint64_t limit_ = UINT64_MAX;
};
}  // namespace

Result<size_t> Request::ReadBody(char* dst, size_t n) {
  if (!body_) return size_t(0);
  return body_->Read(dst, n);
}

Result<std::string> Request::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = ReadBody(buf, sizeof buf);
    // An error discards the part collected so far.
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

void Request::SetBodyLimit(uint64_t limit) {
  if (body_) body_->SetLimit(limit);
}

void Request::SetBody(std::string body) {
  // The size is taken before the move empties the string. The new body starts without a limit, so
  // SetBodyLimit has to follow SetBody.
  content_length = int64_t(body.size());
  body_ = std::make_shared<MemoryBody>(std::move(body));
}

void Request::SetValue(std::string key, std::any value) {
  for (auto& kv : values_) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

const std::any* Request::Value(std::string_view key) const {
  for (const auto& kv : values_)
    if (kv.first == key) return &kv.second;
  return nullptr;
}

bool Request::Done() const { return done_ && done_->Wait(std::chrono::milliseconds(0)); }

bool Request::WaitDone(std::chrono::milliseconds wait) const {
  if (!done_) {
    // With nothing to wait on, sleeping the full time keeps a caller that polls in a loop from
    // spinning.
    std::this_thread::sleep_for(wait);
    return false;
  }
  return done_->Wait(wait);
}

}  // namespace platform::httpserver
