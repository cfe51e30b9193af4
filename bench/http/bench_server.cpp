// Load-test server: GET /json answers a small JSON body through the router and the API
// chain; GET /deferred answers the same body deferred, finished by one completion thread as a
// store client's would; GET /block holds the request for ?s= seconds (default 10). Prints its
// port.
#include <utility>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "middleware/chain.hpp"
#include "middleware/handlers.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/router/router.hpp"

int main() {
  namespace hs = platform::httpserver;
  platform::router::Router root;
  auto& api = root.PathPrefix("/").Subrouter();
  api.Use(middleware::jsonHandler);
  api.HandleFunc("/json", [](hs::ResponseWriter& w, hs::Request&) {
    (void)w.Write("{\"status\":\"OK\",\"message\":\"running\"}\n");
  }).Methods({"GET"});
  // The completion thread: finishes deferred answers in the order they were handed over.
  struct Completions {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<hs::DeferredAnswer>> q;
  };
  auto completions = std::make_shared<Completions>();
  std::thread([completions] {
    for (;;) {
      std::shared_ptr<hs::DeferredAnswer> d;
      {
        std::unique_lock lk(completions->mu);
        completions->cv.wait(lk, [&] { return !completions->q.empty(); });
        d = std::move(completions->q.front());
        completions->q.pop_front();
      }
      (void)d->Writer().Write("{\"status\":\"OK\",\"message\":\"running\"}\n");
      d->Finish();
    }
  }).detach();
  api.HandleFunc("/deferred", [completions](hs::ResponseWriter& w, hs::Request&) {
    auto d = w.Defer();
    if (!d) {
      (void)w.Write("{\"status\":\"OK\",\"message\":\"running\"}\n");
      return;
    }
    std::lock_guard lk(completions->mu);
    completions->q.push_back(std::move(d));
    completions->cv.notify_one();
  }).Methods({"GET"});
  api.HandleFunc("/block", [](hs::ResponseWriter& w, hs::Request& r) {
    int s = 10;
    if (auto v = r.url.Query().Get("s"); !v.empty()) s = std::atoi(v.c_str());
    r.WaitDone(std::chrono::seconds(s));
    (void)w.Write("done\n");
  }).Methods({"GET"});
  middleware::Chain chain;
  chain.Append(middleware::recoverHandler);
  chain.RegisterAllRoutesToMiddleware(root, {});
  hs::Server server(root.AsHandler());
  auto port = server.Listen("127.0.0.1:0");
  if (!port) return 1;
  std::printf("%u\n", unsigned(*port));
  std::fflush(stdout);
  (void)server.Start();
  (void)server.Wait();
}
