// The controller's start-up sequence: Main runs its steps in order, each creating one of the
// process-wide services, and ends serving the HTTP front.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/etcd/base_client.hpp"
#include "platform/errors/error.hpp"

namespace db {
class EtcdClient;
}
namespace controller {
class Controller;
}

namespace controllermain {

// The version text the entry passes to Main.
extern std::string version;

// Runs the start-up sequence; returns only for -version (status 0), otherwise serves the HTTP
// front until the process ends.
int Main(const std::string& versionText);

// The settings of the four store clients. With use-etcd-tls, TLS settings that cannot be
// built are an error (the password would otherwise travel in clear).
struct StoreClientSettings {
  db::etcd::Config queueManager;  // queue-etcd-endpoints when given, else etcd-endpoints
  db::etcd::Config scheduler;     // etcd-endpoints
  db::etcd::Config macPool;       // etcd-endpoints
  db::etcd::Config dao;           // etcd-endpoints; TLS and login only outside standalone mode
  bool daoLogin = false;          // use-etcd-login
};
platform::Result<StoreClientSettings> BuildStoreClientSettings();

// The data-access object over etcd-endpoints; failures end the process (Fatal).
std::shared_ptr<db::EtcdClient> initDAO(const StoreClientSettings& settings);

// Connects the scheduler's store client on etcd-endpoints and starts the process-wide
// scheduler with scheduler-interval (refused when zero or less).
platform::Status InitScheduler(db::etcd::Config settings);

// MAC-address management: installs the reservation manager over the data-access object and,
// with a range, the pool on a store client of its own. True when a range was given and is
// valid; a range that does not parse ends the process with status 1.
bool initMacAddresses(std::shared_ptr<db::EtcdClient> dao, const db::etcd::Config& poolSettings);

// The directory the levelled log writes to, which the cleaner and the log agent work on.
std::string getLogDir();

// Starts the daily log cleaner (stopped with the process).
void initCleanLogs();

// Starts the log agent and the event agent when their options ask for them.
void initCentralLogging(std::shared_ptr<controller::Controller> ctl);

// The registry address nodes use when the built-in registry runs and kova-registry is empty:
// the scheme, the host's address and the port of the registry's listen address
// ("http://10.1.2.3:8089"; an IPv6 host in brackets).
std::string DefaultRemoteRegistryAddress(bool https, const std::string& hostIP, const std::string& listenAddress);

}  // namespace controllermain
