// Complete hand+shake exchanges per second against the etcd stores (key store, API keys,
// sessions), with 1 and 8 clients on kept-alive HTTP, against raw RSA-2048 sign+verify pairs
// per second on as many threads, measured in the same run (before and after each run, the run
// compared with the mean of the two). Each exchange costs the server an
// OAEP encryption and a bcrypt hash for the session, and the client an OAEP decryption. Also
// printed: etcd requests per exchange (from etcd's own counters), the CPU time of this process
// (server and clients together) and of the etcd process per exchange, and the time etcd spent
// in its log's fsync per exchange (writes wait for it; concurrent writes share one); and the
// rate of the exchange's store requests alone on as many threads, with the share of it that
// the exchanges reach; and the context switches of this process per exchange (every thread
// hand-off costs two).
//
// The floor: the crypto no exchange can skip, alone on as many threads: one OAEP decryption
// with the private key (the client), one OAEP encryption with the public key (the server's
// hand) and one bcrypt hash at cost 4 (the session's token), as the exchange makes them (set-up
// contexts kept); its ratio is the most an exchange could reach if nothing but that crypto
// cost anything. The CPU of this process is split into the clients' threads (measured on each
// thread) and the rest (the server). The reference's CPU per pair, and this process's and
// etcd's CPU per store-only exchange, are printed too; the "bound" line divides the
// reference's CPU per pair by the floor's CPU plus etcd's CPU for the exchange's store requests
// (from the store-only run): the ratio an exchange would reach, on a machine whose cores are
// all busy, if everything else of ours (HTTP, JSON, the store client) cost nothing.
//
// Each exchange is run twice: as the server makes it (the hand's key-store read, and at the
// shake one guarded session write against the API-key record it holds with its revision),
// and over an API-key store that offers no revisions, which makes the shake read the record
// and then write the session (three store requests, the exchange as it was made before).
// Usage: kova_bench_api_keys [seconds per run] [client counts, e.g. "1,8" (the default)]
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <time.h>

#include "api_keys/api_keys_fixture.hpp"
#include "sevlog/sevlog.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Context switches of this process so far (all threads), voluntary and not.
int64_t ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return int64_t(u.ru_nvcsw + u.ru_nivcsw);
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs fn on n threads for the given time; returns operations per second.
template <class F>
double Rate(int n, double seconds, F fn) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] {
      int64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (fn(i)) ++mine;
      }
      done += mine;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  return double(done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Rate with this process's CPU time per operation (ms).
struct Measured {
  double rate = 0, cpuMs = 0;
};
template <class F>
Measured RateWithCPU(int n, double seconds, F fn) {
  double before = CPUSeconds();
  auto start = Clock::now();
  double rate = Rate(n, seconds, fn);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double ops = rate * elapsed;
  return {rate, ops > 0 ? (CPUSeconds() - before) * 1000 / ops : 0};
}

double ThreadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds used so far by another process (user and system), from /proc.
double ProcessCPUSeconds(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');  // the command name may hold spaces
  unsigned long long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A counter of etcd's metrics page: the sum of the values of the lines starting with name.
double EtcdMetric(const std::string& clientURL, const std::string& name) {
  std::string cmd = "curl -s " + clientURL + "/metrics";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  double total = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, p))
    if (std::strncmp(line, name.c_str(), name.size()) == 0 && (line[name.size()] == ' ' || line[name.size()] == '{'))
      total += std::atof(std::strrchr(line, ' ') + 1);
  pclose(p);
  return total;
}

// etcd's count of handled gRPC requests, from its metrics page.
int64_t EtcdRequests(const std::string& clientURL) {
  std::string cmd = "curl -s " + clientURL + "/metrics";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  pclose(p);
  int64_t total = 0;
  std::regex line(R"(^grpc_server_handled_total\{[^}]*grpc_type="unary"[^}]*\} (\d+))");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) total += std::atoll(m[1].str().c_str());
  }
  return total;
}

// The API-key store over the same keys, without revisions: the shake reads the record and
// writes the session unguarded.
class UnrevisionedStore : public api_keys::backends::ApiKeyBackend {
 public:
  explicit UnrevisionedStore(std::shared_ptr<cent_common::DAO> db) : inner_(std::move(db)) {}
  platform::Status DeleteAPIKey(const std::string& id) override { return inner_.DeleteAPIKey(id); }
  platform::Result<std::optional<api_keys::APIKey>> GetAPIKey(const std::string& id) override {
    return inner_.GetAPIKey(id);
  }
  platform::Status SetAPIKey(const api_keys::APIKey& key) override { return inner_.SetAPIKey(key); }
  platform::Result<std::unique_ptr<api_keys::backends::APIKeyStream>> StreamAPIKeys() override {
    return inner_.StreamAPIKeys();
  }
  platform::Status UpdateAPIKey(const api_keys::APIKey& key) override { return inner_.UpdateAPIKey(key); }

