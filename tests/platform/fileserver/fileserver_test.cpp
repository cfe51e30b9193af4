// The embedded file tables and the static file server: table reads and seeks checked against
// the source files and against gzip itself, and a curl session against the four tables
// served as the controller mounts them.
#include <utility>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "adminDashboard/admin_assets.hpp"
#include "agentpackages/pkgs.hpp"
#include "dashboard/assets.hpp"
#include "platform/fileserver/fileserver.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"
#include "registry/assets/assets.hpp"
#include "support/proc.hpp"

namespace {

namespace fs = platform::fileserver;
namespace hs = platform::httpserver;

// Uncompressed source of the packaged KovaAgent.pkg. The table and HTTP tests compare served bytes
// with it.
const std::string kPlaceholder = std::string(KOVA_BINARY_DIR) + "/src/agentpackages/KovaAgent.placeholder.pkg";

// A path that cannot be opened gives an empty string and no error, so callers check sizes where an
// empty result would mislead.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gathers up to n bytes over as many short reads as it takes. End of file and a read error both
// just stop the loop, so a failure shows up only as a shorter string.
std::string ReadN(fs::File& f, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = f.Read(out.data() + got, n - got);
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

TEST(EmbeddedTables, OpenCleansNamesAndReportsMissingFiles) {
  const auto& t = registry::assets::Assets();
  std::string want = ReadFile(std::string(KOVA_SOURCE_DIR) + "/src/registry/assets/index.html");
  for (const char* name : {"index.html", "/index.html", "/a/../index.html", "//index.html"}) {
    auto f = t.Open(name);
    ASSERT_TRUE(f.has_value()) << name;
    // 1 MiB is only an upper bound: ReadN stops at the end of the file, so equality also shows
    // that nothing follows the expected bytes.
    EXPECT_EQ(ReadN(**f, 1 << 20), want) << name;
    auto st = (*f)->Stat();
    EXPECT_EQ(st->name, "index.html");
    EXPECT_EQ(st->size, int64_t(want.size()));
    EXPECT_EQ(st->mode, 0444u);
    // The expected time is a constant, so the table must carry it whatever timestamp the
    // checked-out source file has.
    EXPECT_EQ(st->mod_time.UnixSec(), 1543838589);
    EXPECT_EQ(st->mod_time.nsec, 646000000);
  }
  auto missing = t.Open("/nope.html");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(fs::kNotExist));
  EXPECT_EQ(missing.error().text(), "open /nope.html: file does not exist");
}

// One handle is used throughout, and its position carries over from step to step, so the order of
// seeks and reads matters.
TEST(EmbeddedTables, CompressedFilesSeekAndReadLikeTheSource) {
  std::string src = ReadFile(kPlaceholder);
  // The fixed offsets used below and in the range tests, up to 4194300, need this size. It also
  // catches a missing placeholder, which ReadFile would return as empty.
  ASSERT_EQ(src.size(), 4194304u);
  auto f = agentpackages::Pkgs().Open("/KovaAgent.pkg");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->Stat()->size, int64_t(src.size()));  // the uncompressed size
  auto end = (*f)->Seek(-10, fs::Whence::kEnd);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, int64_t(src.size()) - 10);
  // Asks for 100 bytes with 10 left, so this also checks that reading ends cleanly at the
  // uncompressed size.
  EXPECT_EQ(ReadN(**f, 100), src.substr(src.size() - 10));
  EXPECT_EQ((*(*f)->Seek(0, fs::Whence::kStart)), 0);
  EXPECT_EQ(ReadN(**f, 64), src.substr(0, 64));
  (*f)->Seek(1000000, fs::Whence::kCurrent);  // forward from 64
  // The 64 bytes already read plus 1000000 give offset 1000064, counted in uncompressed bytes.
  EXPECT_EQ(ReadN(**f, 32), src.substr(1000064, 32));
  (*f)->Seek(10, fs::Whence::kStart);  // backward: decompression restarts
  EXPECT_EQ(ReadN(**f, 5), src.substr(10, 5));
  EXPECT_FALSE((*f)->Readdir(0).has_value());
  // The stored member is a plain gzip stream with the fixed header, and gzip agrees.
  std::string blob_dir = std::string(KOVA_BINARY_DIR) + "/src/agentpackages/kova_agentpackages_table.blobs";
  std::string gz = ReadFile(blob_dir + "/0.gz");
  // Stops here if the blob is missing, since ReadFile would have returned an empty string.
  ASSERT_GE(gz.size(), 10u);
  EXPECT_LT(gz.size(), src.size());
  // The explicit length is needed because the literal holds NUL bytes, where a plain C string
  // would end.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  // A pipeline exits with the status of its last command, so zero means cmp found the inflated
  // member identical to the placeholder.
  auto g = testsupport::Run("gzip -dc " + blob_dir + "/0.gz | cmp - " + kPlaceholder);
  EXPECT_EQ(g.exit_code, 0) << g.out;
  // The 27-byte index is stored plain.
  auto idx = agentpackages::Pkgs().Open("index.html");
  EXPECT_EQ(ReadN(**idx, 100), "{\"agent\": \"/KovaAgent.pkg\"}");
}

