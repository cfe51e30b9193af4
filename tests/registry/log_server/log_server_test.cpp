// The log server's routes on a test server built from the platform HTTP server and router,
// over a real disk store, driven with curl: replies byte for byte, the live stream's event
// format and its end when the client goes, archives listed by tar, and names that must not
// lead anywhere.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/httpserver/server.hpp"
#include "platform/httpserver/url.hpp"
#include "platform/json/json.hpp"
#include "platform/multipart/multipart.hpp"
#include "platform/router/router.hpp"
#include "registry/backend/disklogserver/backend.hpp"
#include "registry/log_server/log_server.hpp"
#include "support/child_process.hpp"
#include "support/proc.hpp"

namespace {

namespace fs = std::filesystem;
namespace hs = platform::httpserver;
using registry::backend::disklogserver::Backend;
using registry::log_server::LogServer;
using testsupport::Run;
using testsupport::ShellQuote;

// Each test builds its own Fixture, which puts a store, the log routes, a router and a server on a
// loopback port together, then sends requests with a separate curl process and checks the replies,
// the store's counters or the files on disk. Posted lines may still sit in memory, so tests read
// them through Lines or WaitLines, which flush first. Members are declared in the order they
// depend on each other: on destruction the server goes before the router, the routes and the
// store, and the temporary directory goes last. Tests that run a second thread join it before the
// first fatal assertion that follows.
struct Fixture {
  testproc::TempDir tmp;
  std::shared_ptr<Backend> store;
  std::unique_ptr<LogServer> ls;
  platform::router::Router router;
  std::unique_ptr<hs::Server> server;
  std::string url;
  explicit Fixture(centralLogging::LogWriterOptions o = {}) {
    store = std::make_shared<Backend>(tmp.path, "central-logs", "central-logs", o);
    ls = std::make_unique<LogServer>(store);
    ls->RegisterRoutes(router);
    server = std::make_unique<hs::Server>(router.AsHandler());
    // Port 0 lets the system pick a free port, so tests running at the same time don't collide;
    // the number that comes back goes into url.
    auto port = server->Listen("127.0.0.1:0");
    EXPECT_TRUE(port);
    EXPECT_TRUE(server->Start());
    url = "http://127.0.0.1:" + std::to_string(*port);
  }
  // The destructor body runs before any member is destroyed, so the server stops while the router,
  // routes and store that its handlers use still exist.
  ~Fixture() { server->Stop(); }
  // The two path parts are the two names given to Backend in the constructor; change them
  // together.
  std::string LogDir() const { return tmp / "central-logs/central-logs"; }
  // The message lines of a service's files, oldest file first.
  std::vector<std::string> Lines(const std::string& service) {
    // Lines still buffered in the store are in no file yet, so without this the result would lag
    // behind what was posted.
    store->Flush();
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing directory gives an empty range instead of an exception, so a
    // service without files yields no lines and WaitLines can keep polling. Symlinks are left out,
    // since one that points at a log file would make its lines count twice.
    for (auto& e : fs::directory_iterator(LogDir() + "/" + service, ec))
      if (!e.is_symlink()) names.push_back(e.path().string());
    // A directory iterator promises no order; the sort by name is what puts older files before
    // newer ones.
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (auto& n : names) {
      std::ifstream in(n);
      std::string l;
      // Dropped once per file and not once per service, so the count stays right after a rotation.
      std::getline(in, l);  // header
      while (std::getline(in, l)) out.push_back(l);
    }
    return out;
  }
  // Polls up to 200 times, 20 ms apart, so for about four seconds plus the reading time, and
  // returns as soon as there are n lines or more. On timeout it returns what is there, without a
  // failure of its own, so the caller has to check the size.
  std::vector<std::string> WaitLines(const std::string& service, size_t n) {
    for (int i = 0; i < 200; ++i) {
      auto l = Lines(service);
      if (l.size() >= n) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Lines(service);
  }
  // The arguments become part of a shell command line, so bodies and URLs with shell characters
  // must be quoted by the caller. With -sS curl hides its progress but still prints errors.
  testsupport::ProcResult Curl(const std::string& args) { return testsupport::Run("curl -sS " + args); }
};

TEST(LogServer, PostALineAndAnEvent) {
  Fixture f;
  // The body carries a field the log line has no place for, "extra"; it is accepted and leaves no
  // trace in the stored line.
  auto r = f.Curl("-i -X POST --data-binary " +
                  ShellQuote(R"({"machine_name":"m1","service":"svc","host":"h","content":"hello","extra":1})") + " " +
                  f.url + "/log");
  EXPECT_NE(r.out.find("HTTP/1.1 200 OK"), std::string::npos) << r.out;
  // The blank line in front pins the start of the body, and the closing newline is part of the
  // reply.
  EXPECT_NE(r.out.find("\r\n\r\n{\"status\":\"OK\",\"body\":null,\"message\":\"\"}\n"), std::string::npos) << r.out;
  auto lines = f.WaitLines("svc", 1);
  ASSERT_EQ(lines.size(), 1u);
  // The server puts the address the request came from in place of the sender's host.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(127\.0\.0\.1:\d+ \(m1\) hello )"))) << lines[0];

  r = f.Curl("-X POST --data-binary " + ShellQuote(R"({"b":1,"a":"x<y","c":{"z":2.5,"y":[true,null]}})") + " " +
             f.url + "/log/event");
  EXPECT_EQ(r.out, "{\"status\":\"OK\",\"body\":null,\"message\":\"\"}\n");
  lines = f.WaitLines("event", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"a":"x\u003cy","b":1,"c":{"y":[true,null],"z":2.5}})");
}

// Covers text that is no JSON, JSON that is no object, and an empty body, each on both POST
// routes.
TEST(LogServer, MalformedBodiesAreRefused) {
  Fixture f;
  for (const char* path : {"/log", "/log/event"}) {
    for (const char* body : {"not json", "[1,2]", ""}) {
      // curl prints the status code after the body, so the last three characters are the code.
      // Even a failed connection prints 000, which keeps the substr below in range.
      auto r = f.Curl("-w '%{http_code}' -X POST --data-binary " + ShellQuote(body) + " " + f.url + path);
      SCOPED_TRACE(std::string(path) + " " + body);
      EXPECT_EQ(r.out.substr(r.out.size() - 3), "400");
      // rfind from position 0 is a prefix test; the error text after the prefix is left open.
      EXPECT_EQ(r.out.rfind("{\"status\":\"FAIL\",\"body\":null,\"message\":\"", 0), 0u) << r.out;
    }
  }
  // Not even the service "event" may appear, so a refused body must leave nothing in the store.
  EXPECT_TRUE(f.store->GetLogServices().empty());
}

TEST(LogServer, ServiceListOptionsViewerAndEmptyArchive) {
  Fixture f;
  // With no services the body is an empty array, not null, so a client can loop over it without a
  // special case.
  EXPECT_EQ(f.Curl(f.url + "/log").out, "{\"status\":\"OK\",\"body\":[],\"message\":\"\"}\n");
  (void)f.Curl("-X POST --data-binary '{\"service\":\"b\",\"content\":\"x\"}' " + f.url + "/log");
  (void)f.Curl("-X POST --data-binary '{\"service\":\"a\",\"content\":\"x\"}' " + f.url + "/log");
  f.WaitLines("a", 1);
  f.WaitLines("b", 1);
  // Posted as b then a, listed as a then b: the list is sorted.
  EXPECT_EQ(f.Curl(f.url + "/log").out, "{\"status\":\"OK\",\"body\":[\"a\",\"b\"],\"message\":\"\"}\n");
  // An empty service parameter counts as none, so this gives the list and not a stream or a 404.
  EXPECT_EQ(f.Curl(f.url + "/log?service=").out, "{\"status\":\"OK\",\"body\":[\"a\",\"b\"],\"message\":\"\"}\n");

  for (const char* path : {"/log", "/log/event", "/log/archive"}) {
    auto r = f.Curl("-i -X OPTIONS " + f.url + path);
    EXPECT_NE(r.out.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(r.out.find("Access-Control-Allow-Methods: GET, POST\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Access-Control-Allow-Headers: Origin, X-Requested-With, Content-Type, Accept\r\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Access-Control-Request-Headers: origin, content-type\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("Content-Length: 0\r\n"), std::string::npos) << r.out;
  }
  // The viewer is a page that opens the stream from the browser, so the test looks for the
  // EventSource call and not for log text.
  auto view = f.Curl("-i " + f.url + "/log/streamer?service=a");
  EXPECT_NE(view.out.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_NE(view.out.find("new EventSource("), std::string::npos);

  // Without a service the archive route answers 200 with an empty body.
  auto empty = f.Curl("-i " + f.url + "/log/archive");
  EXPECT_NE(empty.out.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(empty.out.find("Content-Length: 0\r\n"), std::string::npos) << empty.out;
}

TEST(LogServer, StreamSendsEventsAndEndsWhenTheClientGoes) {
  Fixture f;
  (void)f.Curl("-X POST --data-binary '{\"service\":\"svc\",\"host\":\"h\",\"content\":\"one\"}' " + f.url + "/log");
  f.WaitLines("svc", 1);
  // The body is thrown away here to get the bare code, so a second request checks the text. An
  // unknown service gets a 404 and not a stream that stays silent.
  EXPECT_EQ(f.Curl("-o /dev/null -w '%{http_code}' " + f.url + "/log?service=nobody").out, "404");
  EXPECT_EQ(f.Curl(f.url + "/log?service=nobody").out, "Not Found\n");
  // The 700 ms give curl time to connect, so "two" arrives on an open stream. The explicit flush
  // is needed because the store's own flush comes every 5 seconds, which can be after curl's 3
  // seconds are over.
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    (void)f.Curl("-X POST --data-binary '{\"service\":\"svc\",\"content\":\"two\"}' " + f.url + "/log");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f.store->Flush();
  });
  // -N turns off curl's output buffering. The stream has no end of its own, so --max-time cuts it
  // and curl reports a timeout; that is why the exit code isn't checked.
  auto r = f.Curl("-i -N --max-time 3 " + f.url + "/log?service=svc");
  poster.join();
  EXPECT_NE(r.out.find("Content-Type: text/event-stream\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Cache-Control: no-cache\r\n"), std::string::npos);
  // One event is a comment line, the id, the event name, the data, a line holding a single space,
  // and the blank line that ends it. The first group is the id, the second the log line.
  std::regex ev(R"(: \nid: (\d+)\nevent: message\ndata: ([^\n]*)\n \n\n)");
  std::vector<std::string> data;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), ev), end; it != end; ++it) {
    data.push_back((*it)[2]);
    auto id = std::stoll((*it)[1]);
    // The id is a Unix time in seconds; the slack of 10 covers a slow machine.
    EXPECT_NEAR(id, time(nullptr), 10);
  }
  // Three events for two posts: unlike Lines, the stream also sends the header of the file.
  ASSERT_EQ(data.size(), 3u) << r.out;
  EXPECT_EQ(data[0].rfind("Log file created at: ", 0), 0u);
  EXPECT_TRUE(std::regex_match(data[1], std::regex(R"(127\.0\.0\.1:\d+ \(\) one )"))) << data[1];
  EXPECT_TRUE(std::regex_match(data[2], std::regex(R"(127\.0\.0\.1:\d+ \(\) two )"))) << data[2];
  // curl left after 3 seconds while no line came: the stream and its follower end.
  for (int i = 0; i < 100 && (f.ls->ActiveStreams() || f.store->ActiveFollowers()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop above waits up to five seconds (100 times 50 ms), as the server needs a moment to
  // notice that the client is gone. The stream and the store's follower are counted apart, so both
  // must fall to zero.
  EXPECT_EQ(f.ls->ActiveStreams(), 0);
  EXPECT_EQ(f.store->ActiveFollowers(), 0);
}

TEST(LogServer, ArchiveWhileWritingHoldsTheFilesWithTheirSizes) {
  centralLogging::LogWriterOptions o;
  // The unit is megabytes: 2100 lines of a little over 1000 bytes make about 2.1 MB, enough for
  // the three files asserted below.
  o.MaxFileSize = 1;
  Fixture f(o);
  std::string pad(1000, 'q');
  for (int i = 0; i < 2100; ++i) {
    auto m = std::make_shared<centralLogging::Message>();
    m->Service = "svc";
    m->Content = std::to_string(i) + pad;
    ASSERT_TRUE(f.store->IncomingMessage(m));
  }
  f.WaitLines("svc", 2100);
  std::atomic<bool> stop{false};
  // Keeps appending so that the current file can grow while it is being archived. Flushing every
  // 50 lines brings the growth to disk, and the pause keeps the writer from running far ahead.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      auto m = std::make_shared<centralLogging::Message>();
      m->Service = "svc";
      m->Content = "more " + std::to_string(i);
      (void)f.store->IncomingMessage(m);
      if (i % 50 == 0) {
        f.store->Flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  std::string out = f.tmp / "svc.tar.gz";
  auto r = f.Curl("-D " + f.tmp / "headers" + " -o " + out + " " + f.url + "/log/archive?service=svc");
  // Stop and join come before the assertions: a fatal one returns from the test, and destroying a
  // thread that is still joinable ends the process.
  stop = true;
  writer.join();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::string headers = testproc::ReadFile(f.tmp / "headers");
  EXPECT_NE(headers.find("Content-Disposition: attachment; filename=svc.tar.gz\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  // tar exits with an error when an entry's data doesn't match the size in its header, so this
  // also checks the archive as a whole.
  auto listed = testsupport::Run("tar -tzvf " + out);
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(f.LogDir() + "/svc"))
    if (!e.is_symlink()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The columns are mode, owner, size, date, time and name; the groups pick the size and the name.
  std::regex row(R"(\S+ \S+ +(\d+) \S+ \S+ (\S+))");
  std::vector<std::pair<std::string, long>> entries;
  std::istringstream in(listed.out);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, row)) << line;
    entries.emplace_back(m[2], std::stol(m[1]));
  }
  // The archive holds the files there were when it was made (the writer may have started
  // newer ones since): the first ones of the directory, by name, without directory part.
  ASSERT_GE(entries.size(), 3u) << listed.out;
  ASSERT_LE(entries.size(), names.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // Pairs entry i with the i-th sorted name, which works as long as newer files sort after older
    // ones.
    EXPECT_EQ(entries[i].first, names[i]);
    auto size = static_cast<long>(fs::file_size(f.LogDir() + "/svc/" + names[i]));
    if (i + 1 < entries.size())
      EXPECT_EQ(entries[i].second, size) << names[i];  // rotated before the archive: as stat-ed
    else
      EXPECT_LE(entries[i].second, size) << names[i];  // current then: as stat-ed when archived
  }
}

TEST(LogServer, ArchiveFileNamesAreOneParameterWhateverTheServiceName) {
  Fixture f;
  struct Case {
    std::string service;
    std::string disposition;  // "": refused
  };
  // A plain name stays bare; one with spaces, semicolons or quotes is quoted, with a backslash
  // before each inner quote; one with non-ASCII letters is percent-encoded under filename*. The
  // byte 0xff can't occur in UTF-8, so the last name is refused.
  const Case cases[] = {
      {"svc", "attachment; filename=svc.tar.gz"},
      {"q\"; filename=evil.sh; x=\"", "attachment; filename=\"q\\\"; filename=evil.sh; x=\\\".tar.gz\""},
      {"two words;x", "attachment; filename=\"two words;x.tar.gz\""},
      {"caf\xc3\xa9 100%", "attachment; filename*=utf-8''caf%C3%A9%20100%25.tar.gz"},
      {"bad\xff", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    fs::create_directories(f.LogDir() + "/" + c.service);
    testproc::WriteFile(f.LogDir() + "/" + c.service + "/a.log.1", "line\n");
    // The URL stands in single quotes for the shell, which works because none of the names
    // contains one.
    auto r = f.Curl("-D " + f.tmp / "headers" + " -o " + f.tmp / "out" + " '" + f.url +
                    "/log/archive?service=" + hs::QueryEscape(c.service) + "'");
    // Without -f curl exits 0 for any complete reply, so this holds for the refused name too; the
    // refusal shows in the headers and the body.
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::string headers = testproc::ReadFile(f.tmp / "headers");
    if (c.disposition.empty()) {
      EXPECT_EQ(headers.find("Content-Disposition"), std::string::npos) << headers;
      // The bad byte is spelled out as \xff and its backslash doubled for JSON, so the reply stays
      // valid text.
      EXPECT_EQ(testproc::ReadFile(f.tmp / "out"),
                "{\"status\":\"FAIL\",\"body\":null,\"message\":\"invalid service name \\\"bad\\\\xff\\\"\"}\n");
      continue;
    }
    EXPECT_NE(headers.find("\r\nContent-Disposition: " + c.disposition + "\r\n"), std::string::npos) << headers;
    // A standard parser reads one file name back, the service's own.
    auto parsed = platform::multipart::ParseMediaType(c.disposition);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->first, "attachment");
    // A parser that ended the value at an inner quote would find further parameters, such as a
    // second filename, and the count would be more than one.
    EXPECT_EQ(parsed->second.size(), 1u);
    // The lookup is conditional because operator[] would insert a missing key; a form the parser
    // files under another key is checked by the count alone.
    if (parsed->second.count("filename")) {
      EXPECT_EQ(parsed->second["filename"], c.service + ".tar.gz");
    }
    EXPECT_EQ(testsupport::Run("tar -tzf " + f.tmp / "out").out, "a.log.1\n");
  }
}

TEST(LogServer, ArchiveOfAFileTruncatedMidwayFailsTheTransfer) {
  Fixture f;
  fs::create_directories(f.LogDir() + "/big");
  std::string file = f.LogDir() + "/big/big.log.1";
  // Random bytes hardly compress, so about 40 MB go over the wire. At 4 MB a second that takes
  // nearly ten seconds, and the cut after 1.5 seconds falls well inside the transfer.
  ASSERT_EQ(testsupport::Run("head -c 40000000 /dev/urandom > " + file).exit_code, 0);
  std::thread cut([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // By now the status line and the entry's full size have gone out, so the server can report the
    // loss only by breaking off the transfer.
    fs::resize_file(file, 1000);
  });
  auto r = f.Curl("--limit-rate 4M -o " + f.tmp / "big.tar.gz" + " " + f.url + "/log/archive?service=big");
  cut.join();
  EXPECT_NE(r.exit_code, 0) << r.out;  // a transfer error, never a clean 200
}

TEST(LogServer, NamesFromRequestsNeverLeadOutside) {
  Fixture f;
  fs::create_directories(f.tmp / "outside/svc");
  testproc::WriteFile(f.tmp / "outside/svc/svc.log", "secret\n");
  // Looks like a service directory from inside the log directory but leads out of it; both reading
  // and writing through it are tried below.
  fs::create_directory_symlink(f.tmp / "outside/svc", f.LogDir() + "/planted");
  auto before = testsupport::Run("cd " + f.tmp.path + "/outside && find . | sort").out;
  // Percent-encoded as in a URL: %2F is a slash, %5C a backslash, %01 a control character, and
  // %0D%0A a line break that would start a header of its own.
  const char* names[] = {"..", "a%2F..%2F..", "%2Fetc", "a%2Fb", "%01", "..%5C..", "planted",
                         "svc%0D%0AX-Injected:%201"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    // The time limit turns a name that is wrongly accepted into a failed check instead of a stream
    // that hangs the test.
    auto stream = f.Curl("--max-time 2 -w '%{http_code}' '" + f.url + "/log?service=" + n + "'");
    EXPECT_EQ(stream.out, "Not Found\n404");
    auto arch = f.Curl("-i '" + f.url + "/log/archive?service=" + n + "'");
    // The archive route refuses with status 200 and a FAIL body, unlike the 404 of the stream.
    EXPECT_NE(arch.out.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_EQ(arch.out.find("Content-Disposition"), std::string::npos) << arch.out;
    // Just the header block is searched, since the message in the body may repeat the name.
    std::string head = arch.out.substr(0, arch.out.find("\r\n\r\n"));
    EXPECT_EQ(head.find("\nX-Injected"), std::string::npos) << arch.out;
    EXPECT_NE(arch.out.find("{\"status\":\"FAIL\",\"body\":null,\"message\":"), std::string::npos) << arch.out;
  }
  for (std::string n : {"..", "../x", "a/../..", "/tmp", "a/b", "", "\u0001", "planted"}) {
    std::string body = "{\"service\":" + platform::json::Quote(n) + ",\"content\":\"x\"}";
    // The sender gets OK even for these names, so the reply proves nothing; the checks on disk
    // below do.
    EXPECT_EQ(f.Curl("-X POST --data-binary " + ShellQuote(body) + " " + f.url + "/log").out,
              "{\"status\":\"OK\",\"body\":null,\"message\":\"\"}\n");
  }
  f.store->Flush();
  // Leaves time for a stray write to reach the disk before the directories are compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(testsupport::Run("cd " + f.tmp.path + "/outside && find . | sort").out, before);
  std::vector<std::string> top;
  for (auto& e : fs::directory_iterator(f.tmp.path)) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  // A file or directory made straight in the temporary directory would show up here as a third
  // entry.
  EXPECT_EQ(top, (std::vector<std::string>{"central-logs", "outside"}));
}

}  // namespace
