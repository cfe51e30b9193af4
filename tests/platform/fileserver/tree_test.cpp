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

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<hs::Server>(platform::fileserver::FileServer(testtree::Tree()));
    auto p = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE(server_->Start().has_value());
    base_ = "http://127.0.0.1:" + std::to_string(*p);
  }
  void TearDown() override { server_->Stop(); }
  std::string Curl(const std::string& args) { return testsupport::Run("curl -s " + args).out; }
  std::unique_ptr<hs::Server> server_;
  std::string base_;
};

TEST_F(TreeTest, ListingsRedirectsAndTypes) {
  // The root lists its entries sorted by name, directories with a slash, names escaped.
  auto root = Curl("-i " + base_ + "/");
  EXPECT_NE(root.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(root.find("Last-Modified: Sun, 13 Sep 2020 12:26:40 GMT"), std::string::npos) << root;
  EXPECT_NE(root.find("\r\n\r\n<pre>\n<a href=\"docs/\">docs/</a>\n<a href=\"static/\">static/</a>\n</pre>\n"),
            std::string::npos)
      << root;
  auto docs = Curl(base_ + "/docs/");
  EXPECT_EQ(docs, "<pre>\n<a href=\"a%3Cb%3E.txt\">a&lt;b&gt;.txt</a>\n<a href=\"notes\">notes</a>\n</pre>\n");
  struct Redirect {
    const char* path;
    const char* location;
  };
  for (auto [path, loc] : {Redirect{"/static", "static/"}, Redirect{"/docs?x=1", "docs/?x=1"},
                           Redirect{"/static/app.css/", "../app.css"}}) {
    auto r = Curl("-i '" + base_ + path + "'");
    EXPECT_EQ(r.rfind("HTTP/1.1 301", 0), 0u) << path;
    EXPECT_NE(r.find(std::string("Location: ") + loc + "\r\n"), std::string::npos) << path << r;
  }
  struct Type {
    const char* path;
    const char* type;
  };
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
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Curl(base_ + "/static/app.css"), want);
}

}  // namespace