// The handle keeps a listing position. A positive count takes the next entries and fails with kEOF
// once none are left, while a count of zero at the end gives an empty list and no error.
TEST(EmbeddedTables, DirectoriesListEntriesInStoredOrder) {
  auto d = agentpackages::Pkgs().Open("/");
  ASSERT_TRUE(d.has_value());
  auto st = (*d)->Stat();
  EXPECT_TRUE(st->is_dir);
  EXPECT_EQ(st->mode, 0755u);
  EXPECT_EQ(st->name, "/");
  auto first = (*d)->Readdir(1);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].name, "KovaAgent.pkg");
  // Five are asked for and one is left: a short list is a success, and the end is reported by the
  // next call.
  auto rest = (*d)->Readdir(5);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].name, "index.html");
  auto eof = (*d)->Readdir(1);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(eof.error().is(fs::kEOF));
  EXPECT_TRUE((*d)->Readdir(0)->empty());
  // Rewinds the listing. Without it the next Readdir would start at the end instead of returning
  // both entries.
  EXPECT_TRUE((*d)->Seek(0, fs::Whence::kStart).has_value());
  EXPECT_EQ((*d)->Readdir(-1)->size(), 2u);
  EXPECT_EQ((*d)->Seek(1, fs::Whence::kStart).error().text(), "unsupported Seek in directory /");
  char c;
  EXPECT_EQ((*d)->Read(&c, 1).error().text(), "cannot Read from directory /");
}

