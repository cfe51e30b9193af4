/*
 * Turns maintenance calls on other services into jobs of the process-wide scheduler: the helpers
 * wrap one method call in a lambda and pass it to Register, so the scheduler instance has to exist
 * before a job with a non-zero period is registered.
 */
#include "cronjob/cronjob.hpp"

#include "controller/controller.hpp"
#include "db/etcd/base_client.hpp"
#include "kovaqueue/manager.hpp"
#include "macAddressManager/mac_address_manager.hpp"

namespace cronjob {

Status Register(const std::string& name, Duration period, schedule::Scheduler::JobFunc fn) {
  // Checked before the scheduler lookup, so a job switched off with period 0 succeeds even when no
  // scheduler exists.
  if (period.ns == 0) return platform::ok();
  auto s = schedule::Instance();
  if (!s) return platform::fail("Scheduler not initialized");
  return s->Register(name, period, std::move(fn));
}

Status RegisterDefragTask(std::shared_ptr<db::etcd::BaseClient> client, Duration period) {
  return Register("defragDB", period, [client] { return client->Defrag(); });
}

Status RegisterCleanQueuesTask(std::shared_ptr<kovaqueue::HTTPQueueManager> manager, Duration period) {
  return Register("cleanQueues", period, [manager] { return manager->CleanQueues(); });
}

Status RegisterMacAddressCleaningTask(std::shared_ptr<macAddressManager::MacAddressManager> manager, Duration period) {
  return Register("cleanMacAddresses", period, [manager] { return manager->CleanStaleAddresses(); });
}

Status RegisterMacAddressRangeFiller(std::shared_ptr<controller::Controller> ctl, Duration period) {
  // The controller lives as long as the process; the job holds it weakly so that a stopped
  // test controller is not kept alive by the scheduler.
  std::weak_ptr<controller::Controller> weak = ctl;
  return Register("MacAddressFillRange", period, [weak] {
    // The locked pointer keeps the controller alive until this run ends; once it is gone, the run
    // reports an error.
    auto c = weak.lock();
    if (!c) return platform::Status(platform::fail("controller gone"));
    return c->FillMacAddressRangeIfDefined();
  });
}

}  // namespace cronjob
