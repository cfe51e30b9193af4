// The MAC-address steps of starting and ending instances.
#include "controller/controller.hpp"
#include "controller/start_request.hpp"
#include "macAddressManager/mac_address_manager.hpp"
#include "macaddressprovider/provider.hpp"
#include "sevlog/sevlog.hpp"
#include "utils/utils.hpp"

namespace controller {

// Returns the address reserved under the instance's identifier, or an empty optional when
// addresses aren't managed. In range mode the address comes from the pool and the request may not
// name one; otherwise the request's address, if any, is passed on.
Result<std::optional<std::string>> Controller::reserveMacAddress(const StartVMRequest& request,
                                                                  const std::string& instanceID) {
  if (!config.ManageMacAddresses || !MacManager) {
    if (request.MacAddress) {
      const char* text = "StartVm: Mac address is supplied to Start VM request, but controller flag is not set";
      sevlog::Error(text);
      return platform::fail(text);
    }
    return std::optional<std::string>();
  }
  std::optional<std::string> wanted = request.MacAddress;
  // Kept apart from the wanted address so that the failure path returns to the pool only what was
  // taken from it.
  std::optional<std::string> popped;
  if (config.UseMacAddrRange) {
    if (request.MacAddress)
      return platform::fail("StartVm: Mac address is supplied to Start VM request, but controller is set to use range");
    if (!MacProvider) return platform::fail("StartVm: no MAC-address range pool");
    auto hw = MacProvider->Pop();
    if (!hw) {
      sevlog::Errorf("Got error while trying to get mac addr from range, %s", hw.error().text());
      return std::unexpected(hw.error());
    }
    popped = utils::MacToString(*hw);
    wanted = popped;
  }
  auto reserved = MacManager->ReserveAddress(wanted, instanceID);
  if (!reserved) {
    sevlog::Errorf("StartVm: %s\n", reserved.error().text());
    // A popped address that could not be reserved goes back to the pool.
    if (popped)
      if (auto s = MacProvider->Set(*popped); !s)
        sevlog::Error("Could not return mac address ", *popped, " to the pool: ", s.error());
    return std::unexpected(reserved.error());
  }
  return std::optional<std::string>(*reserved);
}

// Runs in the background and reports failures only in the log, so callers can't tell when the
// address is free again.
void Controller::releaseMacAddress(const cent_common::Instance& instance) {
  if (!config.ManageMacAddresses || !MacManager || !instance.MacAddress || instance.MacAddress->empty()) return;
  auto manager = MacManager;
  // Stays null outside range mode, which keeps addresses that didn't come from the range out of
  // the pool.
  auto provider = config.UseMacAddrRange ? MacProvider : nullptr;
  // The task captures copies because the instance reference may no longer be valid when it runs.
  Go([manager, provider, address = *instance.MacAddress, id = instance.InstanceID] {
    // Only the instance's own reservation is released; the pool takes the address back only
    // when that release freed it.
    auto released = manager->ReleaseAddress(address, id);
    if (!released) {
      sevlog::Error("Could not release mac address ", address, " of instance ", id, ": ", released.error());
      return;
    }
    if (provider && *released)
      if (auto s = provider->Set(address); !s) sevlog::Error(s.error());
  });
}

}  // namespace controller
