// The built-in registry as a process of its own, for the HTTP tests:
//   registry_server_main BASE_DIR PUBLIC_ADDRESS INTERNAL_ADDRESS [key=value ...]
// keys: auth, authz, access-logs, api-keys (1 to enable), root-token, cert, key, ca, version,
// session-ttl and clean-interval (durations such as "2s").
// Runs RunRegistryServer with that configuration, prints "ports PUBLIC INTERNAL" once both
// listeners accept, and stops on SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/gotime/gotime.hpp"
#include "registry/embed/embed.hpp"
#include "sevlog/sevlog.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: registry_server_main BASE_DIR PUBLIC INTERNAL [key=value ...]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sevlog::SetToStderr(true);
  std::map<std::string, std::string> opt;
  for (int i = 4; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (eq) opt[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
  }
  registry::embed::RegistryEmbedConfig c;
  c.Version = opt.count("version") ? opt["version"] : "test-version";
  c.BaseDir = argv[1];
  c.ListenAddress = argv[2];
  c.InternalListenAddress = argv[3];
  c.EnableAuth = opt["auth"] == "1";
  c.EnableAuthorization = opt["authz"] == "1";
  c.AccessLogs = opt["access-logs"] == "1";
  c.RootToken = opt["root-token"];
  c.EnableApiKeyAuth = opt["api-keys"] == "1";
  c.ApiKeysSessionTTL = platform::ParseDuration(opt.count("session-ttl") ? opt["session-ttl"] : "5m").value();
  c.ApiKeysCleanInterval = platform::ParseDuration(opt.count("clean-interval") ? opt["clean-interval"] : "4h").value();
  if (opt.count("cert")) {
    c.UseHttps = true;
    c.ServerTLSConfig.CertPath = opt["cert"];
    c.ServerTLSConfig.CertKeyPath = opt["key"];
    c.ServerTLSConfig.CAFilePath = opt["ca"];
  }
  registry::embed::RegisterFlags();
  registry::embed::RunRegistryServer(c);
  std::printf("ports %u %u\n", unsigned(registry::embed::PublicPort()), unsigned(registry::embed::InternalPort()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  registry::embed::StopRegistryServer();
  sevlog::Flush();
  return 0;
}
