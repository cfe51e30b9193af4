// Runtime settings: the registry addresses and the event URL. They live in the process-wide
// settings store; users' changes are also persisted under "config/" in the key-value store and
// override the options at the next start.
#include "config/config.hpp"
#include "controller/controller.hpp"
#include "sevlog/sevlog.hpp"

namespace controller {

// Changes the process-wide store only; a value that must survive a restart goes through
// PersistConfigParam.
void Controller::setLocalRegAddr(const std::string& address) {
  config::GetConfigInstance().Set(kLocalRegistryAddressKey, address);
}

void Controller::setRemoteRegAddr(const std::string& address) {
  config::GetConfigInstance().Set(kRemoteRegistryAddressKey, address);
}

std::string Controller::LocalRegAddr() const {
  std::string local = config::GetConfigInstance().GetString(kLocalRegistryAddressKey);
  // The fallback is resolved on each call, so while no local address is set, a change of the
  // remote one shows here at once.
  return local.empty() ? RemoteRegAddr() : local;
}

std::string Controller::RemoteRegAddr() const {
  return config::GetConfigInstance().GetString(kRemoteRegistryAddressKey);
}

std::string Controller::EventLogUrl() const { return config::GetConfigInstance().GetString(kEventLogUrlKey); }

void Controller::SetEventLogUrl(const std::string& url) { config::GetConfigInstance().Set(kEventLogUrlKey, url); }

Status Controller::PersistConfigParam(const std::string& name, const std::string& value) {
  std::string key = std::string(kConfigPrefix) + name;
  // Takes effect in this process before the database write. If that write fails, the caller gets
  // the error but the new value stays in force until it is set again or the process ends. Both
  // stores use the same prefixed key.
  config::GetConfigInstance().Set(key, value);
  if (auto s = dao->Set(key, value); !s) {
    sevlog::Error("Error saving persist config: ", s.error());
    return s;
  }
  return platform::ok();
}

Result<std::map<std::string, std::string>> Controller::GetConfig() {
  std::map<std::string, std::string> raw;
  if (auto r = dao->GetManyByPrefix(kConfigPrefix, raw, 0); !r) {
    sevlog::Error("Failed getting config from db:", r.error().text());
    return std::unexpected(r.error());
  }
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : raw) {
    std::string text;
    // An undecodable value is listed with empty text, so its name still appears;
    // ImportPersistedConfig skips such an entry instead.
    if (!dao->Decode(value, text)) text.clear();
    // Callers see bare names, as they pass them to PersistConfigParam: "config/x" is returned as
    // "x".
    out[key.substr(kConfigPrefix.size())] = std::move(text);
  }
  return out;
}

Result<int64_t> Controller::ImportPersistedConfig() {
  sevlog::Info("Importing persisted config");
  std::map<std::string, std::string> raw;
  if (auto r = dao->GetManyByPrefix(kConfigPrefix, raw, 0); !r) {
    sevlog::Error("Failed getting config from db:", r.error().text());
    sevlog::Info("Exiting import persisted config");
    // Nothing has been set at this point, so a failed read leaves the settings as they were.
    return std::unexpected(r.error());
  }
  int64_t count = 0;
  for (const auto& [key, value] : raw) {
    std::string text;
    if (!dao->Decode(value, text)) {
      sevlog::Warningf("Failed decoding \"%s\" while importing persistend configuration. skipping", value);
      continue;
    }
    sevlog::Info("Imported Config From DB: ", key, " : ", text);
    // The key keeps its prefix, matching what PersistConfigParam sets, and replaces any value
    // already held under it.
    config::GetConfigInstance().Set(key, text);
    ++count;
  }
  sevlog::Info("Exiting import persisted config");
  // Counts applied entries only: three stored values of which one does not decode give 2.
  return count;
}

}  // namespace controller
