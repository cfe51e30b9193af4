/*
 * Keeps the controller's option values in global cells and turns them into settings that start-up
 * can use. A private table ties each option name to its cell, default text and help text;
 * RegisterOptions walks the table, gives the cells their defaults and registers them on the set it
 * receives. DoInit then lets the configuration sources change the cells, after which
 * DeriveSettings copies the results into plain TLS, endpoint and store-server structs. Start-up
 * code reads both layers: the cells through Get at the moment of use, the structs as a snapshot.
 * DoInit must therefore finish before Main or BuildStoreClientSettings runs.
 */
#include "controllermain/options.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>

#include "cfgfile/cfgfile.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "sevlog/sevlog.hpp"
#include "utils/tls_names.hpp"

namespace controllermain {

using platform::Duration;

// The definitions carry no defaults: those stand as text in Table and reach the cells through
// RegisterOptions, so a cell read before DoInit does not yet hold its documented default. A new
// option needs three entries: the extern declaration in options.hpp, the cell here and a row in
// Table.
flag::Cell<bool> print_version;
// Besides starting the embedded store, this makes BuildStoreClientSettings leave TLS and login out
// of the data-access object's client. The queue, scheduler and MAC pool clients get them in either
// mode.
flag::Cell<bool> standAloneMode;
flag::Cell<std::string> listen_addr;
flag::Cell<std::vector<std::string>> etcdEndpointsInput;
flag::Cell<std::string> queueAddr;
flag::Cell<bool> useQueueTLS;
flag::Cell<bool> queueEnableAuth;
flag::Cell<std::string> queueCAFile;
flag::Cell<std::string> queueServerCert;
flag::Cell<std::string> queueServerKey;
flag::Cell<Duration> cleanQueuesInterval;
flag::Cell<std::vector<std::string>> queueEtcdEndpointsInput;
flag::Cell<int64_t> numWorkers;
flag::Cell<Duration> schedulerInterval;
flag::Cell<Duration> instanceTimeout;
flag::Cell<Duration> instanceActiveTimeout;
flag::Cell<Duration> nodeActiveTimeout;
flag::Cell<Duration> etcdRequestTimeout;
flag::Cell<bool> useHttps;
flag::Cell<std::string> server_cert;
flag::Cell<std::string> server_key;
flag::Cell<bool> skip_tls_verification;
flag::Cell<std::vector<std::string>> cipherSuites;
flag::Cell<std::string> minTLSVersion;
flag::Cell<std::string> maxTLSVersion;
// Feeds two places: client authentication in serverTLSConfig, and EnableAuth of the built-in
// registry. The queue has its own switch, queueEnableAuth.
flag::Cell<bool> enableAuth;
flag::Cell<std::string> rootToken;
flag::Cell<std::string> caFile;
flag::Cell<std::string> client_key;
flag::Cell<std::string> keystorePass;
flag::Cell<std::string> root_cert;
flag::Cell<std::string> clientCert;
flag::Cell<std::string> clientCertKey;
flag::Cell<std::string> oidcProviderUrl;
flag::Cell<std::string> oidcClientId;
flag::Cell<std::string> oidcUserNameClaim;
flag::Cell<std::string> oidcGroupsClaim;
flag::Cell<std::string> oidcDisplayName;
flag::Cell<bool> enableApiKeyAuth;
flag::Cell<Duration> apiKeysCleanInterval;
flag::Cell<Duration> apiKeysSessionTTL;
// Read only when apiKeyClientId is not empty. Main starts from this string and replaces it with
// the key taken from apiKeyClientFile if a file is named; when the key is still empty after that,
// the process ends with status 1.
flag::Cell<std::string> apiKeyClientString;
flag::Cell<std::string> apiKeyClientFile;
flag::Cell<std::string> apiKeyClientId;
flag::Cell<bool> runRegistry;
flag::Cell<std::string> registryBaseDir;
flag::Cell<bool> allowEmptyRegistry;
flag::Cell<std::string> local_registry_address;
// If this is empty and the built-in registry runs, Main fills it with the host's IP address, the
// port part of registryListenAddress (":8089" by default) and the scheme chosen by useHttps. If it
// is still empty afterwards, the process ends with status 255 unless allowEmptyRegistry is set.
flag::Cell<std::string> remote_registry_address;
flag::Cell<bool> enableRegistryAuthorization;
flag::Cell<bool> enableControllerAuthorization;
flag::Cell<bool> registryAccessLogs;
flag::Cell<std::string> registryListenAddress;
flag::Cell<std::vector<std::string>> pushRegistry;
flag::Cell<std::string> etcdName;
flag::Cell<std::string> etcdDataDir;
flag::Cell<std::string> etcdServerConfigLCUrlsInput;
flag::Cell<std::string> etcdServerConfigACUrlsInput;
flag::Cell<std::string> etcdServerConfigLPUrlsInput;
flag::Cell<std::string> etcdServerConfigAPUrlsInput;
flag::Cell<std::string> etcdInitialCluster;
flag::Cell<std::string> etcdInitialClusterToken;
flag::Cell<std::string> etcdClusterState;
// Kept as text, unlike the Duration options, because its meaning depends on the compaction mode:
// "30m" is a time span in periodic mode, while revision mode expects a number of revisions.
flag::Cell<std::string> etcdAutoCompactionRetention;
flag::Cell<std::string> etcdAutoCompactionMode;
flag::Cell<Duration> defragDBInterval;
flag::Cell<std::string> etcdClientCert;
flag::Cell<std::string> etcdClientCertKey;
flag::Cell<bool> skip_etcd_tls_verification;
flag::Cell<bool> useEtcdTLS;
flag::Cell<std::string> etcdCaFile;
// BuildStoreClientSettings copies the user name and password into the store clients only when this
// is true; setting those two options alone has no effect there.
flag::Cell<bool> useEtcdLogin;
flag::Cell<std::string> etcdUserName;
flag::Cell<std::string> etcdPassword;
flag::Cell<bool> enableCentralLogging;
flag::Cell<bool> enableEventLogging;
flag::Cell<std::string> eventLogUrl;
flag::Cell<bool> manageMacAddresses;
flag::Cell<Duration> cleanMacAddressesInterval;
// Looked at only when manageMacAddresses is true. An empty range is allowed: MAC addresses are
// then managed without a pool, since initMacAddresses returns false and UseMacAddrRange stays off.
// A range that fails validation ends the process with status 1.
flag::Cell<std::string> macAddressRange;
flag::Cell<int64_t> macAddressRequestMaxRetries;
flag::Cell<Duration> macAddressRangeFillInterval;
flag::Cell<bool> allow_cors;
flag::Cell<double> vramThreshold;

// The derived settings are plain objects, not cells, and have no lock. They can be read freely
// from threads only because DeriveSettings writes them during DoInit, before Main starts its
// threads.
appUtils::TLSCerts clientTLSCerts;
appUtils::TLSCerts etcdTLSCerts;
appUtils::ServerTLSConfig serverTLSConfig;
appUtils::ServerTLSConfig queueTLSConfig;
std::vector<std::string> etcdEndpoints;
std::vector<std::string> queueEtcdEndpoints;
// Filled in both modes, but handed to the embedded store server only in standalone mode.
etcdrunner::ETCDServerConfig etcdServerConfig;

namespace {

using Var = std::variant<flag::Cell<bool>*, flag::Cell<int64_t>*, flag::Cell<double>*, flag::Cell<Duration>*,
                         flag::Cell<std::string>*, flag::Cell<std::vector<std::string>>*>;

// One option: name, variable, default in its text form, help text, and whether its value is
// a credential (masked wherever option values are logged).
struct OptionRow {
  // A plain pointer is enough because the rows use string literals, which outlive the temporary
  // table.
  const char* name;
  // Points at one of the global cells above and owns nothing. The cell's type, held as the
  // variant's alternative, decides how the option's text is parsed, so a row needs no separate
  // type field.
  Var var;
  // Must be readable by the parser of the cell's type, such as "20s" for a Duration or "100" for
  // an integer.
  const char* def;
  // An owning string, since some help texts are put together at run time from the TLS name lists
  // or the standalone suffix.
  std::string usage;
  // False unless a row says otherwise, so a row for a new credential has to end with an explicit
  // true; without it Main's list of given options would show the value in clear.
  bool secret = false;
};

// Puts the separator before every name but the first, so {"A", "B"} gives "A, B", one name stands
// alone and an empty list gives an empty text.
std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// The table, in registration order. The peer URLs of the embedded store default to loopback:
// a single member needs no peer port on the network.
std::vector<OptionRow> Table() {
  // The names come from utils rather than from a fixed text, so the help follows the suites and
  // versions that utils lists.
  const std::string suites = Joined(utils::GetTLSCipherSuitesNames());
  const std::string versions = Joined(utils::GetTLSVersionNames());
  const char* kStandaloneOnly = " (only available in standalone mode)";
  // Only extends the help text: "The name for your ETCD server" becomes "The name for your ETCD
  // server (only available in standalone mode)". It does not restrict when the option is accepted.
  auto standalone = [&](const char* text) { return std::string(text) + kStandaloneOnly; };
  // Each row takes the address of its cell, and that address selects the matching variant
  // alternative. A row that names the wrong cell of the same type still compiles, while a default
  // that does not suit a scalar cell's type shows up at start, when RegisterOptions parses it.
  return {
      {"version", &print_version, "false", "Prints controller version and exits"},
      {"standalone", &standAloneMode, "false",
       "Run controller service, the built in registry, and etcd database together. Not including this option runs "
       "only the controller service"},
      {"listen_addr", &listen_addr, ":80",
       "The address and/or port the controller will listen on (format: \"[address]:port\")"},
      {"etcd-endpoints", &etcdEndpointsInput, "127.0.0.1:2379",
       standalone("A comma seperated list of ETCD addresses the controller will connect to")},
      {"queue-addr", &queueAddr, "", "The address to use for the queue (format: \"http[s]://address:[port]\")"},
      {"use-queue-tls", &useQueueTLS, "false", "Enable queue HTTPS/TLS"},
      {"enable-queue-auth", &queueEnableAuth, "false", "Enable queue Authentication"},
      {"queue-ca-cert", &queueCAFile, "", "The HTTPS/TLS CA cert for the queue"},
      {"queue-server-cert", &queueServerCert, "", "The HTTPS/TLS certificate file in PEM format for the queue"},
      {"queue-server-key", &queueServerKey, "", "The HTTPS/TLS private key in PEM format for the queue"},
      {"clean-queues-interval", &cleanQueuesInterval, "1h",
       "The interval to clean the queues (delete any tasks older than 24 hours), 0 to disable"},
      {"queue-etcd-endpoints", &queueEtcdEndpointsInput, "",
       standalone("A comma seperated list of ETCD endpoints to use for queue data")},
      {"num-workers", &numWorkers, "2", "The number of concurrent workers (node task handlers)"},
      {"scheduler-interval", &schedulerInterval, "30m", "The interval for checking scheduled tasks"},
      {"instance-time-out", &instanceTimeout, "1m", "The time that instances stay in 'Terminated' state"},
      {"instance-active-timeout", &instanceActiveTimeout, "2m",
       "How long before an instance is declared as 'not communicating'"},
      {"node-active-timeout", &nodeActiveTimeout, "2m", "How long before a node is declared as 'offline'"},
      {"etcd-request-timeout", &etcdRequestTimeout, "20s", "Client side timeout for ETCD requests"},
      {"use-https", &useHttps, "false",
       "Enable HTTPS/TLS protocol for the controller UI and API (requires server-cert & server-key)"},
      {"server-cert", &server_cert, "", "HTTPS/TLS certificate file in PEM format"},
      {"server-key", &server_key, "", "HTTPS/TLS certificate private key file in PEM format"},
      {"skip-tls-verification", &skip_tls_verification, "false",
       "Don't verify the HTTPS/TLS certificates (for self-signed certs)"},
      {"cipher-suites", &cipherSuites, "",
       platform::Sprintf("A list of cipher suites to use for HTTPS/TLS. Supported Options: %v", suites)},
      {"min-tls-version", &minTLSVersion, "",
       platform::Sprintf("The min tls version to use with HTTPS/TLS. Supported Options: %v", versions)},
      {"max-tls-version", &maxTLSVersion, "",
       platform::Sprintf("The max tls version to use with HTTPS/TLS. Supported Options: %v", versions)},
      {"enable-auth", &enableAuth, "false", "Enable Authentication (Root Token, Certificate, SSO/OpenID or API Keys)"},
      {"root-token", &rootToken, "", "Sets the root token that will be used for accessing the Controller UI", true},
      {"ca-cert", &caFile, "",
       "(Certificate Authentication) The CA/root cert used to authenticate incoming requests/certs"},
      {"client-keystore", &client_key, "",
       "(Certificate Authentication) A client keystore file in pkcs12 format; The Controller will use this when "
       "making http requests, mainly to the Registry"},
      {"client-keypass", &keystorePass, "",
       "(Certificate Authentication) Password for certificate and keystore (optional)", true},
      {"root-cert", &root_cert, "", "(Certificate Authentication) Alias of ca-cert"},
      {"client-cert", &clientCert, "",
       "(Certificate Authentication) The Controller will use this when making http requests, mainly to the Registry"},
      {"client-cert-key", &clientCertKey, "",
       "(Certificate Authentication) The Controller will use this when making http requests, mainly to the Registry"},
      {"oidc-provider-url", &oidcProviderUrl, "", "(OpenID/SSO) Provider url"},
      {"oidc-client-id", &oidcClientId, "", "(OpenID/SSO) Client id"},
      {"oidc-username-claim", &oidcUserNameClaim, "", "(OpenID/SSO) Claim key to use for user name, defaults to name"},
      {"oidc-groups-claim", &oidcGroupsClaim, "groups", "(OpenID/SSO) Claim key to use for groups, defaults to groups"},
      {"oidc-display-name", &oidcDisplayName, "", "(OpenID/SSO) Name to display on login page"},
      {"enable-api-keys", &enableApiKeyAuth, "false", "Enable API Key Authentication"},
      {"api-keys-cleaning-interval", &apiKeysCleanInterval, "4h", "Interval for cleaning of expired api keys"},
      {"api-keys-session-ttl", &apiKeysSessionTTL, "5m", "API Keys session time before expiration"},
      {"api-key-string", &apiKeyClientString, "", "API Key client string used for authentiation", true},
      {"api-key-file", &apiKeyClientFile, "",
       "API Key client file used for authentiation. Takes precedence over api-key-string"},
      {"api-key-id", &apiKeyClientId, "", "API Key client id used for authentiation"},
      {"run-registry", &runRegistry, "false",
       "Run Built-in Registry (useful if not using standalone mode, but you still want the controller and registry "
       "to run together)"},
      {"registry-base-path", &registryBaseDir, "", "Built-in Registry's data storage path"},
      {"allow-empty-registry", &allowEmptyRegistry, "false",
       "Allow controller to start without an external registry address"},
      {"local-kova-registry", &local_registry_address, "",
       "This parameter is for situations where the Controller and Registry are on the same network and you want to "
       "use localhost/local DNS for communication between them (format: \"http[s]://address:[port]\")"},
      {"kova-registry", &remote_registry_address, "",
       "Kova Registry address that will be used by Nodes to pull/download VM Templates and Tags (format: "
       "\"http[s]://address:[port]\")"},
      {"enable-registry-authorization", &enableRegistryAuthorization, "false",
       "Enable Authorization for the built in Registry"},
      {"enable-controller-authorization", &enableControllerAuthorization, "false",
       "Enable Authorization for the Controller"},
      {"registry-access-logs", &registryAccessLogs, "false", "Enables registry access logs"},
      {"registry-listen-address", &registryListenAddress, ":8089", "Address for built in Registry to listen on"},
      {"push-registry", &pushRegistry, "", "Define a list of registry addresses to use for push operations"},
      {"name", &etcdName, "kova-etcd", standalone("The name for your ETCD server")},
      {"data-dir", &etcdDataDir, "/tmp/etcd-data", standalone("The ETCD data directory location")},
      {"listen-client-urls", &etcdServerConfigLCUrlsInput, "http://127.0.0.1:2379",
       standalone("A comma separated list client urls for ETCD to use")},
      {"advertise-client-urls", &etcdServerConfigACUrlsInput, "http://127.0.0.1:2379",
       standalone("A comma separated list of client urls for ETCD to advertise")},
      {"listen-peer-urls", &etcdServerConfigLPUrlsInput, "http://127.0.0.1:2380",
       standalone("A comma separated list of peer urls for ETCD to use")},
      {"initial-advertise-peer-urls", &etcdServerConfigAPUrlsInput, "http://127.0.0.1:2380",
       standalone("A comma separated list of peer urls for ETCD to advertise")},
      {"initial-cluster", &etcdInitialCluster, "kova-etcd=http://127.0.0.1:2380",
       standalone("The initial ETCD cluster configuration for bootstrapping")},
      {"initial-cluster-token", &etcdInitialClusterToken, "etcd-server",
       standalone("The cluster token used in ETCD during bootstrap")},
      {"initial-cluster-state", &etcdClusterState, "new",
       standalone("The initial cluster state for ETCD ('new' or 'existing')")},
      {"auto-compaction-retention", &etcdAutoCompactionRetention, "30m",
       standalone("The ETCD auto compaction retention length (0 is disabled)")},
      {"auto-compaction-mode", &etcdAutoCompactionMode, "periodic",
       standalone("The ETCD auto compaction mode, ('periodic' or 'revision')")},
      {"defrag-db-interval", &defragDBInterval, "3h", "The interval for defragging ETCD (0 is disable)"},
      {"etcd-cert", &etcdClientCert, "",
       "(Etcd Certificate Authentication) The Etcd client will use this when connecting to the cluster"},
      {"etcd-cert-key", &etcdClientCertKey, "",
       "(Etcd Certificate Authentication)The Etcd client will use this when connecting to the cluster"},
      {"skip-etcd-tls-verification", &skip_etcd_tls_verification, "false",
       "(Etcd Certificate Authentication) Don't verify Etcd TLS certificates (for self signed certificates)"},
      {"use-etcd-tls", &useEtcdTLS, "false",
       "(Etcd Certificate Authentication) Use TLS certificaates for authentication with etcd cluster"},
      {"etcd-ca-cert", &etcdCaFile, "",
       "(Etcd Certificate Authentication) The Etcd client will use this when connecting to the cluster"},
      {"use-etcd-login", &useEtcdLogin, "false",
       "(Etcd Certificate Authentication) Enable Etcd client login with username and password"},
      {"etcd-username", &etcdUserName, "", "(Etcd Certificate Authentication) Etcd Username to use for login"},
      {"etcd-password", &etcdPassword, "", "(Etcd Certificate Authentication) Etcd Password to use for login", true},
      {"enable-central-logging", &enableCentralLogging, "false", "Enables central logging"},
      {"enable-event-logging", &enableEventLogging, "false",
       "Enable event logging (will show under the Controller's Logs section after the first instance is created)"},
      {"event-log-url", &eventLogUrl, "", "The url to post events to in json format"},
      {"manage-mac-addresses", &manageMacAddresses, "false",
       "Enables the controller to manage mac addresses of VMs. Check our docs for more info and caveats"},
      {"clean-mac-address-interval", &cleanMacAddressesInterval, "1h", "Delay between cleaning mac addresses"},
      {"mac-addr-range", &macAddressRange, "",
       "Pass the range of mac addresses to use. manage-mac-addresses must be set to true to use this option. format "
       "is <FROM>-<TO> (example: 00:00:00:00:00:00-FF:FF:FF:FF:FF:FF)"},
      {"mac-addr-range-max-retries", &macAddressRequestMaxRetries, "100",
       "Times to retry to get mac address from the database before giving up and returning an error"},
      {"fill-mac-address-range-interval", &macAddressRangeFillInterval, "3h",
       "Interval to execute the mac address range validation"},
      {"allow-cors", &allow_cors, "false", "Add Access-Control-Allow-Origin to all routes"},
      {"vramThreshold", &vramThreshold, "0", "The minimum RAM percentage threshold to use for the UI graph"},
  };
}

}  // namespace

// Works in two ways by cell type: scalar options are wrapped in a flag::Value and get their
// default through Set, while string lists are registered through StringListVar, which takes the
// default text itself.
void RegisterOptions(flag::FlagSet& set) {
  // The loop keeps the temporary vector alive until it ends, and the rows are not const, so their
  // help texts can be moved out.
  for (auto& row : Table()) {
    std::unique_ptr<flag::Value> v = std::visit(
        [&](auto* cell) -> std::unique_ptr<flag::Value> {
          using C = std::remove_pointer_t<decltype(cell)>;
          // The branches are resolved at compile time for each cell type, so every constructor
          // sees only the pointer type it accepts. A list cell falls through to nullptr, which the
          // code below takes as the sign for a list.
          if constexpr (std::is_same_v<C, flag::Cell<bool>>) return std::make_unique<flag::BoolValue>(cell);
          else if constexpr (std::is_same_v<C, flag::Cell<int64_t>>) return std::make_unique<flag::IntValue>(cell);
          else if constexpr (std::is_same_v<C, flag::Cell<double>>) return std::make_unique<flag::Float64Value>(cell);
          else if constexpr (std::is_same_v<C, flag::Cell<Duration>>) return std::make_unique<flag::DurationValue>(cell);
          else if constexpr (std::is_same_v<C, flag::Cell<std::string>>) return std::make_unique<flag::StringValue>(cell);
          else return nullptr;
        },
        row.var);
    // Null has to mean a string list and nothing else. A new cell type added to Var without a
    // branch above would also arrive here as null, and the std::get in the else part would then
    // throw std::bad_variant_access.
    if (v) {
      // The default takes the same route as text given to the option, for example "2" through
      // IntValue or "1h" through DurationValue. This has to come before Var, which takes ownership
      // and leaves v null.
      if (auto st = v->Set(row.def); !st) {
        std::fprintf(stderr, "bad default %s for option %s\n", row.def, row.name);
        // A default that does not parse is a mistake in the table, not in the user's input, so
        // start-up stops here whatever options were given.
        std::abort();
      }
      set.Var(std::move(v), row.name, std::move(row.usage));
    } else {
      set.StringListVar(std::get<flag::Cell<std::vector<std::string>>*>(row.var), row.name, row.def,
                        std::move(row.usage));
    }
    // Marked by name on the set, not on the value object. Main later asks IsSecret with the same
    // name and prints asterisks in place of the value when it logs the options given.
    if (row.secret) set.MarkSecret(row.name);
  }
}

// Copies the cells as they stand at the time of the call. Each target is reset or replaced as a
// whole, so a repeated call leaves nothing over from the one before. The steps are independent
// except that the queue's TLS settings read the server's.
void DeriveSettings() {
  clientTLSCerts = appUtils::TLSCerts{};
  clientTLSCerts.UseTLS = false;
  // root-cert and ca-cert fill separate fields, RootCert and CACert; neither is copied over the
  // other here.
  clientTLSCerts.RootCert = root_cert.Get();
  clientTLSCerts.ClientKeyStore = client_key.Get();
  clientTLSCerts.KeyStorePass = keystorePass.Get();
  clientTLSCerts.ClientCert = clientCert.Get();
  clientTLSCerts.ClientCertKey = clientCertKey.Get();
  // One ca-cert option serves both directions: here for the controller's outgoing requests, and
  // below as CAFilePath for its server side.
  clientTLSCerts.CACert = caFile.Get();
  clientTLSCerts.SkipTLSVerification = skip_tls_verification.Get();

  etcdTLSCerts = appUtils::TLSCerts{};
  // The store's CA belongs in RootCert, not CACert: StoreTLS tests this field to decide whether to
  // hand its own CA text to the store client.
  etcdTLSCerts.RootCert = etcdCaFile.Get();
  etcdTLSCerts.ClientCert = etcdClientCert.Get();
  etcdTLSCerts.ClientCertKey = etcdClientCertKey.Get();
  etcdTLSCerts.SkipTLSVerification = skip_etcd_tls_verification.Get();

  // The built-in registry receives a copy of this struct, so the certificate, cipher and version
  // options given for the controller apply to the registry as well.
  serverTLSConfig = appUtils::ServerTLSConfig{};
  serverTLSConfig.CipherSuitNames = cipherSuites.Get();
  serverTLSConfig.MinTLSVersion = minTLSVersion.Get();
  serverTLSConfig.MaxTLSVersion = maxTLSVersion.Get();
  serverTLSConfig.CertPath = server_cert.Get();
  serverTLSConfig.CertKeyPath = server_key.Get();
  serverTLSConfig.CAFilePath = caFile.Get();
  serverTLSConfig.AuthenticateClients = enableAuth.Get();

  queueTLSConfig = appUtils::ServerTLSConfig{};
  queueTLSConfig.CertPath = queueServerCert.Get();
  queueTLSConfig.CertKeyPath = queueServerKey.Get();
  queueTLSConfig.CAFilePath = queueCAFile.Get();
  queueTLSConfig.AuthenticateClients = queueEnableAuth.Get();
  // The queue has options of its own for certificates and authentication but none for ciphers or
  // protocol versions, so these three come from serverTLSConfig. That struct must already be
  // filled: placed earlier, these lines would copy empty or outdated values.
  queueTLSConfig.CipherSuitNames = serverTLSConfig.CipherSuitNames;
  queueTLSConfig.MaxTLSVersion = serverTLSConfig.MaxTLSVersion;
  queueTLSConfig.MinTLSVersion = serverTLSConfig.MinTLSVersion;

  etcdEndpoints = etcdEndpointsInput.Get();
  queueEtcdEndpoints = queueEtcdEndpointsInput.Get();

  // Built in a local object and moved to the global at the end, so the URL lists start from a
  // fresh config on each call.
  etcdrunner::ETCDServerConfig cfg;
  cfg.Name = etcdName.Get();
  cfg.Dir = etcdDataDir.Get();
  cfg.InitialCluster = etcdInitialCluster.Get();
  cfg.InitialClusterToken = etcdInitialClusterToken.Get();
  cfg.ClusterState = etcdClusterState.Get();
  cfg.AutoCompactionRetention = etcdAutoCompactionRetention.Get();
  cfg.AutoCompactionMode = etcdAutoCompactionMode.Get();
  // A text that does not parse leaves its list empty; the store server then reports it.
  (void)cfg.ACUrls.Set(etcdServerConfigACUrlsInput.Get());
  (void)cfg.LCUrls.Set(etcdServerConfigLCUrlsInput.Get());
  (void)cfg.LPUrls.Set(etcdServerConfigLPUrlsInput.Get());
  (void)cfg.APUrls.Set(etcdServerConfigAPUrlsInput.Get());
  etcdServerConfig = std::move(cfg);
}

// The order matters: an option has to be registered before the parse that is to recognise it, and
// the settings can be derived only after the last source has been applied.
void DoInit(int argc, char** argv) {
  sevlog::InitFlags();
  RegisterOptions(flag::CommandLine());
  // The parse in main ran before the controller's options existed; this second pass is the one
  // that can assign them.
  cfgfile::Parse(argc, argv);
  (void)flag::SetFlagsFromEnv("KOVA", flag::CommandLine());
  // Has to stay after the environment step: derived any earlier, a certificate path given only in
  // the environment would reach its cell but not the TLS structs.
  DeriveSettings();
  // The process has no unlevelled log of its own: the HTTP servers are made without an error
  // sink (what they would report is dropped), so only the levelled log reaches files and
  // standard error.
}

}  // namespace controllermain
