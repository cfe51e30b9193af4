// File bodies on real connections: the kernel-copied path of plain HTTP/1.1 and the read and
// write path of TLS and HTTP/2 give the same bytes for whole files, ranges and several ranges
// on one kept-alive connection; a client that stops reading is dropped after the write limit,
// and a client that goes mid-answer leaves no descriptor open.
#include <utility>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <thread>

#include "platform/fileserver/fileserver.hpp"
#include "platform/httpserver/server.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/proc.hpp"

namespace {

namespace hs = platform::httpserver;
namespace pfs = platform::fileserver;
using testsupport::ShellQuote;
using namespace std::chrono_literals;

// A file on disk as the content server reads it, with its descriptor.
class DiskFile : public pfs::File {
 public:
  explicit DiskFile(int fd) : fd_(fd) {}
  ~DiskFile() override { (void)Close(); }
  platform::Result<size_t> Read(char* dst, size_t n) override {
    ssize_t r = ::read(fd_, dst, n);
    if (r < 0) return platform::fail(pfs::kFileError, "read failed");
    return size_t(r);
  }
  platform::Result<int64_t> Seek(int64_t offset, pfs::Whence whence) override {
    off_t r = ::lseek(fd_, offset, int(whence));
    if (r < 0) return platform::fail(pfs::kFileError, "seek failed");
    return int64_t(r);
  }
  platform::Result<std::vector<pfs::FileInfo>> Readdir(int) override {
    return platform::fail(pfs::kFileError, "not a directory");
  }
  platform::Result<pfs::FileInfo> Stat() override { return platform::fail(pfs::kFileError, "no stat"); }
  platform::Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return platform::ok();
  }
  int NativeHandle() const override { return fd_; }

 private:
  int fd_;
};

// Descriptors of this process open on `path`.
int OpenOn(const std::string& path) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t k = ::readlink(link.c_str(), target, sizeof target - 1);
    if (k > 0 && std::string(target, size_t(k)) == path) ++n;
  }
  ::closedir(d);
  return n;
}

class FileAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kova-file-answer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "data.bin").string();
    // Larger than the socket buffers and of an odd size, so every path loops and ends short.
    content_.resize((24 << 20) + 4093);
    std::mt19937 rng(5);
    for (auto& c : content_) c = char(rng());
    {
      int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, content_.data(), content_.size()), ssize_t(content_.size()));
      ::close(fd);
    }
    auto r = testsupport::Run("cd " + ShellQuote(dir_.string()) +
                              " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 "
                              "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }
  void TearDown() override {
    if (server_) server_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // Starts a server answering GET /data with the file and GET /small with two bytes.
  void StartServer(hs::ServerOptions o = {}) {
    server_ = std::make_unique<hs::Server>(
        [this](hs::ResponseWriter& w, hs::Request& r) {
          if (r.url.Path == "/small") {
            (void)w.Write("ok");
            return;
          }
          int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) {
            hs::Error(w, "open failed", 500);
            return;
          }
          DiskFile f(fd);
          w.header().Set("Content-Type", "application/octet-stream");
          pfs::ServeContent(w, r, "data.bin", platform::Time(), int64_t(content_.size()), f);
          f.Close();
          served_.fetch_add(1);
        },
        o);
    auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    tls->use_certificate_chain_file((dir_ / "c.pem").string());
    tls->use_private_key_file((dir_ / "k.pem").string(), boost::asio::ssl::context::pem);
    ASSERT_TRUE(hs::EnableHTTP2(*tls).has_value());
    auto plain = server_->Listen("127.0.0.1:0");
    auto secure = server_->ListenTLS("127.0.0.1:0", tls);
    ASSERT_TRUE(plain.has_value() && secure.has_value());
    ASSERT_TRUE(server_->Start().has_value());
    plain_port_ = *plain;
    tls_port_ = *secure;
  }

  std::string Read(const std::string& name) {
    std::string out;
    if (FILE* f = std::fopen((dir_ / name).c_str(), "rb")) {
      char buf[1 << 16];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::string path_, content_;
  std::unique_ptr<hs::Server> server_;
  uint16_t plain_port_ = 0, tls_port_ = 0;
  std::atomic<int> served_{0};
};

TEST_F(FileAnswers, EveryConnectionKindGivesTheSameBytes) {
  StartServer();
  const int64_t size = int64_t(content_.size());
  struct Kind {
    const char* name;
    std::string base, curl;
  } kinds[] = {
      {"plain", "http://127.0.0.1:" + std::to_string(plain_port_), "--http1.1"},
      {"tls", "https://127.0.0.1:" + std::to_string(tls_port_), "--http1.1 --cacert c.pem"},
      {"h2", "https://127.0.0.1:" + std::to_string(tls_port_), "--http2 --cacert c.pem"},
  };
  struct Range {
    std::string header;  // "" for the whole file
    std::string want;
  } ranges[] = {
      {"", content_},
      {"bytes=1-" + std::to_string(size - 2), content_.substr(1, content_.size() - 2)},
      {"bytes=" + std::to_string(size - 70000) + "-", content_.substr(content_.size() - 70000)},
      {"bytes=-5", content_.substr(content_.size() - 5)},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // All ranges, then a small answer, over one connection: the kernel-copied answers leave
    // the connection fit for the next request.
    std::string cmd = "cd " + ShellQuote(dir_.string()) + " && curl -sS " + k.curl;
    for (size_t i = 0; i < std::size(ranges); ++i) {
      if (i > 0) cmd += " --next " + k.curl;
      if (!ranges[i].header.empty()) cmd += " -H 'Range: " + ranges[i].header + "'";
      cmd += " -o out" + std::to_string(i) + " " + k.base + "/data";
    }
    cmd += " --next " + k.curl + " -w '%{num_connects}' -o small " + k.base + "/small";
    auto r = testsupport::Run(cmd);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "0") << "the small answer needed a new connection";
    for (size_t i = 0; i < std::size(ranges); ++i) {
      SCOPED_TRACE(ranges[i].header);
      std::string got = Read("out" + std::to_string(i));
      EXPECT_EQ(got.size(), ranges[i].want.size());
      EXPECT_TRUE(got == ranges[i].want);
    }
    EXPECT_EQ(Read("small"), "ok");
    // Several ranges: the part heads written before the file bytes stay in order with them.
    auto multi = testsupport::Run("cd " + ShellQuote(dir_.string()) + " && curl -sS " + k.curl +
                                  " -H 'Range: bytes=0-2,1048576-1048580' " + k.base + "/data");
    ASSERT_EQ(multi.exit_code, 0);
    size_t a = multi.out.find("Content-Range: bytes 0-2/" + std::to_string(size) + "\r\n");
    size_t b = multi.out.find("Content-Range: bytes 1048576-1048580/" + std::to_string(size) + "\r\n");
    ASSERT_NE(a, std::string::npos) << multi.out;
    ASSERT_NE(b, std::string::npos) << multi.out;
    EXPECT_EQ(multi.out.substr(multi.out.find("\r\n\r\n", a) + 4, 3), content_.substr(0, 3));
    EXPECT_EQ(multi.out.substr(multi.out.find("\r\n\r\n", b) + 4, 5), content_.substr(1048576, 5));
  }
  // HEAD: the length and no body.
  auto head = testsupport::Run("curl -sS -I http://127.0.0.1:" + std::to_string(plain_port_) + "/data");
  EXPECT_NE(head.out.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << head.out;
}

// A client that sends its request and never reads: once the socket buffers are full the
// answer stalls, and after the write limit the server drops the connection and the handler
// ends with its file closed. The server serves on.
TEST_F(FileAnswers, AClientThatStopsReadingIsDropped) {
  hs::ServerOptions o;
  o.write_idle_timeout = 1s;
  StartServer(o);
  for (uint16_t port : {plain_port_}) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    int small = 4096;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const char req[] = "GET /data HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(s, req, sizeof req - 1, 0), ssize_t(sizeof req - 1));
    ASSERT_TRUE(testsupport::Eventually([&] { return OpenOn(path_) == 1; })) << "the answer never started";
    // Nothing is read: the handler ends by the write limit alone.
    EXPECT_TRUE(testsupport::Eventually([&] { return served_.load() == 1; })) << "the stalled answer was never dropped";
    EXPECT_EQ(OpenOn(path_), 0);
    EXPECT_TRUE(testsupport::Eventually([&] { return server_->OpenConnections() == 0; }));
    // The client gets less than the whole answer, then the end of the connection.
    size_t got = 0;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    EXPECT_LT(got, content_.size());
    ::close(s);
  }
  auto ok = testsupport::Run("curl -sS http://127.0.0.1:" + std::to_string(plain_port_) + "/small");
  EXPECT_EQ(ok.out, "ok");
}

// Clients that go mid-answer, by a reset or by an orderly close, on every connection kind:
// the process lives (no broken-pipe signal), each handler ends, the file is closed, and the
// connection is closed.
TEST_F(FileAnswers, AClientThatGoesLeavesNoDescriptor) {
  StartServer();
  int expected = 0;
  for (bool reset : {true, false}) {
    for (const std::string& curl :
         {"--http1.1 http://127.0.0.1:" + std::to_string(plain_port_), "--http1.1 https://127.0.0.1:" + std::to_string(tls_port_),
          "--http2 https://127.0.0.1:" + std::to_string(tls_port_)}) {
      SCOPED_TRACE(curl + (reset ? " reset" : " close"));
      if (reset) {
        // A raw client that reads a little and resets (SO_LINGER 0) is only possible over plain
        // HTTP; the TLS kinds are cut by killing curl, which closes.
        if (curl.find("https") != std::string::npos) continue;
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(plain_port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const char req[] = "GET /data HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(s, req, sizeof req - 1, 0), ssize_t(sizeof req - 1));
        char buf[65536];
        ASSERT_GT(::recv(s, buf, sizeof buf, 0), 0);
        linger l{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(s);
      } else {
        // curl at a crawl, killed once its answer has started.
        testproc::Child c;
        std::vector<std::string> args = {"-s", "-o", "/dev/null", "--limit-rate", "256k", "-k"};
        std::istringstream words(curl);
        for (std::string w; words >> w;) args.push_back(w);
        args.back() += "/data";
        testproc::Start(c, "/usr/bin/curl", args, dir_.string(), {}, "gone");
        ASSERT_TRUE(testsupport::Eventually([&] { return OpenOn(path_) >= 1; })) << "the answer never started";
        c.Signal(SIGKILL);
        c.Wait();
      }
      ++expected;
      EXPECT_TRUE(testsupport::Eventually([&] { return served_.load() == expected; })) << "the handler never ended";
      EXPECT_TRUE(testsupport::Eventually([&] { return OpenOn(path_) == 0; }));
      // The connection is gone too.
      EXPECT_TRUE(testsupport::Eventually([&] { return server_->OpenConnections() == 0; })) << server_->OpenConnections();
    }
  }
  auto ok = testsupport::Run("curl -sS http://127.0.0.1:" + std::to_string(plain_port_) + "/small");
  EXPECT_EQ(ok.out, "ok");
}

}  // namespace
