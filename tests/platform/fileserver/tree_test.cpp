// Go's file-server behaviour on a table without index.html: directory listings, the
// redirects between directory and file forms, content types by extension and by sniffing,
// and conditional requests on listings. curl is the client.
#include <utility>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/embedfs/embedfs.hpp"
#include "platform/fileserver/fileserver.hpp"
#include "platform/httpserver/server.hpp"
#include "support/proc.hpp"

namespace testtree {
const platform::embedfs::Table& Tree();
}

namespace {

namespace hs = platform::httpserver;

// Each test gets its own server on a free port, with base_ holding its address.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<hs::Server>(platform::fileserver::FileServer(testtree::Tree()));
    // Port 0 lets the system choose a free port; the result carries the number actually bound.
    auto p = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE(server_->Start().has_value());
    base_ = "http://127.0.0.1:" + std::to_string(*p);
  }
  void TearDown() override { server_->Stop(); }
  // Only the output is returned. A failed request gives an empty string, which then fails the
  // caller's comparison. Addresses with shell characters such as '?' must arrive quoted.
  std::string Curl(const std::string& args) { return testsupport::Run("curl -s " + args).out; }
  std::unique_ptr<hs::Server> server_;
  std::string base_;
};

TEST_F(TreeTest, ListingsRedirectsAndTypes) {
  // The root lists its entries sorted by name, directories with a slash, names escaped.
  auto root = Curl("-i " + base_ + "/");
  EXPECT_NE(root.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(root.find("Last-Modified: Sun, 13 Sep 2020 12:26:40 GMT"), std::string::npos) << root;
  // The blank line at the front pins the listing to the very start of the body.
  EXPECT_NE(root.find("\r\n\r\n<pre>\n<a href=\"docs/\">docs/</a>\n<a href=\"static/\">static/</a>\n</pre>\n"),
            std::string::npos)
      << root;
  // One name is escaped in two ways: a<b>.txt becomes a%3Cb%3E.txt in the link and a&lt;b&gt;.txt
  // in the visible text.
  auto docs = Curl(base_ + "/docs/");
  EXPECT_EQ(docs, "<pre>\n<a href=\"a%3Cb%3E.txt\">a&lt;b&gt;.txt</a>\n<a href=\"notes\">notes</a>\n</pre>\n");
  struct Redirect {
    const char* path;
    const char* location;
  };
  // Locations are relative. A directory without its slash gets its last element plus the slash,
  // with the query kept; a file with a slash is sent one level up, so /static/app.css/ with
  // ../app.css resolves to /static/app.css.
  for (auto [path, loc] : {Redirect{"/static", "static/"}, Redirect{"/docs?x=1", "docs/?x=1"},
                           Redirect{"/static/app.css/", "../app.css"}}) {
    auto r = Curl("-i '" + base_ + path + "'");
    // curl does not follow redirects unless told to, so the 301 itself is seen.
    EXPECT_EQ(r.rfind("HTTP/1.1 301", 0), 0u) << path;
    // The line end in the search makes the whole value count, not just its beginning.
    EXPECT_NE(r.find(std::string("Location: ") + loc + "\r\n"), std::string::npos) << path << r;
  }
  struct Type {
    const char* path;
    const char* type;
  };
  // The first two types follow from the extension; notes has none, so its type comes from its
  // content.
  for (auto [path, type] : {Type{"/static/app.css", "text/css; charset=utf-8"},
                            Type{"/static/font.woff2", "font/woff2"},
                            Type{"/docs/notes", "text/plain; charset=utf-8"}}) {
    auto r = Curl("-o /dev/null -w '%{content_type}' " + base_ + path);
    EXPECT_EQ(r, type) << path;
  }
  // Conditional request on a listing.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H 'If-Modified-Since: Sun, 13 Sep 2020 12:26:40 GMT' " + base_ + "/"),
            "304");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + base_ + "/static/missing.js"), "404");
  // The compressed style sheet comes back whole.
  std::ifstream in(std::string(KOVA_SOURCE_DIR) + "/tests/platform/fileserver/tree/static/app.css");
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // curl sends no Accept-Encoding here, so the body must arrive as plain text.
  EXPECT_EQ(Curl(base_ + "/static/app.css"), want);
}

}  // namespace

namespace {

TEST(WalkDir, DepthFirstInNameOrderWithSkips) {
  const auto& t = testtree::Tree();
  std::vector<std::string> seen;
  auto s = platform::fileserver::WalkDir(t, "/", [&](const std::string& p, const platform::fileserver::FileInfo* fi,
                                                     const platform::Error* err) -> platform::Status {
    EXPECT_EQ(err, nullptr);
    // Directories are marked with a trailing slash, which turns the root "/" into "//" in the
    // expected list.
    seen.push_back(p + (fi && fi->is_dir ? "/" : ""));
    return {};
  });
  ASSERT_TRUE(s.has_value());
  std::vector<std::string> want = {"//", "/docs/", "/docs/a<b>.txt", "/docs/notes", "/static/", "/static/app.css",
                                   "/static/font.woff2"};
  EXPECT_EQ(seen, want);
  // Skipping a directory skips its entries; any other error ends the walk with it.
  seen.clear();
  s = platform::fileserver::WalkDir(t, "/", [&](const std::string& p, const platform::fileserver::FileInfo*,
                                                const platform::Error*) -> platform::Status {
    // The path is recorded before the verdict, so a skipped directory and the entry that ends the
    // walk both appear in the list.
    seen.push_back(p);
    // The two files under /docs are passed over, and the walk goes on with its sibling /static.
    if (p == "/docs") return platform::fail(platform::fileserver::kSkipDir, "skip");
    // This stops the walk before font.woff2, and WalkDir returns the same error to its caller.
    if (p == "/static/app.css") return platform::fail("stop here");
    return {};
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "stop here");
  want = {"/", "/docs", "/static", "/static/app.css"};
  EXPECT_EQ(seen, want);
  // A missing root is reported to the function.
  std::string missing;
  (void)platform::fileserver::WalkDir(t, "/nope", [&](const std::string&, const platform::fileserver::FileInfo* fi,
                                                      const platform::Error* err) -> platform::Status {
    // With no entry to describe, the function gets a null info and a non-null error, so a callback
    // must check before it uses the info.
    EXPECT_EQ(fi, nullptr);
    if (err) missing = err->text();
    return {};
  });
  EXPECT_EQ(missing, "open /nope: file does not exist");
}

}  // namespace
