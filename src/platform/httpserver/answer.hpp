// The answer writer of a request on a connection (internal to the server).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/httpserver/conn.hpp"
#include "platform/httpserver/content_length.hpp"

namespace platform::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The Date header's text, made once per second.
std::string CachedHTTPDate();

// Header values go out on one line.
inline std::string Sanitize(std::string_view v) {
  std::string s(v);
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

template <class Stream>
class ServerResponse : public ResponseWriter {
 public:
  ServerResponse(Conn<Stream>* c, const Request& r)
      : c_(c), head_(r.method == "HEAD"), is11_(r.proto_major > 1 || r.proto_minor >= 1),
        req_keep_alive_(c->parser_->keep_alive()) {}
  // The writer of a deferred answer: it takes the header set so far and keeps the whole
  // answer in memory until it is finished.
  ServerResponse(Conn<Stream>* c, const ServerResponse& from, Header header)
      : c_(c), header_(std::move(header)), head_(from.head_), is11_(from.is11_),
        req_keep_alive_(from.req_keep_alive_), buffered_(true) {}
  ~ServerResponse() override {
    for (auto& f : files_) ::close(f.fd);
  }

  Header& header() override { return status_ || handed_off_ ? scratch_ : header_; }

  void WriteHeader(int code) override {
    if (status_ || handed_off_) return;
    if (code < 100 || code > 999) code = 500;
    status_ = code;
    declared_ = DeclaredContentLength(header_);
  }

  Result<size_t> Write(std::string_view data) override {
    if (handed_off_) return fail(kWriteError, "http: the answer was deferred");
    if (!status_) WriteHeader(200);
    if (c_->broken) return fail(kWriteError, "write: broken pipe");
    if (!BodyAllowedForStatus(status_))
      return fail(kWriteError, "http: request method or response status code does not allow body");
    if (declared_ >= 0 && written_ + int64_t(data.size()) > declared_)
      return fail(kWriteError, "http: wrote more than the declared Content-Length");
    written_ += int64_t(data.size());
    if (head_) {
      if (!headers_sent_ && buf_.size() < 512) buf_.append(data.substr(0, 512 - buf_.size()));
      return data.size();
    }
    if (!buffered_ && headers_sent_ && buf_.size() + data.size() >= kBufferBeforeChunking) {
      // Large writes leave straight from the caller's bytes, behind what is buffered.
      if (!Send(false, data)) return fail(kWriteError, "write: broken pipe");
      return data.size();
    }
    buf_.append(data);
    if (!buffered_ && buf_.size() >= kBufferBeforeChunking) {
      if (!Send(false)) return fail(kWriteError, "write: broken pipe");
    }
    return data.size();
  }

  Result<int64_t> WriteFile(int fd, int64_t offset, int64_t n) override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (!status_ && !handed_off_) WriteHeader(200);
      // The kernel copies when the answer's length is declared (no chunk framing to add) and
      // it goes to the connection now (not buffered for a deferred answer or collected).
      if (n > 0 && !handed_off_ && !buffered_ && !collect_ && !head_ && declared_ >= 0 &&
          BodyAllowedForStatus(status_)) {
        if (c_->broken) return fail(kWriteError, "write: broken pipe");
        if (written_ + n > declared_) return fail(kWriteError, "http: wrote more than the declared Content-Length");
        if ((!headers_sent_ || !buf_.empty()) && !Send(false)) return fail(kWriteError, "write: broken pipe");
        int64_t sent = 0;
        auto st = c_->SendFile(fd, offset, n, &sent);
        written_ += sent;
        if (!st) return std::unexpected(st.error());
        return sent;
      }
    } else {
      // Over TLS the range is kept and sent from the connection's loop after the handler
      // returns (Conn::SendFiles), so a client that stops reading holds no thread. Kept on the
      // same terms as the plain connection's sendfile, for regular files of that length.
      if (!status_ && !handed_off_) WriteHeader(200);
      if (n > 0 && !handed_off_ && !buffered_ && !collect_ && !head_ && declared_ >= 0 &&
          BodyAllowedForStatus(status_) && files_.size() < kMaxFileRanges) {
        if (c_->broken) return fail(kWriteError, "write: broken pipe");
        if (written_ + n > declared_) return fail(kWriteError, "http: wrote more than the declared Content-Length");
        struct stat sb;
        int own = -1;
        if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size >= offset + n)
          own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own >= 0) {
          // What was written before goes first: on the wire, or behind the previous range.
          if (!files_.empty()) {
            files_.back().after.append(buf_);
            buf_.clear();
          } else if ((!headers_sent_ || !buf_.empty()) && !Send(false)) {
            ::close(own);
            return fail(kWriteError, "write: broken pipe");
          }
          files_.push_back(FileRange{own, offset, n, {}});
          written_ += n;
          return n;
        }
      }
    }
    return ResponseWriter::WriteFile(fd, offset, n);
  }

  // File ranges waiting to be sent after the handler (TLS); the connection takes them.
  FileRanges TakeFiles() {
    FileRanges out;
    out.swap(files_);
    return out;
  }
  bool HasFiles() const { return !files_.empty(); }

  void Flush() override {
    if (handed_off_) return;
    if (!status_) WriteHeader(200);
    if (!buffered_) Send(false);
  }

  int status() const override { return status_; }

  std::shared_ptr<DeferredAnswer> Defer() override;
  bool Deferred() const override { return handed_off_; }
  // The answer's state after Defer(), for the serving thread.
  const std::shared_ptr<DeferState<Stream>>& deferral() const { return deferral_; }
  // Makes the sends append to `out` instead of writing to the connection.
  void CollectInto(std::string* out) { collect_ = out; }

  bool HeadersSent() const { return headers_sent_; }
  bool WillClose() const { return will_close_; }

  // Completes the answer after the handler returned.
  bool Finish() {
    if (!status_) WriteHeader(200);
    if (!Send(true)) return false;
    if (declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowedForStatus(status_)) {
      will_close_ = true;  // the client waits for bytes that will never come
    }
    return true;
  }

  // Drops what the handler wrote so far; used when it failed before anything was sent.
  void Reset() {
    header_.clear();
    scratch_.clear();
    status_ = 0;
    buf_.clear();
    written_ = 0;
    declared_ = -1;
  }

 private:
  // Sends the header (the first time), the buffered body bytes and then `extra`. Behind a
  // kept file range the bytes wait in its `after` (bounded: beyond that the ranges are sent
  // here first, with the thread waiting for the client as any write does).
  bool Send(bool final, std::string_view extra = {}) {
    if (!files_.empty()) {
      if (files_.back().after.size() + buf_.size() + extra.size() > kFileTailLimit && !c_->SendFilesNow(files_))
        return false;
      if (!files_.empty()) {
        files_.back().after.append(buf_).append(extra);
        buf_.clear();
        return true;
      }
    }
    std::vector<asio::const_buffer> bufs;
    std::string chunk_head;
    if (!headers_sent_) {
      BuildHeader(final);
      bufs.push_back(asio::buffer(head_text_));
      headers_sent_ = true;
      if (head_) buf_.clear();
    }
    bool body_ok = !head_ && BodyAllowedForStatus(status_);
    if (body_ok && (!buf_.empty() || !extra.empty())) {
      if (chunked_) {
        char hex[32];
        int n = snprintf(hex, sizeof hex, "%zx\r\n", buf_.size() + extra.size());
        chunk_head.assign(hex, size_t(n));
        bufs.push_back(asio::buffer(chunk_head));
      }
      if (!buf_.empty()) bufs.push_back(asio::buffer(buf_));
      if (!extra.empty()) bufs.push_back(asio::buffer(extra.data(), extra.size()));
      if (chunked_) bufs.push_back(asio::buffer("\r\n", 2));
    }
    if (final && chunked_) bufs.push_back(asio::buffer("0\r\n\r\n", 5));
    bool ok = true;
    if (collect_) {
      for (const auto& b : bufs) collect_->append(static_cast<const char*>(b.data()), b.size());
    } else if (!bufs.empty()) {
      ok = c_->WriteAll(bufs);
    }
    buf_.clear();
    return ok;
  }

  void BuildHeader(bool final) {
    Header& h = header_;
    bool body_allowed = BodyAllowedForStatus(status_);
    will_close_ = c_->WillClose() || !req_keep_alive_ ||
                  HeaderHasToken(h.Get("Connection"), "close");
    // A deferred answer sent from the I/O threads does not drain an unread body.
    if (collect_ && c_->BodyPending()) will_close_ = true;
    if (final) {
      if (declared_ < 0 && body_allowed && !h.Has("Transfer-Encoding") && (!head_ || written_ > 0)) {
        h.Set("Content-Length", std::to_string(written_));
        declared_ = written_;
      }
    } else if (declared_ < 0 && body_allowed && !head_) {
      if (is11_) {
        chunked_ = true;
        h.Del("Transfer-Encoding");
        h.Set("Transfer-Encoding", "chunked");
      } else {
        will_close_ = true;  // HTTP/1.0 without a length: the close ends the body
      }
    }
    if (!body_allowed) h.Del("Content-Length");
    if (body_allowed && !h.Has("Content-Type") && !h.Has("Content-Encoding") && !buf_.empty() &&
        !h.Has("Transfer-Encoding"))
      h.Set("Content-Type", DetectContentType(buf_));
    if (chunked_ && !h.Has("Content-Type") && !buf_.empty())
      h.Set("Content-Type", DetectContentType(buf_));
    if (!h.Has("Date")) h.Set("Date", CachedHTTPDate());
    h.Del("Connection");
    if (will_close_) {
      if (is11_) h.Set("Connection", "close");
    } else if (!is11_) {
      h.Set("Connection", "keep-alive");
    }
    auto fields = h.Fields();
    std::stable_sort(fields.begin(), fields.end(),
                     [](const Header::Field& a, const Header::Field& b) { return a.first < b.first; });
    std::string& s = head_text_;
    s.reserve(256);
    s += is11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    s += std::to_string(status_);
    s += ' ';
    std::string_view text = StatusText(status_);
    if (text.empty()) s += "status code " + std::to_string(status_);
    else s += text;
    s += "\r\n";
    for (const auto& [k, v] : fields) {
      s += k;
      s += ": ";
      s += Sanitize(v);
      s += "\r\n";
    }
    s += "\r\n";
  }

  static constexpr size_t kMaxFileRanges = 64;          // per answer (a multipart range answer)
  static constexpr size_t kFileTailLimit = 64 << 10;     // bytes held behind the kept ranges
  FileRanges files_;

  Conn<Stream>* c_;
  Header header_;
  Header scratch_;  // what handlers change after the status went out (ignored)
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::string head_text_;
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool will_close_ = false;
  const bool head_;
  const bool is11_;
  const bool req_keep_alive_;
  const bool buffered_ = false;  // a deferred answer: nothing leaves before Finish
  bool handed_off_ = false;      // Defer() moved the answer to another writer
  std::string* collect_ = nullptr;
  std::shared_ptr<DeferState<Stream>> deferral_;
};

}  // namespace platform::httpserver