 private:
  api_keys::backends::EtcdBackend inner_;
};

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 5;
  std::vector<int> counts;
  for (std::istringstream in(argc > 2 ? argv[2] : "1,8"); in.good();) {
    int n = 0;
    char comma = 0;
    if (in >> n && n > 0) counts.push_back(n);
    in >> comma;
  }
  if (counts.empty()) counts = {1, 8};
  std::string dir = testsupport::MakeTempDir("bench-api-keys");
  sevlog::SetLogDir(dir);
  std::string err;
  auto etcd = testsupport::EtcdServer::Start({}, &err);
  if (!etcd) {
    std::fprintf(stderr, "etcd: %s\n", err.c_str());
    return 1;
  }
  auto dao = apikeystest::Dao(etcd->endpoint());
  const platform::Duration sessionTTL(300 * platform::Duration::Second);
  auto key = *tap::keys::GenerateKey(2048);
  std::string keyText = auth::Base64Encode(*tap::keys::MarshalPKCS1PrivateKey(key));
  {
    apikeystest::KeyServer maker(dao, sessionTTL);
    (void)maker.manager->CreateAPIKeyWithPublicKey("bench", {"g"}, platform::Duration(3600 * platform::Duration::Second),
                                                   *tap::keys::PublicOf(key));
  }

  auto pub = *tap::keys::FromPublic(*tap::keys::PublicOf(key));
  std::printf("%-40s %12s %12s %8s %14s %14s %14s %14s %14s %12s %8s %12s %12s %12s %12s\n", "run", "exchanges/s",
              "sign+verify/s", "ratio", "etcd req/exch", "CPU ms/exch", "clients ms/ex", "etcd CPU ms/ex",
              "fsync ms/exch", "store-only/s", "of it", "switches/ex", "ref ms/pair", "st-o ms/ex", "st-o etcd ms");
  // The store alone: the exchange's store requests with the same client, without HTTP, RSA
  // or bcrypt: the most exchanges the store allows. Guarded: the key-store record read at the
  // hand and the session written at the shake under the API-key record's revision. Before:
  // the same read, the API-key record read and the session written at the shake.
  auto sessionStore = std::make_shared<apikeystest::sessions::backends::etcdBackend>(dao);
  auto keyStore = std::make_shared<tap::keys::KeyETCDBackend>(dao);
  api_keys::backends::EtcdBackend apiKeys(dao);
  auto guard = (*apiKeys.GetCurrentAPIKey("bench"))->Guard;
  std::atomic<int64_t> storeSeq{0};
  auto session = [&] {
    auth::authentication::authenticators::sessions::Session s;
    s.Id = "store-" + std::to_string(storeSeq++);
    s.User.Name = "bench";
    s.Expiration = platform::Time::Now().Add(sessionTTL);
    return s;
  };
  auto storeOnlyGuarded = [&](int) {
    auto s = session();
    if (!keyStore->Get("bench").has_value()) return false;
    auto w = sessionStore->StoreSessionGuarded(s, {*guard});
    return w.has_value() && !w->has_value();
  };
  auto storeOnlyBefore = [&](int) {
    auto s = session();
    return keyStore->Get("bench").has_value() && apiKeys.GetAPIKey("bench").has_value() &&
           sessionStore->StoreSession(s).has_value();
  };
  for (int n : counts) {
    // The reference: RSA-2048 PKCS #1 v1.5 SHA-256 signature and its verification. It is
    // measured before and after each run (half as long) and the run is compared with the mean
    // of the two, so that a change of the machine's load during the runs shifts both sides.
    auto signVerify = [&](int) {
      unsigned char sig[512];
      size_t len = sizeof sig;
      const char msg[] = "the message that is signed";
      EVP_MD_CTX* s = EVP_MD_CTX_new();
      bool ok = EVP_DigestSignInit(s, nullptr, EVP_sha256(), nullptr, key.get()) > 0 &&
                EVP_DigestSign(s, sig, &len, reinterpret_cast<const unsigned char*>(msg), sizeof msg) > 0;
      EVP_MD_CTX_free(s);
      EVP_MD_CTX* v = EVP_MD_CTX_new();
      ok = ok && EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, key.get()) > 0 &&
           EVP_DigestVerify(v, sig, len, reinterpret_cast<const unsigned char*>(msg), sizeof msg) > 0;
      EVP_MD_CTX_free(v);
      return ok;
    };
    Measured refBefore = RateWithCPU(n, secs / 2, signVerify);
    // The reference around the run just made: the mean of the one before it and a new one
    // (the same for its CPU per pair, kept in refCPUms).
    double refCPUms = 0;
    auto reference = [&] {
      Measured after = RateWithCPU(n, secs / 2, signVerify);
      double mean = (refBefore.rate + after.rate) / 2;
      refCPUms = (refBefore.cpuMs + after.cpuMs) / 2;
      refBefore = after;
      return mean;
    };
    // The floor: the exchange's own crypto alone.
    tap::keys::OAEPKey sealer(pub), opener(key);
    Measured floor = RateWithCPU(n, secs, [&](int) {
      auto sealed = sealer.Encrypt("012345678901234567890123456");
      auto open = sealed ? opener.Decrypt(*sealed) : platform::Result<std::string>(sealed);
      auto hash = auth::BcryptHash("012345678901234567890123456789012345678901234567890123", 4);
      return open.has_value() && hash.has_value();
    });
    double raw = reference();
    std::printf("%-40s %12.1f %12.1f %8.3f %14s %14.2f %14s %14s %14s %12s %8s %12s %12.3f\n",
                (std::string("floor: decrypt+encrypt+bcrypt, ") + std::to_string(n) + (n == 1 ? " thread" : " threads"))
                    .c_str(),
                floor.rate, raw, floor.rate / raw, "-", floor.cpuMs, "-", "-", "-", "-", "-", "-", refCPUms);
    std::fflush(stdout);
    for (bool guarded : {true, false}) {
      auto server = std::make_unique<apikeystest::KeyServer>(
          dao, sessionTTL, nullptr,
          guarded ? nullptr : std::make_shared<UnrevisionedStore>(dao));
      std::vector<std::shared_ptr<api_keys::APIKeysClient>> clients;
      for (int i = 0; i < n; ++i) {
        auto plain = std::make_shared<http_clients::PlainHttpClient>(
            platform::httpclient::TransportOptions{}, platform::Duration(30 * platform::Duration::Second));
        clients.push_back(*api_keys::NewAPIKeyClient(keyText, "bench", plain));
      }
      // One exchange first, so that the measured ones find the record the server holds.
      (void)clients[0]->GetAuthToken(true, server->Base());
      int64_t etcdBefore = EtcdRequests(etcd->client_url());
      double fsyncBefore = EtcdMetric(etcd->client_url(), "etcd_disk_wal_fsync_duration_seconds_sum");
      double etcdCPUBefore = ProcessCPUSeconds(etcd->pid());
      double cpuBefore = CPUSeconds();
      int64_t switchesBefore = ContextSwitches();
      std::atomic<int64_t> exchanges{0};
      std::vector<double> clientCPU(size_t(n), 0.0);
      double rate = Rate(n, secs, [&](int i) {
        double t0 = ThreadCPUSeconds();
        bool ok = clients[i]->GetAuthToken(true, server->Base()).has_value();
        clientCPU[size_t(i)] += ThreadCPUSeconds() - t0;
        if (ok) ++exchanges;
        return ok;
      });
      double clientsCPU = 0;
      for (double c : clientCPU) clientsCPU += c;
      double cpu = CPUSeconds() - cpuBefore;
      double switches = double(ContextSwitches() - switchesBefore);
      double etcdCPU = ProcessCPUSeconds(etcd->pid()) - etcdCPUBefore;
      double fsync = EtcdMetric(etcd->client_url(), "etcd_disk_wal_fsync_duration_seconds_sum") - fsyncBefore;
      int64_t etcdAfter = EtcdRequests(etcd->client_url());
      double raw = reference();
      double perEtcd = exchanges ? double(etcdAfter - etcdBefore) / double(exchanges.load()) : 0;
      double ex = exchanges ? double(exchanges.load()) : 1;
      char name[80];
      std::snprintf(name, sizeof name, "hand+shake, %d client%s%s", n, n == 1 ? "" : "s",
                    guarded ? "" : " (before: 3 req)");
      double storeEtcdBefore = ProcessCPUSeconds(etcd->pid());
      auto storeStart = Clock::now();
      Measured store =
          RateWithCPU(n, secs, guarded ? std::function<bool(int)>(storeOnlyGuarded) : storeOnlyBefore);
      double storeOps = store.rate * std::chrono::duration<double>(Clock::now() - storeStart).count();
      double storeEtcdMs = storeOps > 0 ? (ProcessCPUSeconds(etcd->pid()) - storeEtcdBefore) * 1000 / storeOps : 0;
      std::printf("%-40s %12.1f %12.1f %8.3f %14.2f %14.2f %14.2f %14.2f %14.2f %12.1f %8.3f %12.1f %12.3f %12.3f %12.3f\n",
                  name, rate, raw, rate / raw, perEtcd, cpu * 1000 / ex, clientsCPU * 1000 / ex, etcdCPU * 1000 / ex,
                  fsync * 1000 / ex, store.rate, rate / store.rate, switches / ex, refCPUms, store.cpuMs, storeEtcdMs);
      if (guarded) {
        // What the exchange would reach with nothing of ours but its crypto costing anything,
        // on fully busy cores: the reference's CPU per pair over the floor's and etcd's.
        double zeroOurs = refCPUms / (floor.cpuMs + storeEtcdMs);
        char bound[80];
        std::snprintf(bound, sizeof bound, "bound: crypto + etcd only, %d client%s", n, n == 1 ? "" : "s");
        std::printf("%-40s %12s %12s %8.3f %14s %14.2f %14s %14.2f\n", bound, "-", "-", zeroOurs, "-", floor.cpuMs, "-",
                    storeEtcdMs);
      }
      std::fflush(stdout);
      server.reset();
      (void)dao->RemoveFromPrefix("/sessions");
    }
  }
  dao->Shutdown();
  etcd.reset();
  testsupport::RemoveTree(dir);
  return 0;
}
