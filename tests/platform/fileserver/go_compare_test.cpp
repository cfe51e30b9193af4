// The static file server against Go's own http.FileServer (a reference peer in
// tests/peers/fileserver): the same tree with the same modification times, the same requests
// through curl, and the answers compared: status, the headers that the behaviour fixes, and
// the bytes of the body (multipart boundaries aside, which are random on both sides).
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "peers/go_peer.hpp"
#include "platform/embedfs/embedfs.hpp"
#include "platform/fileserver/fileserver.hpp"
#include "platform/httpserver/server.hpp"
#include "support/proc.hpp"

namespace testtree {
// The table has to match the directory that SetUp prepares for the Go peer in names, bytes and
// times, because listings, bodies and Last-Modified are compared between the two.
const platform::embedfs::Table& Tree();
}

namespace {

namespace hs = platform::httpserver;
namespace stdfs = std::filesystem;

// Header names are kept as received, so lookups are case-sensitive, and a repeated header keeps
// its last value.
struct Answer {
  std::string status;
  std::map<std::string, std::string> headers;
  std::string body;
};

// The arguments are pasted into the command line as they are, so the caller must quote whatever
// the shell would interpret.
Answer Fetch(const std::string& args) {
  auto r = testsupport::Run("curl -s -i " + args);
  Answer a;
  // The first blank line ends the headers. Without one, as when curl prints nothing, the whole
  // output is taken as the head and the body stays empty.
  size_t end = r.out.find("\r\n\r\n");
  std::string head = r.out.substr(0, end);
  a.body = end == std::string::npos ? "" : r.out.substr(end + 4);
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  a.status = line.substr(0, line.find('\r'));
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The value starts after the colon and one space: in "Content-Length: 5" the colon is at 14
    // and the value at 16.
    a.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  // Multipart boundaries are random on both sides.
  if (auto it = a.headers.find("Content-Type"); it != a.headers.end()) {
    auto b = it->second.find("boundary=");
    if (b != std::string::npos) {
      std::string boundary = it->second.substr(b + 9);
      it->second = it->second.substr(0, b + 9) + "B";
      // Content-Length is left alone and still counts the real boundary, so multipart answers
      // compare equal only if both servers use boundaries of the same length.
      a.body = std::regex_replace(a.body, std::regex(boundary), "B");
    }
  }
  return a;
}

class GoFileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bin = peers::BuildGoPeer("fileserver");
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = stdfs::temp_directory_path() / ("kova-gofs-" + std::to_string(getpid()));
    stdfs::remove_all(dir_);
    stdfs::copy(stdfs::path(KOVA_SOURCE_DIR) / "tests/platform/fileserver/tree", dir_, stdfs::copy_options::recursive);
    // The times of the embedded test table.
    std::string d = testsupport::ShellQuote(dir_.string());
    // The copy gives everything new times, so they are set afterwards, directories last. The
    // conditional requests depend on them: 1600000100 is 12:28:20 GMT on 13 Sep 2020, and
    // 1600000000 is 12:26:40.
    auto t = testsupport::Run("cd " + d + " && touch -d @1600000100 static/app.css && touch -d @1600000200 "
                              "static/font.woff2 && touch -d @1600000300 docs/notes && touch -d @1600000400 "
                              "'docs/a<b>.txt' && touch -d @1600000000 static docs .");
    ASSERT_EQ(t.exit_code, 0) << t.out;
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    // The port file lies beside the directory, not in it, so it neither shows up in the root
    // listing nor changes the root's time.
    std::string portfile = (dir_.string() + ".port");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      int out = open(portfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      // If the child kept its copy of the write end, its input would never reach the end when the
      // parent closes stdin_, and TearDown would wait forever.
      close(in[1]);
      execl(bin.c_str(), bin.c_str(), dir_.c_str(), (char*)nullptr);
      // Reached only when execl fails; _exit leaves without running the exit handlers inherited
      // from the test process.
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
    // Polls for the port line, up to 500 times with 10 ms between tries, so about 5 seconds. A
    // file that is absent or still empty counts as not ready.
    for (int i = 0; i < 500 && go_port_.empty(); ++i) {
      std::ifstream f(portfile);
      std::string p;
      if (std::getline(f, p) && !p.empty()) go_port_ = p;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Removed before the check, so a peer that never reported a port leaves no file behind.
    stdfs::remove(portfile);
    ASSERT_FALSE(go_port_.empty());
    server_ = std::make_unique<hs::Server>(platform::fileserver::FileServer(testtree::Tree()));
    auto p = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE(server_->Start().has_value());
    ours_ = "http://127.0.0.1:" + std::to_string(*p);
    theirs_ = "http://127.0.0.1:" + go_port_;
  }
  // This also runs after a SetUp that failed halfway, so each step checks that its resource was
  // really acquired.
  void TearDown() override {
    if (server_) server_->Stop();
    if (stdin_ >= 0) close(stdin_);  // the peer ends when its input closes
    // The input must be closed before this wait. The test on pid_ also matters after a failed
    // fork, since waitpid with -1 would wait for any child.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    stdfs::remove_all(dir_);
  }
  stdfs::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string go_port_;
  std::unique_ptr<hs::Server> server_;
  std::string ours_, theirs_;
};

TEST_F(GoFileServer, AnswersAsGoDoes) {
  struct Case {
    const char* args;  // curl arguments before the address
    const char* path;
  };
  // The order is tied to the status list at the end of the test: a new case needs its code at the
  // same position there.
  const Case cases[] = {
      {"", "/"},
      {"", "/docs/"},
      {"", "/docs"},
      {"", "/docs?x=1"},
      {"", "/docs/notes"},
      {"", "/docs/notes/"},
      {"", "/docs/a%3Cb%3E.txt"},
      {"", "/static/app.css"},
      {"", "/missing"},
      {"", "/index.html"},
      {"-I", "/static/app.css"},
      {"-H 'Range: bytes=10-19'", "/static/app.css"},
      {"-H 'Range: bytes=-7'", "/docs/notes"},
      {"-H 'Range: bytes=0-0,5-9,-3'", "/static/app.css"},
      {"-H 'Range: bytes=0-'", "/docs/notes"},
      {"-H 'Range: bytes=999999-'", "/static/app.css"},
      {"-H 'Range: bytes=5-2'", "/static/app.css"},
      {"-H 'Range: bytes=0-1,0-99999'", "/docs/notes"},
      {"-H 'If-Modified-Since: Sun, 13 Sep 2020 12:28:20 GMT'", "/static/app.css"},
      {"-H 'If-Modified-Since: Sun, 13 Sep 2020 12:28:19 GMT'", "/static/app.css"},
      {"-H 'If-Unmodified-Since: Sun, 13 Sep 2020 12:28:19 GMT'", "/static/app.css"},
      {"-H 'If-None-Match: *'", "/static/app.css"},
      {"-H 'If-Match: \"abc\"'", "/static/app.css"},
      {"-H 'Range: bytes=0-3' -H 'If-Range: Sun, 13 Sep 2020 12:28:20 GMT'", "/static/app.css"},
      {"-H 'Range: bytes=0-3' -H 'If-Range: Sun, 13 Sep 2020 12:00:00 GMT'", "/static/app.css"},
      {"-H 'If-Modified-Since: Sun, 13 Sep 2020 12:26:40 GMT'", "/docs/"},
      {"-X POST", "/docs/notes"},
  };
  const char* compared[] = {"Content-Type", "Content-Length", "Content-Range", "Last-Modified",
                            "Location", "Accept-Ranges", "X-Content-Type-Options"};
  std::string statuses;
  for (const auto& c : cases) {
    Answer a = Fetch(std::string(c.args) + " '" + ours_ + c.path + "'");
    Answer b = Fetch(std::string(c.args) + " '" + theirs_ + c.path + "'");
    std::string what = std::string(c.args) + " " + c.path;
    // Two empty answers would otherwise compare equal. The nine characters checked here also
    // guarantee that substr(9, 3) below stays in range.
    ASSERT_EQ(b.status.rfind("HTTP/1.1 ", 0), 0u) << what << ": no answer from the Go peer";
    EXPECT_EQ(a.status, b.status) << what;
    statuses += b.status.substr(9, 3) + " ";
    // A style sheet's type is skipped unless the answer is multipart, whose type does not come
    // from the extension.
    for (const char* h : compared) {
      // Content types by extension depend on the host's mime table on Go's side; the
      // extension-less and sniffed ones do not.
      if (std::string(h) == "Content-Type" && std::string(c.path).find(".css") != std::string::npos &&
          a.headers[h].rfind("multipart", 0) != 0)
        continue;
      // Indexing the map creates an empty entry for an absent header, so a header that both sides
      // omit compares equal.
      EXPECT_EQ(a.headers[h], b.headers[h]) << what << " header " << h;
    }
    EXPECT_EQ(a.body, b.body) << what;
  }
  // The table reaches every kind of answer.
  EXPECT_EQ(statuses,
            "200 200 301 301 200 301 200 200 404 301 200 206 206 206 206 416 416 200 304 200 412 304 412 206 200 "
            "304 200 ");
}

}  // namespace
