#include "controllermain/startup.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

#include "api_keys/api_keys.hpp"
#include "appUtils/appUtils.hpp"
#include "auth/authentication/services.hpp"
#include "centralLogging/agent.hpp"
#include "cent_common/clean_logs.hpp"
#include "controllermain/front.hpp"
#include "cronjob/cronjob.hpp"
#include "schedule/schedule.hpp"
#include "controllermain/lifecycle.hpp"
#include "controller/controller.hpp"
#include "controllermain/options.hpp"
#include "db/etcd_client.hpp"
#include "db/mac_provider_client.hpp"
#include "macAddressManager/mac_address_manager.hpp"
#include "macaddressprovider/provider.hpp"
#include "etcdrunner/etcdrunner.hpp"
#include "eventLog/eventLog.hpp"
#include "http_clients/http_clients.hpp"
#include "kovaqueue/manager.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "registry/embed/embed.hpp"
#include "utils/utils.hpp"
#include "sevlog/sevlog.hpp"
#include "tap/client.hpp"
#include "platform/flag/flag.hpp"

namespace controllermain {

std::string version;

namespace {

// The store TLS settings of use-etcd-tls: built as the client TLS settings are, then handed
// to the store client as PEM texts.
platform::Result<platform::etcd::TlsConfig> StoreTLS() {
  auto built = appUtils::TLSClientConfiguration(etcdTLSCerts);
  if (!built) return platform::fail(built.error());
  platform::etcd::TlsConfig tls;
  // Without etcd-ca-cert the store client trusts the system's roots, as the built settings do.
  if (!etcdTLSCerts.RootCert.empty() && built->RootCAs) tls.ca_pem = built->RootCAs->PEM();
  // Opt-in only: the store's certificate is then accepted unverified (start-up warns of it).
  tls.skip_verify = etcdTLSCerts.SkipTLSVerification;
  if (!built->Certificates.empty()) {
    tls.cert_pem = platform::tls::CertificateChainPEM(built->Certificates.front());
    tls.key_pem = platform::tls::PrivateKeyPEM(built->Certificates.front().PrivateKey.get());
  }
  return tls;
}

std::vector<std::string> Unknown() { return platform::flag::GetUnknownArgs(); }

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

}  // namespace

std::string DefaultRemoteRegistryAddress(bool https, const std::string& hostIP, const std::string& listenAddress) {
  std::string host = hostIP;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port;
  if (auto colon = listenAddress.rfind(':'); colon != std::string::npos) port = listenAddress.substr(colon);
  return (https ? "https://" : "http://") + host + port;
}

platform::Result<StoreClientSettings> BuildStoreClientSettings() {
  StoreClientSettings s;
  db::etcd::Config shared;
  shared.RequestTimeout = etcdRequestTimeout.Get();
  if (useEtcdTLS.Get()) {
    auto tls = StoreTLS();
    if (!tls) return platform::fail(tls.error());
    shared.Client.tls = *tls;
  }
  if (useEtcdLogin.Get()) {
    shared.Client.username = etcdUserName.Get();
    shared.Client.password = etcdPassword.Get();
  }
  s.queueManager = shared;
  s.queueManager.Client.endpoints = queueEtcdEndpoints.empty() ? etcdEndpoints : queueEtcdEndpoints;
  s.scheduler = shared;
  s.scheduler.Client.endpoints = etcdEndpoints;
  s.macPool = shared;
  s.macPool.Client.endpoints = etcdEndpoints;
  // The data-access object of standalone mode talks to the embedded member without TLS or
  // login; elsewhere it uses both as configured.
  s.dao.RequestTimeout = etcdRequestTimeout.Get();
  s.dao.Client.endpoints = etcdEndpoints;
  if (!standAloneMode.Get()) {
    s.dao.Client.tls = shared.Client.tls;
    s.dao.Client.username = shared.Client.username;
    s.dao.Client.password = shared.Client.password;
  }
  s.daoLogin = useEtcdLogin.Get();
  return s;
}

std::shared_ptr<db::EtcdClient> initDAO(const StoreClientSettings& settings) {
  if (etcdEndpoints.empty()) sevlog::Fatal("no etcd endpoints specified");
  sevlog::Infof("etcd endpoints: %v", etcdEndpoints);
  if (!standAloneMode.Get() && useEtcdTLS.Get()) {
    sevlog::Info("Loading Etcd TLS certificates");
    sevlog::Info("Etcd TLS certificates loaded");
  }
  return db::NewEtcdClient(etcdEndpoints, etcdRequestTimeout.Get(), settings.dao, settings.daoLogin);
}

std::string getLogDir() {
  // The levelled log falls back to the temporary directory when log_dir is empty (or cannot be
  // written): the cleaner and the log agent follow the directory it really writes to.
  return sevlog::LogDir();
}

void initCleanLogs() {
  static cent_common::LogCleaner cleaner;
  cleaner.Start(getLogDir(), "kova-controller", platform::Duration(24 * platform::Duration::Hour));
  OnStop("log cleaner", [] { cleaner.Stop(); });
}

void initCentralLogging(std::shared_ptr<controller::Controller> ctl) {
  if (enableCentralLogging.Get()) {
    static std::shared_ptr<centralLogging::LogAgent> agent;
    agent = centralLogging::NewLogAgentWithDynamicUrl([ctl] { return ctl->LocalRegAddr(); }, getLogDir(), "controller");
    if (auto st = agent->Run(); !st) sevlog::Errorf("Log agent: %s", st.error().text());
    OnStop("log agent", [] { agent->Stop(); });
  }
  if (enableEventLogging.Get()) {
    // A URL persisted in the store wins over the option.
    if (ctl->EventLogUrl().empty())
      ctl->SetEventLogUrl(!eventLogUrl.Get().empty() ? eventLogUrl.Get() : local_registry_address.Get() + "/log/event");
    eventLog::MakeAgent([ctl] { return ctl->EventLogUrl(); });
  }
}

platform::Status InitScheduler(db::etcd::Config settings) {
  settings.Client.endpoints = etcdEndpoints;
  auto backend = schedule::NewETCDBackend(std::move(settings));
  if (!backend) return std::unexpected(backend.error());
  return schedule::InitScheduler(*backend, schedulerInterval.Get());
}

bool initMacAddresses(std::shared_ptr<db::EtcdClient> dao, const db::etcd::Config& poolSettings) {
  sevlog::Infof("Controller is set to manage VM's MAC addresses. Cleaning will be done every %s\n",
                cleanMacAddressesInterval.Get().String());
  macAddressManager::Initialize(std::make_shared<macAddressManager::EtcdMacAddressManager>(dao));
  if (auto st = cronjob::RegisterMacAddressCleaningTask(macAddressManager::GetInstance(),
                                                       cleanMacAddressesInterval.Get());
      !st) {
    sevlog::Error(st.error().text());
    Exit(1);
  }
  if (macAddressRange.Get().empty()) return false;
  sevlog::Info("Mac address range given, validating input...");
  auto ends = macaddressprovider::ValidateInput(macAddressRange.Get());
  if (!ends) {
    sevlog::Error(ends.error().text());
    sevlog::Flush();
    Exit(1);
  }
  sevlog::Info("Mac address range validated ", macAddressRange.Get(), " initializing mac address provider");
  db::etcd::Config cfg = poolSettings;
  cfg.Client.dial_timeout = platform::Duration(1 * platform::Duration::Second);
  if (useEtcdLogin.Get()) sevlog::Info("Attempting Login using user: " + cfg.Client.username);
  auto client = std::make_shared<db::EtcdMacAddrProviderClient>(cfg);
  if (auto st = client->Connect(); !st) sevlog::Fatalln("Failed to connect to etcd: ", cfg.Client.endpoints);
  OnStop("mac address pool client", [client] { client->Shutdown(); });
  auto data = std::make_shared<macaddressprovider::EtcdDataProvider>(client, macAddressRequestMaxRetries.Get());
  macaddressprovider::SetProvider(std::make_shared<macaddressprovider::Provider>(data, ends->first, ends->second));
  return true;
}

int Main(const std::string& versionText) {
  // 1-2. The version.
  version = versionText;
  if (print_version.Get()) {
    std::printf("Controller version:  %s\n", version.c_str());
    return 0;
  }
  StartStopWatcher();
  // The authenticator chain with the root-token authenticator, behind the wrappers and the
  // server TLS set-up, exists from the start.
  auth::authentication::InstallAuthServices();
  appUtils::AppendClientCertAuthenticatorsToChain();
  sevlog::Infof("kova-controller %s starting with %d workers", version, numWorkers.Get());
  if (sevlog::V(1)) {
    // The options given explicitly (command line, environment), credentials masked.
    std::map<std::string, std::string> given;
    auto& set = platform::flag::CommandLine();
    set.Visit([&](const platform::flag::Flag& f) {
      given[f.Name] = set.IsSecret(f.Name) ? "********" : f.value().String();
    });
    sevlog::Infof("options set: %v", given);
  }

  // 3. The embedded store server of standalone mode; it is part of the process, so its
  // unexpected end ends the controller. Nothing connects to it for 5 seconds after it is
  // ready; the steps up to the first store client (12) run in that time.
  auto storeSettled = std::chrono::steady_clock::now();
  if (standAloneMode.Get()) {
    if (auto st = etcdrunner::EmbeddedETCD(etcdServerConfig); !st) {
      std::cout << "error:  " << st.error().text() << std::endl;
      Exit(1);
    }
    OnStop("embedded etcd", [] { etcdrunner::StopEmbeddedETCD(); });
    etcdrunner::SetUnexpectedExitHandler([](const std::string& why) { sevlog::Fatal(why); });
    storeSettled = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  }

  // 4. Client TLS settings.
  auto clientTLS = appUtils::TLSClientConfiguration(clientTLSCerts);
  if (!clientTLS) {
    sevlog::Error("Could not build tls configuration:");
    sevlog::Error(clientTLS.error().text());
    Exit(1);
  }

  // 5. Outgoing HTTP client settings.
  http_clients::KovaHTTPClientConfig clientConfig;
  clientConfig.TLSClientConfig = *clientTLS;
  // The outgoing clients authenticate by API key (hand/shake) when a key identifier is given.
  api_keys::InstallAPIKeyClientFactory();
  if (!apiKeyClientId.Get().empty()) {
    std::string keyText = apiKeyClientString.Get();
    if (!apiKeyClientFile.Get().empty()) {
      auto fromFile = tap::ExtractKeyStringFromPem(apiKeyClientFile.Get());
      if (!fromFile) {
        sevlog::Error("issue parsing api key file:");
        sevlog::Error(fromFile.error().text());
        Exit(1);
      }
      keyText = *fromFile;
      sevlog::Infof("Using api key file at %s", apiKeyClientFile.Get());
    }
    if (keyText.empty()) {
      sevlog::Error("API Key Client string cannot be empty");
      Exit(1);
    }
    clientConfig.UseAPIKeyAuthentication = true;
    clientConfig.APIKeyId = apiKeyClientId.Get();
    clientConfig.APIKeyString = keyText;
  }
  http_clients::SetClientConfiguration(clientConfig);

  // 6. The built-in registry, with its internal listener as the controller's local registry.
  if (runRegistry.Get()) {
    sevlog::Info("Registry base is : ", registryBaseDir.Get());
    local_registry_address.Store("http://127.0.0.1:8085");
    if (remote_registry_address.Get().empty())
      remote_registry_address.Store(
          DefaultRemoteRegistryAddress(useHttps.Get(), utils::GetHostIP(), registryListenAddress.Get()));
    registry::embed::RegisterFlags();
    registry::embed::RegistryEmbedConfig rc;
    rc.Version = version;
    rc.ListenAddress = registryListenAddress.Get();
    rc.InternalListenAddress = "localhost:8085";
    rc.UseHttps = useHttps.Get();
    rc.EnableAuth = enableAuth.Get();
    rc.RootToken = rootToken.Get();
    rc.OidcProviderUrl = oidcProviderUrl.Get();
    rc.EnableAuthorization = enableRegistryAuthorization.Get();
    rc.AccessLogs = registryAccessLogs.Get();
    rc.OidcClientId = oidcClientId.Get();
    rc.OidcUserNameClaim = oidcUserNameClaim.Get();
    rc.OidcGroupsClaim = oidcGroupsClaim.Get();
    rc.LogServerAddress = local_registry_address.Get();
    rc.ServerTLSConfig = serverTLSConfig;
    rc.BaseDir = registryBaseDir.Get();
    rc.EnableApiKeyAuth = enableApiKeyAuth.Get();
    rc.ApiKeysCleanInterval = apiKeysCleanInterval.Get();
    rc.ApiKeysSessionTTL = apiKeysSessionTTL.Get();
    registry::embed::RunRegistryServer(rc);
    OnStop("registry listeners", [] { registry::embed::StopRegistryServer(); });
  }

  // 7-8. Registry addresses.
  if (!allowEmptyRegistry.Get() && remote_registry_address.Get().empty()) {
    sevlog::Error("kova-registry param is mandatory");
    Exit(255);
  }
  if (local_registry_address.Get().empty()) local_registry_address.Store(remote_registry_address.Get());

  // 9. Unknown arguments.
  if (auto unknown = Unknown(); !unknown.empty())
    sevlog::Warningf("Unknown arguments used: %s\n", Join(unknown, ", "));

  // 10. The dashboard paths pushed over HTTP/2.
  walkRoutes();

  // 11. The daily log cleaner.
  initCleanLogs();

  // 12. Store-client settings (after the store's 5 seconds).
  std::this_thread::sleep_until(storeSettled);
  if (!queueEtcdEndpoints.empty()) sevlog::Infof("queue etcd endpoints: %v", queueEtcdEndpoints);
  if (useEtcdTLS.Get() && skip_etcd_tls_verification.Get())
    sevlog::Warning("skip-etcd-tls-verification is set: the store's TLS certificate is not verified");
  auto storeSettings = BuildStoreClientSettings();
  if (!storeSettings) {
    sevlog::Error("Could not load Etcd TLS certificates");
    sevlog::Error(storeSettings.error().text());
    Exit(1);
  }
  if (useEtcdLogin.Get()) sevlog::Infof("Attempting login using user: %s", etcdUserName.Get());

  // 13. The queue manager.
  auto queueManager = kovaqueue::NewHTTPQueueManager(storeSettings->queueManager);
  if (!queueManager) {
    sevlog::Error(queueManager.error().text());
    Exit(255);
  }
  OnStop("queue manager", [qm = *queueManager] { qm->Stop(); });

  // 14. The data-access object.
  auto dao = initDAO(*storeSettings);
  OnStop("data-access object", [dao] { dao->Shutdown(); });

  // 15. The scheduler.
  if (auto st = InitScheduler(storeSettings->scheduler); !st) {
    sevlog::Error("Could not initialize scheduler");
    sevlog::Error(st.error().text());
    Exit(1);
  }
  OnStop("scheduler", [] { schedule::StopScheduler(); });

  // 16. The store's defragmentation and the queues' cleaning.
  for (auto st : {cronjob::RegisterDefragTask(dao, defragDBInterval.Get()),
                  cronjob::RegisterCleanQueuesTask(*queueManager, cleanQueuesInterval.Get())}) {
    if (!st) {
      sevlog::Error(st.error().text());
      Exit(1);
    }
  }

  // 17. MAC-address management.
  bool maddrRangeValid = false;
  if (manageMacAddresses.Get()) maddrRangeValid = initMacAddresses(dao, storeSettings->macPool);

  // 18. The controller object (it imports the settings persisted in the store).
  controller::Config controllerConfig;
  controllerConfig.NumWorkers = numWorkers.Get();
  controllerConfig.LocalRegistryAddress = local_registry_address.Get();
  controllerConfig.RemoteRegistryAddress = remote_registry_address.Get();
  controllerConfig.Version = version;
  controllerConfig.AgentPath = std::string("/pkg") + "/" + "KovaAgent.pkg";
  controllerConfig.InstanceExpirationTimeout = instanceTimeout.Get();
  controllerConfig.PushRegistries = pushRegistry.Get();
  controllerConfig.InstanceActiveTimeout = instanceActiveTimeout.Get();
  controllerConfig.NodeActiveTimeout = nodeActiveTimeout.Get();
  controllerConfig.ManageMacAddresses = manageMacAddresses.Get();
  controllerConfig.UseMacAddrRange = manageMacAddresses.Get() && maddrRangeValid;
  auto ctl = controller::NewController(*queueManager, dao, controllerConfig);
  if (!ctl) {
    sevlog::Errorf("Failed initializating controller: %s", ctl.error().text());
    Exit(1);
  }

  (*ctl)->MacManager = macAddressManager::GetInstance();
  (*ctl)->MacProvider = macaddressprovider::GetProvider();

  // 19. Log and event shipping.
  initCentralLogging(*ctl);

  // 20. The first fill of the MAC-address pool.
  if (controllerConfig.UseMacAddrRange) {
    if (auto st = (*ctl)->FillMacAddressRangeIfDefined(); !st)
      sevlog::Errorf("Filling the mac address range failed: %s", st.error().text());
    if (auto st = cronjob::RegisterMacAddressRangeFiller(*ctl, macAddressRangeFillInterval.Get()); !st)
      sevlog::Errorf("Mac address range filling is not scheduled: %s", st.error().text());
  }

  // 21. The worker loops. They are stopped before the queue manager goes, so none is left
  // waiting in the queue.
  (*ctl)->Listen();
  OnStop("controller", [qm = *queueManager, c = *ctl] {
    qm->Stop();
    c->Stop();
  });

  // 22. The HTTP front; serves until a listener fails or the process is stopped.
  startHTTPServer(*ctl, dao, *queueManager);
}

}  // namespace controllermain
