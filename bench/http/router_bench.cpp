// Router plus middleware chain cost per request with 150 routes, against calling the same
// handler directly (the reference measured in the same run).
#include <benchmark/benchmark.h>

#include "middleware/chain.hpp"
#include "middleware/handlers.hpp"
#include "platform/httpserver/recorder.hpp"
#include "platform/router/router.hpp"

namespace hs = platform::httpserver;

namespace {
// Times one request three ways: straight to the handler, through the router to the route
// registered last, and to the one registered first. Each iteration builds its request and recorder
// inside the timed loop in all three cases, so that cost is in every figure and the difference is
// what routing and middleware add. The fixture is built before the loop and stays untimed.
struct Fixture {
  platform::router::Router root;
  hs::Handler h = [](hs::ResponseWriter& w, hs::Request&) { w.WriteHeader(200); };
  Fixture() {
    auto& api = root.PathPrefix("/api").Subrouter();
    api.Use(middleware::jsonHandler);
    const char* methods[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
    // 30 resources times 5 methods give 150 routes. GET on res0 is registered first and OPTIONS on
    // res29 last, which the two router benchmarks rely on.
    for (int i = 0; i < 30; ++i)
      for (const char* m : methods)
        api.HandleFunc("/v1/res" + std::to_string(i) + "/{id}", h).Methods({m}).Name(std::string(m) + std::to_string(i));
    middleware::Chain c;
    c.Append(middleware::recoverHandler).Append(middleware::corsHandler);
    c.RegisterAllRoutesToMiddleware(root, {});
  }
};

hs::Request MakeReq(const char* method, const char* path) {
  hs::Request r;
  r.method = method;
  // The result is dereferenced unchecked, so path must parse.
  r.url = *hs::ParseRequestURI(path);
  return r;
}
}  // namespace

static void BM_Direct(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    hs::Request r = MakeReq("OPTIONS", "/api/v1/res29/abc");
    hs::ResponseRecorder w;
    f.h(w, r);
    benchmark::DoNotOptimize(w.status());
  }
}
BENCHMARK(BM_Direct);

static void BM_Router150LastRoute(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    hs::Request r = MakeReq("OPTIONS", "/api/v1/res29/abc");
    hs::ResponseRecorder w;
    f.root.ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.status());
  }
}
BENCHMARK(BM_Router150LastRoute);

static void BM_Router150FirstRoute(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    hs::Request r = MakeReq("GET", "/api/v1/res0/abc");
    hs::ResponseRecorder w;
    f.root.ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.status());
  }
}
BENCHMARK(BM_Router150FirstRoute);

BENCHMARK_MAIN();
