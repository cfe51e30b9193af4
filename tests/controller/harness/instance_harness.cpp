// The controller's instance road as a process of its own, for tests that kill it: the worker
// loops and the queue API on a free loopback port over a given etcd and registry. It prints
// {"port":N} once serving, then takes one JSON command per line on standard input and answers
// each with one JSON line on standard output:
//   {"op":"start","request":{...start request body...}}   -> {"op":"start","id":...} or "error"
//   {"op":"terminate","id":"..."}                          -> {"op":"terminate"} or "error"
//   {"op":"update","instance":{...instance JSON...}}       -> {"op":"update"} or "error"
//   {"op":"confignode","node":"N","request":{...ConfigNode body...}} -> {"op":"confignode"} or "error"
//   {"op":"addtogroups","nodes":[...],"groups":[...]}    -> {"op":"addtogroups"} or "error"
// A command's "tag" comes back in its answer. The agent package table is served under /pkg.
// Options: --etcd host:port --registry URL --workers N --instance-time-out seconds
//          --scheduling-lease seconds --look-pause-ms ms --reserve-ms ms --sweep-ms ms
//          --parallel N --events URL --log-dir DIR --v N --listen host:port
//          --manage-mac 1 --mac-range FROM-TO --version V --marker-ttl seconds
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agentpackages/pkgs.hpp"
#include "controller/controller.hpp"
#include "controller/start_request.hpp"
#include "db/etcd_client.hpp"
#include "db/mac_provider_client.hpp"
#include "macAddressManager/mac_address_manager.hpp"
#include "macaddressprovider/provider.hpp"
#include "eventLog/eventLog.hpp"
#include "http_clients/http_clients.hpp"
#include "kovaqueue/api.hpp"
#include "kovaqueue/backend_etcd.hpp"
#include "kovaqueue/manager.hpp"
#include "platform/fileserver/fileserver.hpp"
#include "platform/httpserver/server.hpp"
#include "platform/json/json.hpp"
#include "platform/router/router.hpp"
#include "sevlog/sevlog.hpp"

using platform::Duration;