// SetUp runs before each test, so each gets its own server on a loopback port. Requests go through
// the curl program, which lets the tests check status lines, headers and bodies as a client
// receives them.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The /pkg and /reg mounts are registered ahead of the "/" mount, whose prefix covers their
    // paths too.
    auto& pkg = root_.PathPrefix("/pkg").Subrouter();
    // Table names start at the table's own root, so the mount prefix has to go before the lookup:
    // /pkg/KovaAgent.pkg opens /KovaAgent.pkg.
    auto pkgs = fs::StripPrefix("/pkg", fs::FileServer(agentpackages::Pkgs()));
    pkg.HandleFunc("/", pkgs).Methods({"GET", "HEAD"});
    pkg.PathPrefix("/").HandlerFunc(pkgs).Methods({"GET", "HEAD"});
    auto& reg = root_.PathPrefix("/reg").Subrouter();
    reg.PathPrefix("/").HandlerFunc(fs::StripPrefix("/reg", fs::FileServer(registry::assets::Assets())));
    auto& web = root_.PathPrefix("/").Subrouter();
    // The admin table has no route of its own. This handler picks it by path, so /admin/ui/
    // becomes "/" in the admin table and other paths go to the dashboard table.
    auto front = [](hs::ResponseWriter& w, hs::Request& r) {
      if (r.url.Path.rfind("/admin/ui", 0) == 0) {
        fs::StripPrefix("/admin/ui", fs::FileServer(adminDashboard::AdminAssets()))(w, r);
        return;
      }
      fs::ServeFS(w, r, dashboard::Assets());
    };
    web.HandleFunc("/", front);
    web.PathPrefix("/").HandlerFunc(front).Methods({"GET"});
    server_ = std::make_unique<hs::Server>(root_.AsHandler());
    // Port 0 lets the system pick a free port. Listen returns the one chosen, which base_ needs.
    auto p = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE(server_->Start().has_value());
    base_ = "http://127.0.0.1:" + std::to_string(*p);
    pkg_ = ReadFile(kPlaceholder);
  }
  void TearDown() override { server_->Stop(); }
  // Returns curl's output but not its exit status, so a failed request shows as missing text. The
  // arguments become part of a command line, which is why headers and URLs with a "?" are quoted
  // by the callers.
  std::string Curl(const std::string& args) { return testsupport::Run("curl -s " + args).out; }
  // The blank line is cut off along with the line break of the last header. Without a blank line
  // the whole text comes back.
  static std::string Head(const std::string& resp) { return resp.substr(0, resp.find("\r\n\r\n")); }
  // Needs a response fetched with its headers (-i or -I); text without a blank line gives an empty
  // body.
  static std::string Body(const std::string& resp) {
    auto p = resp.find("\r\n\r\n");
    return p == std::string::npos ? "" : resp.substr(p + 4);
  }

  // Members are destroyed in reverse order, so server_ goes before the router its handler came
  // from.
  platform::router::Router root_;
  std::unique_ptr<hs::Server> server_;
  std::string base_;
  std::string pkg_;
};

TEST_F(FileServerTest, FilesOfEachTable) {
  struct Case {
    const char* path;
    const char* type;
    std::string body;
  };
  // Paths ending in a slash are answered with the index.html of their table. An empty type means
  // the Content-Type is not checked.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", ReadFile(std::string(KOVA_BINARY_DIR) + "/web/dist/dashboard/index.html")},
      {"/admin/ui/", "text/html; charset=utf-8",
       ReadFile(std::string(KOVA_BINARY_DIR) + "/web/dist/admin/index.html")},
      {"/reg/", "text/html; charset=utf-8", ReadFile(std::string(KOVA_SOURCE_DIR) + "/src/registry/assets/index.html")},
      {"/reg/viewer.html", "text/html; charset=utf-8",
       ReadFile(std::string(KOVA_SOURCE_DIR) + "/src/registry/assets/viewer.html")},
      {"/pkg/", "text/html; charset=utf-8", "{\"agent\": \"/KovaAgent.pkg\"}"},
      {"/pkg/KovaAgent.pkg", "", pkg_},
  };
  for (const auto& c : cases) {
    std::string r = Curl("-i " + base_ + c.path);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.path << "\n" << Head(r);
    if (*c.type) { EXPECT_NE(Head(r).find(std::string("Content-Type: ") + c.type), std::string::npos) << c.path; }
    EXPECT_NE(Head(r).find("Content-Length: " + std::to_string(c.body.size())), std::string::npos) << c.path;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies, which for the
    // package are 4 MiB each.
    EXPECT_TRUE(Body(r) == c.body) << c.path;
  }
  auto pkg = Curl("-i " + base_ + "/pkg/KovaAgent.pkg");
  EXPECT_NE(Head(pkg).find("Last-Modified: Wed, 22 Sep 2021 20:30:33 GMT"), std::string::npos);
  EXPECT_NE(Head(pkg).find("Accept-Ranges: bytes"), std::string::npos);
  auto missing = Curl("-i " + base_ + "/nope.js");
  EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found", 0), 0u);
  EXPECT_EQ(Body(missing), "404 page not found\n");
  // "/pkg" without a slash is no package route: the dashboard answers.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + base_ + "/pkg"), "404");
}

