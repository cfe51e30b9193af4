// The log server as a process of its own, for end-to-end and browser tests:
//   log_server_main BASE_DIR ADDRESS MAX_FILE_SIZE
// Serves the log server's routes over a disk store under BASE_DIR (files and logs in
// BASE_DIR/central-logs/central-logs), prints "listening on PORT" once it accepts, and adds two
// test routes: GET /test/counters ({"streams":N,"followers":N}) and POST /test/flush (writes out
// the buffered lines now, as the 5-second flush does).
#include <cstdio>
#include <string>

#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"
#include "registry/backend/disklogserver/backend.hpp"
#include "registry/log_server/log_server.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: log_server_main BASE_DIR ADDRESS MAX_FILE_SIZE\n");
    return 2;
  }
  centralLogging::LogWriterOptions o;
  o.MaxFileSize = std::stoi(argv[3]);
  auto store = std::make_shared<registry::backend::disklogserver::Backend>(argv[1], "central-logs", "central-logs", o);
  registry::log_server::LogServer ls(store);
  platform::router::Router router;
  ls.RegisterRoutes(router);
  router.Path("/test/counters").Methods({"GET"}).HandlerFunc(
      [&](platform::httpserver::ResponseWriter& w, platform::httpserver::Request&) {
        (void)w.Write("{\"streams\":" + std::to_string(ls.ActiveStreams()) +
                      ",\"followers\":" + std::to_string(store->ActiveFollowers()) + "}");
      });
  router.Path("/test/flush").Methods({"POST"}).HandlerFunc(
      [&](platform::httpserver::ResponseWriter& w, platform::httpserver::Request&) {
        store->Flush();
        w.WriteHeader(204);
      });
  platform::httpserver::Server server(router.AsHandler());
  auto port = server.Listen(argv[2]);
  if (!port) {
    std::fprintf(stderr, "listen: %s\n", port.error().text().c_str());
    return 1;
  }
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("listening on %u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);
  auto st = server.Wait();
  return st ? 0 : 1;
}