namespace {

// Gives the value after the first argument equal to name, or def when there is none. The loop
// stops one short of the end, so an option without a value is ignored.
std::string Arg(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return def;
}

std::mutex outMu;

// Called from several threads, so the lock keeps lines whole. Line breaks inside strings are
// escaped by the dump, so one answer stays one line, and invalid UTF-8 is replaced instead of
// throwing. The flush matters because standard output to a pipe is buffered.
void Answer(const nlohmann::json& j) {
  std::lock_guard lk(outMu);
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string etcdEndpoint = Arg(argc, argv, "--etcd", "");
  std::string registry = Arg(argc, argv, "--registry", "");
  std::string logDir = Arg(argc, argv, "--log-dir", "");
  // The store is the one option without a usable default. Exit status 2 marks this usage error;
  // later setup failures return 1.
  if (etcdEndpoint.empty()) {
    fprintf(stderr, "instance_harness: --etcd is required\n");
    return 2;
  }
  if (!logDir.empty()) sevlog::SetLogDir(logDir);
  // Keeps log lines out of standard error, where the harness prints its own failure messages.
  sevlog::SetAlsoToStderr(false);
  (void)sevlog::SetVerbosity(Arg(argc, argv, "--v", "0"));
  std::string events = Arg(argc, argv, "--events", "");
  if (!events.empty()) eventLog::MakeAgent([events] { return events; });

  http_clients::KovaHTTPClientConfig hc;
  hc.RequestTimeout = Duration(5 * Duration::Second);
  http_clients::SetClientConfiguration(hc);

  // Used for the queue store and again for the MAC pool client below, so both talk to the same
  // etcd.
  db::etcd::Config qcfg;
  qcfg.Client.endpoints = {etcdEndpoint};
  qcfg.Client.dial_timeout = Duration(5 * Duration::Second);
  qcfg.RequestTimeout = Duration(5 * Duration::Second);
  auto backend = std::make_shared<kovaqueue::EtcdQueueBackend>(qcfg);
  if (auto s = backend->Connect(); !s) {
    fprintf(stderr, "instance_harness: queue store: %s\n", s.error().text().c_str());
    return 1;
  }
  kovaqueue::QueueTimings timings;
  // How often the queue's timed work runs: a minute by default, less for tests that cannot wait
  // that long.
  timings.tickTime = Duration(std::stoll(Arg(argc, argv, "--sweep-ms", "60000")) * Duration::Millisecond);
  auto manager = std::make_shared<kovaqueue::HTTPQueueManager>(backend, timings);
  auto dao = db::ConnectEtcdClient({etcdEndpoint}, Duration(5 * Duration::Second), db::etcd::Config{}, false);
  if (!dao) {
    fprintf(stderr, "instance_harness: store: %s\n", dao.error().text().c_str());
    return 1;
  }
  controller::Config cfg;
  cfg.NumWorkers = std::stoll(Arg(argc, argv, "--workers", "2"));
  cfg.Version = Arg(argc, argv, "--version", "");
  // Has to fit the /pkg route below: the prefix is stripped there, and the file server is asked
  // for /KovaAgent.pkg.
  cfg.AgentPath = "/pkg/KovaAgent.pkg";
  cfg.LocalRegistryAddress = registry;
  cfg.RemoteRegistryAddress = registry;
  cfg.InstanceExpirationTimeout = Duration(std::stoll(Arg(argc, argv, "--instance-time-out", "60")) * Duration::Second);
  std::string macRange = Arg(argc, argv, "--mac-range", "");
  // A range implies management: --mac-range alone sets both flags, while --manage-mac 1 alone
  // leaves the range flag off.
  cfg.ManageMacAddresses = Arg(argc, argv, "--manage-mac", "") == "1" || !macRange.empty();
  cfg.UseMacAddrRange = !macRange.empty();
  auto c = controller::NewController(manager, *dao, cfg);
  if (!c) {
    fprintf(stderr, "instance_harness: controller: %s\n", c.error().text().c_str());
    return 1;
  }
  auto ctl = *c;
  if (cfg.ManageMacAddresses)
    ctl->MacManager = std::make_shared<macAddressManager::MacAddressManager>(
        std::make_shared<macAddressManager::EtcdMacAddressManager>(*dao));
  if (!macRange.empty()) {
    auto ends = macaddressprovider::ValidateInput(macRange);
    auto poolClient = std::make_shared<db::EtcdMacAddrProviderClient>(qcfg);
    // The order matters: the pool store is contacted only when the range could be parsed, and ends
    // is read below only after this check.
    if (!ends || !poolClient->Connect()) {
      fprintf(stderr, "instance_harness: bad MAC range or pool store\n");
      return 1;
    }
    ctl->MacProvider = std::make_shared<macaddressprovider::Provider>(
        std::make_shared<macaddressprovider::EtcdDataProvider>(poolClient, 100), ends->first, ends->second);
    // A failed fill is reported but does not stop the start.
    if (auto s = ctl->FillMacAddressRangeIfDefined(); !s)
      fprintf(stderr, "instance_harness: filling the MAC range: %s\n", s.error().text().c_str());
  }
  // These timings are set before Listen starts the worker loops, so no loop runs with other values
  // first.
  ctl->SchedulingLease = Duration(std::stoll(Arg(argc, argv, "--scheduling-lease", "300")) * Duration::Second);
  ctl->StartRequestLookPause = Duration(std::stoll(Arg(argc, argv, "--look-pause-ms", "2000")) * Duration::Millisecond);
  ctl->ReserveTimeout = Duration(std::stoll(Arg(argc, argv, "--reserve-ms", "15000")) * Duration::Millisecond);
  ctl->NodeRequestMarkerTTL = Duration(std::stoll(Arg(argc, argv, "--marker-ttl", "300")) * Duration::Second);

  // Serves the same manager that the controller was given, so both sides see one queue.
  kovaqueue::QueueAPI api(manager);
  platform::router::Router router;
  api.RegisterRoutes(router.PathPrefix("/queue").Subrouter());
  router.PathPrefix("/pkg").Methods({"GET"}).HandlerFunc(
      platform::fileserver::StripPrefix("/pkg", platform::fileserver::FileServer(agentpackages::Pkgs())));
  platform::httpserver::Server server(router.AsHandler());
  // Port 0 lets the system choose a free port, and Listen returns the one really bound. That
  // number goes to the parent process.
  auto port = server.Listen(Arg(argc, argv, "--listen", "127.0.0.1:0"));
  if (!port || !server.Start()) {
    fprintf(stderr, "instance_harness: cannot serve the queue API\n");
    return 1;
  }
  // The server is already up when the worker loops start, and the port is announced last. A parent
  // that has read that line can send commands and reach the queue at once.
  ctl->Listen();
  Answer({{"port", *port}});

  // Commands run on --parallel threads; answers carry the command's "tag" to be matched.
  auto handle = [&](const std::string& line) {
    // With exceptions off, broken JSON gives a discarded value. The error answer for it carries no
    // tag, because none can be relied on.
    nlohmann::json cmd = nlohmann::json::parse(line, nullptr, false);
    if (cmd.is_discarded() || !cmd.contains("op")) {
      Answer({{"error", "bad command"}});
      return;
    }
    std::string op = cmd["op"];
    nlohmann::json out = {{"op", op}};
    if (cmd.contains("tag")) out["tag"] = cmd["tag"];
    if (op == "start") {
      controller::StartVMRequest req;
      // The request part is turned back into text and decoded by the platform's own JSON code, so
      // its rules for the request type apply.
      auto s = platform::json::Unmarshal(cmd["request"].dump(), req);
      if (!s) {
        out["error"] = s.error().text();
      } else if (auto id = ctl->StartVM(req)) {
        out["id"] = *id;
      } else {
        out["error"] = id.error().text();
      }
    } else if (op == "terminate") {
      if (auto s = ctl->TerminateVM(cmd["id"]); !s) out["error"] = s.error().text();
    } else if (op == "update") {
      cent_common::Instance inst;
      auto s = platform::json::Unmarshal(cmd["instance"].dump(), inst);
      // s holds the first failure: after a bad decode the controller is not called, and the decode
      // error is what gets answered.
      if (s) s = ctl->UpdateInstance(inst);
      if (!s) out["error"] = s.error().text();
    } else if (op == "confignode") {
      cent_common::ConfigNodeRequest req;
      auto s = platform::json::Unmarshal(cmd["request"].dump(), req);
      // A missing node name is passed on as an empty string, and the controller decides what to
      // answer.
      if (s) s = ctl->ConfigNode(cmd.value("node", ""), req);
      if (!s) out["error"] = s.error().text();
    } else if (op == "addtogroups") {
      auto s = ctl->AddNodesToGroups(cmd["nodes"].get<std::vector<std::string>>(),
                                     cmd["groups"].get<std::vector<std::string>>());
      if (!s) out["error"] = s.error().text();
    } else {
      out["error"] = "unknown op";
    }
    Answer(out);
  };
  // Guards lines and eof, which the reading thread shares with the command threads.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool eof = false;
  std::vector<std::thread> threads;
  // With one thread, commands run in the order they came. With more, a quick command can be
  // answered before an earlier slow one, which is why tags exist.
  int parallel = std::stoi(Arg(argc, argv, "--parallel", "1"));
  for (int i = 0; i < parallel; ++i)
    threads.emplace_back([&] {
      while (true) {
        std::string line;
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return eof || !lines.empty(); });
          // The end of input alone does not stop a thread: it leaves only once the queue is empty,
          // so commands already read still get their answers.
          if (lines.empty()) return;
          line = std::move(lines.front());
          lines.pop_front();
        }
        // Runs outside the lock, so a slow start blocks neither the reader nor the other threads.
        handle(line);
      }
    });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::lock_guard lk(mu);
    lines.push_back(line);
    cv.notify_one();
  }
  {
    std::lock_guard lk(mu);
    // Set under the lock, so a thread cannot test the condition, miss the change and then sleep
    // through the wake-up.
    eof = true;
    cv.notify_all();
  }
  // Joined before anything is stopped, because the threads still use the controller and local
  // variables by reference. Closing standard input is thus the orderly way to end the process.
  for (auto& t : threads) t.join();
  manager->Stop();
  ctl->Stop();
  server.Stop();
  sevlog::Flush();
  return 0;
}