TEST_F(FileServerTest, IndexAndDirectoryRedirects) {
  struct Case {
    const char* path;
    const char* location;
  };
  // Locations are relative, so they hold under any mount: "../KovaAgent.pkg" seen from
  // /pkg/KovaAgent.pkg/ is /pkg/KovaAgent.pkg. The query string survives the redirect.
  const Case cases[] = {
      {"/pkg/index.html", "./"},
      {"/index.html", "./"},
      {"/reg/index.html?x=1", "./?x=1"},
      {"/pkg/KovaAgent.pkg/", "../KovaAgent.pkg"},
  };
  for (const auto& c : cases) {
    std::string r = Curl("-i '" + base_ + c.path + "'");
    EXPECT_EQ(r.rfind("HTTP/1.1 301 Moved Permanently", 0), 0u) << c.path << "\n" << Head(r);
    // Head drops the last line break, so it is put back here. Matching through the line break
    // keeps "./" from also accepting "./?x=1".
    EXPECT_NE((Head(r) + "\r\n").find(std::string("Location: ") + c.location + "\r\n"), std::string::npos) << Head(r);
  }
  // Following the redirect gives the 27-byte index.
  EXPECT_EQ(Curl("-L " + base_ + "/pkg/index.html"), "{\"agent\": \"/KovaAgent.pkg\"}");
}

// A file stored gzipped goes out as its stored member to clients that take gzip (no inflating
// per request); clients without gzip, and ranges, get the plain bytes.
TEST_F(FileServerTest, StoredGzipMemberForClientsThatTakeGzip) {
  // The script's name is looked up rather than written down; with several, the last one listed is
  // used. The length test keeps the unsigned p.size() - 3 from wrapping on short names.
  std::string js;
  for (const auto& p : dashboard::Assets().Paths())
    if (p.size() > 3 && p.compare(p.size() - 3, 3, ".js") == 0) js = p;
  ASSERT_FALSE(js.empty());
  auto f = dashboard::Assets().Open(js);
  ASSERT_TRUE(f.has_value());
  // member holds the bytes as stored, while reading the same handle gives them inflated. The cases
  // below expect one or the other.
  std::string member((*f)->GzipMember());
  ASSERT_FALSE(member.empty()) << js << " should be stored compressed";
  std::string plain = ReadN(**f, size_t((*f)->Stat()->size));
  std::string url = base_ + js;

  struct Case {
    const char* accept;  // Accept-Encoding, "" for none
    bool gzip;
  };
  // Gzip is chosen when it is named, in any letter case, or covered by "*", with a weight above
  // zero. Listing another coding first does not matter, and "q=0.000" refuses it just as "q=0"
  // does.
  const Case cases[] = {
      {"gzip", true},          {"deflate, gzip;q=0.5", true}, {"*", true},         {"GZIP", true},
      {"br, gzip ; q=1", true}, {"gzip;q=0", false},          {"gzip;q=0.000", false}, {"identity", false},
      {"deflate", false},      {"", false},
  };
  for (const auto& c : cases) {
    // An empty case sends no Accept-Encoding header at all, since curl adds none by itself.
    std::string hdr = *c.accept ? std::string(" -H 'Accept-Encoding: ") + c.accept + "'" : "";
    std::string r = Curl("-i" + hdr + " " + url);
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << Head(r);
    // Expected on both forms: without it a shared cache could hand the gzip body to a client that
    // cannot read it.
    EXPECT_NE(Head(r).find("Vary: Accept-Encoding"), std::string::npos);
    EXPECT_NE(Head(r).find("Content-Type: text/javascript; charset=utf-8"), std::string::npos);
    EXPECT_NE(Head(r).find("Last-Modified: Wed, 22 Sep 2021 20:17:26 GMT"), std::string::npos);
    if (c.gzip) {
      EXPECT_NE(Head(r).find("Content-Encoding: gzip"), std::string::npos);
      // Content-Length counts the bytes sent, so here it is the compressed size and not the size
      // from Stat.
      EXPECT_NE(Head(r).find("Content-Length: " + std::to_string(member.size())), std::string::npos);
      EXPECT_TRUE(Body(r) == member);
    } else {
      EXPECT_EQ(Head(r).find("Content-Encoding"), std::string::npos);
      EXPECT_TRUE(Body(r) == plain);
    }
  }
  // curl's own decoder reads the member back to the plain bytes.
  EXPECT_TRUE(Curl("--compressed " + url) == plain);
  // A range counts in plain bytes, whatever the client takes.
  auto range = Curl("-i -H 'Accept-Encoding: gzip' -H 'Range: bytes=10-29' " + url);
  EXPECT_EQ(range.rfind("HTTP/1.1 206 Partial Content", 0), 0u) << Head(range);
  EXPECT_EQ(Head(range).find("Content-Encoding"), std::string::npos);
  // Both ends of a range are included: 10-29 is 20 bytes.
  EXPECT_EQ(Body(range), plain.substr(10, 20));
  auto cond = Curl("-o /dev/null -w '%{http_code}' -H 'Accept-Encoding: gzip' -H 'If-Modified-Since: Wed, 22 Sep 2021 "
                   "20:17:26 GMT' " + url);
  // The date equals the file's Last-Modified, so the file counts as unchanged.
  EXPECT_EQ(cond, "304");
}

