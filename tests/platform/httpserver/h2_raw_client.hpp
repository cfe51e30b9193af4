// A bare HTTP/2 client for tests: TLS with ALPN "h2" on a blocking socket, frames written and
// read as raw bytes (so tests can send what no well-behaved client would), header blocks
// compressed with nghttp2's HPACK encoder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace h2test {

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

inline constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPushPromise = 5, kPing = 6,
                         kGoAway = 7, kWindowUpdate = 8, kContinuation = 9;
inline constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;
inline constexpr uint32_t kEnhanceYourCalm = 0xb;

inline std::string Frame9(uint32_t len, uint8_t type, uint8_t flags, uint32_t stream) {
  std::string h(9, '\0');
  h[0] = char(len >> 16), h[1] = char(len >> 8), h[2] = char(len);
  h[3] = char(type), h[4] = char(flags);
  h[5] = char((stream >> 24) & 0x7f), h[6] = char(stream >> 16), h[7] = char(stream >> 8), h[8] = char(stream);
  return h;
}
inline std::string Be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline uint32_t ReadBe32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}

class RawH2 {
 public:
  ~RawH2() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    if (deflater_) nghttp2_hd_deflate_del(deflater_);
    if (inflater_) nghttp2_hd_inflate_del(inflater_);
  }

  // Connects and handshakes; true when ALPN chose h2.
  bool Connect(uint16_t port) {
    ::signal(SIGPIPE, SIG_IGN);  // a write to a connection the server closed fails instead
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    static const unsigned char alpn[] = "\x02h2";
    SSL_CTX_set_alpn_protos(ctx_, alpn, 3);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return false;
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    nghttp2_hd_deflate_new(&deflater_, 4096);
    return n == 2 && p[0] == 'h' && p[1] == '2';
  }

  // The client preface and an empty SETTINGS frame (optionally with entries).
  // Waits for the server's SETTINGS and acknowledges them, so its windows and limits apply.
  bool Hello(const std::string& settings = "") {
    if (!Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame9(uint32_t(settings.size()), kSettings, 0, 0) + settings))
      return false;
    for (;;) {
      auto f = Read();
      if (!f) return false;
      if (f->type == kSettings && !(f->flags & kAck)) return true;
    }
  }

  bool Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      int n = SSL_write(ssl_, bytes.data() + off, int(std::min<size_t>(bytes.size() - off, 1 << 20)));
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  bool SendFrame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    return Send(Frame9(uint32_t(payload.size()), type, flags, stream) + payload);
  }

  // An HPACK-compressed header block.
  std::string Block(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : fields)
      nva.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    ssize_t n = nghttp2_hd_deflate_hd(deflater_, (uint8_t*)out.data(), out.size(), nva.data(), nva.size());
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
  }
  // The fields of a header block the server sent (every block must be decoded, in the order
  // received, for the decoder's table to stay right). A PUSH_PROMISE's block follows the
  // promised stream id.
  std::vector<std::pair<std::string, std::string>> Decode(std::string_view block) {
    if (!inflater_) nghttp2_hd_inflate_new(&inflater_);
    std::vector<std::pair<std::string, std::string>> out;
    auto* in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) break;
      in += n;
      left -= size_t(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        out.emplace_back(std::string((char*)nv.name, nv.namelen), std::string((char*)nv.value, nv.valuelen));
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (n == 0 && left == 0) break;
    }
    return out;
  }

  // A request's HEADERS frame.
  bool Request(uint32_t stream, const std::string& method, const std::string& path, bool end_stream,
               std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> f = {
        {":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
    for (auto& e : extra) f.push_back(std::move(e));
    // Split into HEADERS and CONTINUATION frames of the default maximum size.
    std::string block = Block(f);
    std::string out;
    size_t off = 0;
    do {
      size_t n = std::min<size_t>(block.size() - off, 16384);
      bool last = off + n == block.size();
      uint8_t type = off == 0 ? kHeaders : kContinuation;
      uint8_t flags = (last ? kEndHeaders : 0) | (off == 0 && end_stream ? kEndStream : 0);
      out += Frame9(uint32_t(n), type, flags, stream) + block.substr(off, n);
      off += n;
    } while (off < block.size());
    return Send(out);
  }

  // The next frame; nothing when the connection ended or none came within the wait.
  std::optional<Frame> Read(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (buf_.size() < 9 || buf_.size() < 9 + Len()) {
      if (closed_) return std::nullopt;
      if (SSL_pending(ssl_) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      }
      char tmp[16384];
      int n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n <= 0) {
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ) continue;
        closed_ = true;
        return std::nullopt;
      }
      buf_.append(tmp, size_t(n));
    }
    Frame f;
    size_t len = Len();
    f.type = uint8_t(buf_[3]);
    f.flags = uint8_t(buf_[4]);
    f.stream = ReadBe32(buf_, 5) & 0x7fffffff;
    f.payload = buf_.substr(9, len);
    buf_.erase(0, 9 + len);
    // SETTINGS are acknowledged, as a client must, so the server goes on.
    if (f.type == kSettings && !(f.flags & kAck)) SendFrame(kSettings, kAck, 0, "");
    return f;
  }

  // Reads until a frame of the type (on the stream, when given) arrives; nothing when the
  // connection ended or the wait passed first.
  std::optional<Frame> Until(uint8_t type, std::optional<uint32_t> stream = std::nullopt,
                             std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = Read(left);
      if (!f) return std::nullopt;
      seen_.push_back(f->type);
      if (f->type == type && (!stream || f->stream == *stream)) return f;
    }
  }
  bool Closed() const { return closed_; }
  const std::vector<uint8_t>& Seen() const { return seen_; }

 private:
  size_t Len() const {
    return size_t(uint8_t(buf_[0])) << 16 | size_t(uint8_t(buf_[1])) << 8 | size_t(uint8_t(buf_[2]));
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string buf_;
  bool closed_ = false;
  std::vector<uint8_t> seen_;
};

}  // namespace h2test
