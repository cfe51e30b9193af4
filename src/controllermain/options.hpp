// The controller's options: one table of 84 options, registered on the process option set by
// DoInit, and the settings derived from them once the command line, the ini file and the
// environment have been read.
#pragma once

#include <string>
#include <vector>

#include "appUtils/appUtils.hpp"
#include "etcdrunner/etcdrunner.hpp"
#include "platform/flag/flag.hpp"

namespace controllermain {

namespace flag = platform::flag;

// Option variables, in registration order (read from any thread; the ini re-reader may
// replace their values).
extern flag::Cell<bool> print_version;
extern flag::Cell<bool> standAloneMode;
extern flag::Cell<std::string> listen_addr;
extern flag::Cell<std::vector<std::string>> etcdEndpointsInput;
extern flag::Cell<std::string> queueAddr;
extern flag::Cell<bool> useQueueTLS;
extern flag::Cell<bool> queueEnableAuth;
extern flag::Cell<std::string> queueCAFile;
extern flag::Cell<std::string> queueServerCert;
extern flag::Cell<std::string> queueServerKey;
extern flag::Cell<platform::Duration> cleanQueuesInterval;
extern flag::Cell<std::vector<std::string>> queueEtcdEndpointsInput;
extern flag::Cell<int64_t> numWorkers;
extern flag::Cell<platform::Duration> schedulerInterval;
extern flag::Cell<platform::Duration> instanceTimeout;
extern flag::Cell<platform::Duration> instanceActiveTimeout;
extern flag::Cell<platform::Duration> nodeActiveTimeout;
extern flag::Cell<platform::Duration> etcdRequestTimeout;
extern flag::Cell<bool> useHttps;
extern flag::Cell<std::string> server_cert;
extern flag::Cell<std::string> server_key;
extern flag::Cell<bool> skip_tls_verification;
extern flag::Cell<std::vector<std::string>> cipherSuites;  // serverTLSConfig.CipherSuitNames
extern flag::Cell<std::string> minTLSVersion;              // serverTLSConfig.MinTLSVersion
extern flag::Cell<std::string> maxTLSVersion;              // serverTLSConfig.MaxTLSVersion
extern flag::Cell<bool> enableAuth;
extern flag::Cell<std::string> rootToken;
extern flag::Cell<std::string> caFile;
extern flag::Cell<std::string> client_key;
extern flag::Cell<std::string> keystorePass;
extern flag::Cell<std::string> root_cert;
extern flag::Cell<std::string> clientCert;
extern flag::Cell<std::string> clientCertKey;
extern flag::Cell<std::string> oidcProviderUrl;
extern flag::Cell<std::string> oidcClientId;
extern flag::Cell<std::string> oidcUserNameClaim;
extern flag::Cell<std::string> oidcGroupsClaim;
extern flag::Cell<std::string> oidcDisplayName;
extern flag::Cell<bool> enableApiKeyAuth;
extern flag::Cell<platform::Duration> apiKeysCleanInterval;
extern flag::Cell<platform::Duration> apiKeysSessionTTL;
extern flag::Cell<std::string> apiKeyClientString;
extern flag::Cell<std::string> apiKeyClientFile;
extern flag::Cell<std::string> apiKeyClientId;
extern flag::Cell<bool> runRegistry;
extern flag::Cell<std::string> registryBaseDir;
extern flag::Cell<bool> allowEmptyRegistry;
extern flag::Cell<std::string> local_registry_address;
extern flag::Cell<std::string> remote_registry_address;
extern flag::Cell<bool> enableRegistryAuthorization;
extern flag::Cell<bool> enableControllerAuthorization;
extern flag::Cell<bool> registryAccessLogs;
extern flag::Cell<std::string> registryListenAddress;
extern flag::Cell<std::vector<std::string>> pushRegistry;
extern flag::Cell<std::string> etcdName;                   // etcdServerConfig.Name
extern flag::Cell<std::string> etcdDataDir;                // etcdServerConfig.Dir
extern flag::Cell<std::string> etcdServerConfigLCUrlsInput;
extern flag::Cell<std::string> etcdServerConfigACUrlsInput;
extern flag::Cell<std::string> etcdServerConfigLPUrlsInput;
extern flag::Cell<std::string> etcdServerConfigAPUrlsInput;
extern flag::Cell<std::string> etcdInitialCluster;         // etcdServerConfig.InitialCluster
extern flag::Cell<std::string> etcdInitialClusterToken;    // etcdServerConfig.InitialClusterToken
extern flag::Cell<std::string> etcdClusterState;           // etcdServerConfig.ClusterState
extern flag::Cell<std::string> etcdAutoCompactionRetention;  // etcdServerConfig.AutoCompactionRetention
extern flag::Cell<std::string> etcdAutoCompactionMode;     // etcdServerConfig.AutoCompactionMode
extern flag::Cell<platform::Duration> defragDBInterval;
extern flag::Cell<std::string> etcdClientCert;
extern flag::Cell<std::string> etcdClientCertKey;
extern flag::Cell<bool> skip_etcd_tls_verification;
extern flag::Cell<bool> useEtcdTLS;
extern flag::Cell<std::string> etcdCaFile;
extern flag::Cell<bool> useEtcdLogin;
extern flag::Cell<std::string> etcdUserName;
extern flag::Cell<std::string> etcdPassword;
extern flag::Cell<bool> enableCentralLogging;
extern flag::Cell<bool> enableEventLogging;
extern flag::Cell<std::string> eventLogUrl;
extern flag::Cell<bool> manageMacAddresses;
extern flag::Cell<platform::Duration> cleanMacAddressesInterval;
extern flag::Cell<std::string> macAddressRange;
extern flag::Cell<int64_t> macAddressRequestMaxRetries;
extern flag::Cell<platform::Duration> macAddressRangeFillInterval;
extern flag::Cell<bool> allow_cors;
extern flag::Cell<double> vramThreshold;

// Settings derived by DoInit from the option values (computed once; later ini re-reads do not
// change them).
extern appUtils::TLSCerts clientTLSCerts;
extern appUtils::TLSCerts etcdTLSCerts;
extern appUtils::ServerTLSConfig serverTLSConfig;
extern appUtils::ServerTLSConfig queueTLSConfig;
extern std::vector<std::string> etcdEndpoints;
extern std::vector<std::string> queueEtcdEndpoints;
extern etcdrunner::ETCDServerConfig etcdServerConfig;

// Registers the controller's 84 options on the set, in table order, each with its default.
void RegisterOptions(flag::FlagSet& set);

// Computes the derived settings above from the current option values.
void DeriveSettings();

// Registers the log's options and the controller's, reads the ini file (which parses the
// command line again), applies the environment fallback with the KOVA prefix, derives the
// settings and discards the process's plain log output.
void DoInit(int argc, char** argv);

}  // namespace controllermain