TEST_F(FileServerTest, RangesHeadAndConditionalRequests) {
  std::string url = base_ + "/pkg/KovaAgent.pkg";
  std::string size = std::to_string(pkg_.size());
  auto single = Curl("-i -H 'Range: bytes=100-199' " + url);
  EXPECT_EQ(single.rfind("HTTP/1.1 206 Partial Content", 0), 0u) << Head(single);
  EXPECT_NE(Head(single).find("Content-Range: bytes 100-199/" + size), std::string::npos);
  EXPECT_EQ(Body(single), pkg_.substr(100, 100));
  // A suffix range counts back from the end: the last 10 of 4194304 bytes are 4194294-4194303.
  auto suffix = Curl("-i -H 'Range: bytes=-10' " + url);
  EXPECT_NE(Head(suffix).find("Content-Range: bytes " + std::to_string(pkg_.size() - 10) + "-" +
                              std::to_string(pkg_.size() - 1) + "/" + size),
            std::string::npos);
  EXPECT_EQ(Body(suffix), pkg_.substr(pkg_.size() - 10));
  // With no end given the range runs to the last byte, here 4 bytes from 4194300.
  auto open_end = Curl("-H 'Range: bytes=4194300-' " + url);
  EXPECT_EQ(open_end, pkg_.substr(4194300));
  auto multi = Curl("-i -H 'Range: bytes=0-4,3000000-3000009' " + url);
  EXPECT_EQ(multi.rfind("HTTP/1.1 206", 0), 0u);
  auto ct = Head(multi).find("Content-Type: multipart/byteranges; boundary=");
  ASSERT_NE(ct, std::string::npos) << Head(multi);
  // The boundary is taken from the response, since the test cannot know it in advance. 45 is the
  // length of the header text searched for above, and 60 is the length expected of the boundary.
  std::string boundary = Head(multi).substr(ct + 45, 60);
  // Rebuilds the whole multipart body: both parts carry their own range and type, a line break
  // comes before the next boundary, and the closing boundary ends in two dashes.
  std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-4/" + size +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + pkg_.substr(0, 5) + "\r\n--" + boundary +
                     "\r\nContent-Range: bytes 3000000-3000009/" + size +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + pkg_.substr(3000000, 10) + "\r\n--" +
                     boundary + "--\r\n";
  EXPECT_EQ(Body(multi), want);
  // The length covers boundaries and part headers as well as the 15 bytes of file data.
  EXPECT_NE(Head(multi).find("Content-Length: " + std::to_string(want.size())), std::string::npos);
  auto unsat = Curl("-i -H 'Range: bytes=9999999-' " + url);
  EXPECT_EQ(unsat.rfind("HTTP/1.1 416 Requested Range Not Satisfiable", 0), 0u) << Head(unsat);
  // The refusal still tells the client the full size, so it can ask again with a range that fits.
  EXPECT_NE(Head(unsat).find("Content-Range: bytes */" + size), std::string::npos);
  EXPECT_EQ(Body(unsat), "invalid range: failed to overlap\n");
  // Where the answer departs from Go's: a zero-byte suffix cannot be satisfied, and a range
  // of a unit the server does not know is ignored (RFC 9110).
  struct RangeCase {
    const char* range;
    const char* status;
    std::string content_range;  // "" : none
    std::string body;
  };
  // In "-0,2-3" the unsatisfiable part is dropped, and the one range left gets a plain 206 instead
  // of a multipart body. The unit name ignores case. Malformed ranges get a 416 without
  // Content-Range, unlike well-formed ones that miss the file.
  const RangeCase edges[] = {
      {"bytes=-0", "416", "bytes */" + size, "invalid range: failed to overlap\n"},
      {"bytes=-0,2-3", "206", "bytes 2-3/" + size, pkg_.substr(2, 2)},
      {"items=0-1", "200", "", pkg_},
      {"lines=1-2", "200", "", pkg_},
      {"Bytes=1-2", "206", "bytes 1-2/" + size, pkg_.substr(1, 2)},
      {"bytes=x-1", "416", "", "invalid range\n"},
      {"=0-1", "416", "", "invalid range\n"},
  };
  for (const auto& e : edges) {
    SCOPED_TRACE(e.range);
    auto got = Curl("-i -H 'Range: " + std::string(e.range) + "' " + url);
    // "HTTP/1.1 " is nine characters long, so the status code is at 9 to 11.
    EXPECT_EQ(got.substr(9, 3), e.status) << Head(got);
    auto cr = Head(got).find("\r\nContent-Range: ");
    if (e.content_range.empty()) {
      EXPECT_EQ(cr, std::string::npos) << Head(got);
    } else {
      ASSERT_NE(cr, std::string::npos) << Head(got);
      // 17 is the length of the text searched for, line break included. The search for the line's
      // end starts at cr + 2 to skip that break; if this is the last header, nothing is found and
      // substr runs to the end.
      EXPECT_EQ(Head(got).substr(cr + 17, Head(got).find("\r\n", cr + 2) - cr - 17), e.content_range);
    }
    EXPECT_TRUE(Body(got) == e.body) << Body(got).substr(0, 100);
  }

  // -I sends a HEAD request: the headers give the full length, but no body follows.
  auto head = testsupport::Run("curl -sI " + url).out;
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_NE(head.find("Content-Length: " + size), std::string::npos);
  EXPECT_EQ(Body(head), "");

  struct Cond {
    const char* header;
    const char* code;
  };
  // The file is dated 20:30:33. An equal or later If-Modified-Since gives 304, one second earlier
  // gives 200, and an unreadable date is ignored. "*" matches any existing file, and a failed
  // If-Match or If-Unmodified-Since gives 412.
  const Cond conds[] = {
      {"If-Modified-Since: Wed, 22 Sep 2021 20:30:33 GMT", "304"},
      {"If-Modified-Since: Thu, 23 Sep 2021 00:00:00 GMT", "304"},
      {"If-Modified-Since: Wed, 22 Sep 2021 20:30:32 GMT", "200"},
      {"If-Modified-Since: not a date", "200"},
      {"If-Unmodified-Since: Wed, 22 Sep 2021 20:30:32 GMT", "412"},
      {"If-None-Match: *", "304"},
      {"If-Match: \"x\"", "412"},
  };
  for (const auto& c : conds) {
    EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H '" + std::string(c.header) + "' " + url), c.code) << c.header;
  }
  // A range with a matching If-Range date is honoured; a stale one gets the whole file.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H 'Range: bytes=0-1' -H 'If-Range: Wed, 22 Sep 2021 20:30:33 GMT' " + url), "206");
  // A client holding an older copy must not join new bytes to it, so the range is dropped and the
  // whole file is sent.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H 'Range: bytes=0-1' -H 'If-Range: Wed, 22 Sep 2021 20:00:00 GMT' " + url), "200");
  auto not_mod = Curl("-i -H 'If-Modified-Since: Wed, 22 Sep 2021 20:30:33 GMT' " + url);
  // A 304 has no body, and no length is announced for one.
  EXPECT_EQ(Head(not_mod).find("Content-Length"), std::string::npos) << Head(not_mod);
}

}  // namespace
