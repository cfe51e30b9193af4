// The controller's operations on the MAC-address pool.
#include <set>

#include "controller/controller.hpp"
#include "macAddressManager/mac_address_manager.hpp"
#include "macaddressprovider/provider.hpp"
#include "sevlog/sevlog.hpp"

namespace controller {

namespace {
// Guards the MAC-address pool and feeds it from the instance records. Operations fail with this
// one message unless the pool is configured, and otherwise pass on to MacProvider. Filling and
// counting both read the streamed instances, since those say which addresses are taken.
constexpr const char* kNotConfigured = "Not configured with mac address range";
}  // namespace

// The null check is part of the answer, so a caller that got true may use MacProvider directly.
// MacManager is not covered and needs its own check.
bool Controller::UseMacAddrRange() const { return config.UseMacAddrRange && MacProvider != nullptr; }

Status Controller::FillMacAddressRangeIfDefined() {
  if (!MacManager) return platform::fail(kNotConfigured);
  // Runs before the range check, so stale addresses are cleaned even when the range is switched
  // off. A failure here is only logged and does not stop the fill.
  if (auto s = MacManager->CleanStaleAddresses(); !s)
    sevlog::Errorf("Cleaning stale mac addresses failed: %s", s.error().text());
  if (!UseMacAddrRange()) return platform::fail(kNotConfigured);
  sevlog::Info("Starting Mac Address range creation/validation");
  auto vms = StreamVMs();
  if (!vms) return std::unexpected(vms.error());
  std::set<std::string> inUse;
  while (auto inst = vms->stream->Recv())
    if (inst->MacAddress && !inst->MacAddress->empty()) inUse.insert(*inst->MacAddress);
  // Recv ends the loop on a failure as well as at the end; without this check a partial set of
  // used addresses would reach Fill.
  if (auto e = vms->stream->Err(); !e) return e;
  return MacProvider->Fill(inUse);
}

Status Controller::PurgeMacAddresses() {
  if (!UseMacAddrRange() || !MacManager) return platform::fail(kNotConfigured);
  if (auto s = MacManager->CleanStaleAddresses(); !s)
    sevlog::Errorf("Cleaning stale mac addresses failed: %s", s.error().text());
  return MacProvider->Purge();
}

Result<std::vector<std::string>> Controller::ListMacAddresses(int64_t limit, const std::string& last) {
  if (!UseMacAddrRange()) return platform::fail(kNotConfigured);
  return MacProvider->List(limit, last);
}

Result<int64_t> Controller::CountMacAddresses() {
  if (!UseMacAddrRange()) return platform::fail(kNotConfigured);
  return MacProvider->Count();
}

// Counts instances, not distinct addresses: two instances holding the same address add 2 here but
// make one entry in the set built for Fill.
Result<int64_t> Controller::CountInUse() {
  if (!UseMacAddrRange()) return platform::fail(kNotConfigured);
  auto vms = StreamVMs();
  if (!vms) return std::unexpected(vms.error());
  int64_t n = 0;
  while (auto inst = vms->stream->Recv())
    if (inst->MacAddress && !inst->MacAddress->empty()) ++n;
  if (auto e = vms->stream->Err(); !e) return std::unexpected(e.error());
  return n;
}

}  // namespace controller
