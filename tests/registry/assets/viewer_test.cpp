// The live log viewer page in headless Chromium: it must open its stream at the address
// derived from its own path (here below "/catalog", a path that holds "log" before the
// viewer's own "log"), keep the page's query, and show every line as text, never as markup.
#include <utility>

#include <gtest/gtest.h>

#include <mutex>

#include "platform/fileserver/fileserver.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"
#include "registry/assets/assets.hpp"
#include "support/proc.hpp"

namespace {

namespace hs = platform::httpserver;

TEST(ViewerPage, StreamsFromItsOwnPathAndShowsText) {
  if (testsupport::Run("command -v chromium").exit_code != 0) GTEST_SKIP() << "chromium is not installed";
  std::mutex mu;
  std::vector<std::string> streams;
  platform::router::Router r;
  r.HandleFunc("/catalog/log/streamer", [](hs::ResponseWriter& w, hs::Request& req) {
    auto f = registry::assets::Assets().Open("/viewer.html");
    auto st = (*f)->Stat();
    w.header().Set("Content-Type", "text/html");
    platform::fileserver::ServeContent(w, req, st->name, st->mod_time, st->size, **f);
  });
  auto stream = [&](hs::ResponseWriter& w, hs::Request& req) {
    {
      std::lock_guard lk(mu);
      streams.push_back(req.url.Path + "?" + req.url.RawQuery);
    }
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Cache-Control", "no-cache");
    for (int i = 1; i <= 3; ++i) {
      (void)w.Write("data: <b>line " + std::to_string(i) + "</b> & <img src=x onerror=alert(1)>\n\n");
      w.Flush();
    }
    req.WaitDone(std::chrono::seconds(3));
  };
  r.HandleFunc("/catalog/log", stream);
  r.HandleFunc("/catalog", stream);  // where cutting the address at the first "log" would lead
  hs::Server server(r.AsHandler());
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(server.Start().has_value());
  std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/catalog/log/streamer?service=controller";
  // A page that ran the injected markup would block in alert(): the time limit ends it.
  auto dom = testsupport::Run("timeout 40 chromium --headless --no-sandbox --disable-gpu --user-data-dir=$(mktemp -d) "
                              "--virtual-time-budget=4000 --dump-dom '" + url + "' 2>/dev/null");
  server.Stop();
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(streams.empty()) << dom.out;
    for (const auto& s : streams) EXPECT_EQ(s, "/catalog/log?service=controller");
  }
  for (int i = 1; i <= 3; ++i) {
    std::string want = "<p>&lt;b&gt;line " + std::to_string(i) +
                       "&lt;/b&gt; &amp; &lt;img src=x onerror=alert(1)&gt;</p>";
    EXPECT_NE(dom.out.find(want), std::string::npos) << dom.out;
  }
  EXPECT_EQ(dom.out.find("<b>"), std::string::npos);
  EXPECT_EQ(dom.out.find("<img"), std::string::npos);
}

}  // namespace
