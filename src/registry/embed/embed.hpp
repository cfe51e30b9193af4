// The built-in registry inside the controller's process: its options, the template store,
// the log-and-file store, the two routers with their wrappers, the registry's authentication
// and permission set-up, and the two listeners (public, and internal plain HTTP).
#pragma once

#include <cstdint>
#include <string>

#include "appUtils/appUtils.hpp"
#include "platform/gotime/gotime.hpp"

namespace registry::embed {

struct RegistryEmbedConfig {
  std::string Version;
  std::string ListenAddress;
  std::string InternalListenAddress;
  bool UseHttps = false;
  bool EnableAuth = false;
  std::string RootToken;
  std::string OidcProviderUrl;
  bool EnableAuthorization = false;
  bool AccessLogs = false;
  std::string OidcClientId;
  std::string OidcUserNameClaim;
  std::string OidcGroupsClaim;
  std::string LogServerAddress;
  appUtils::ServerTLSConfig ServerTLSConfig;
  std::string BaseDir;
  std::string LogDirName;
  std::string FilesDirName;
  bool EnableApiKeyAuth = false;
  platform::Duration ApiKeysCleanInterval{4 * platform::Duration::Hour};
  platform::Duration ApiKeysSessionTTL{5 * platform::Duration::Minute};
};

// Registers the four log-file options and parses the process's command line once more (the
// arguments the start-up's option parse received), so that they take their values from it
// (not from the ini file or the environment).
void RegisterFlags();

// Sets the registry up on the caller's task and returns once its listeners accept. Fails
// only by ending the process.
void RunRegistryServer(const RegistryEmbedConfig& config);

// The ports the listeners are bound to (0 when not listening): for addresses with port 0.
uint16_t PublicPort();
uint16_t InternalPort();

// Stops both listeners and joins their tasks (the process's orderly stop).
void StopRegistryServer();

}  // namespace registry::embed
