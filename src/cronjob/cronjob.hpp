// The periodic maintenance jobs, each registered with the process-wide scheduler under its
// fixed name. A period of 0 registers nothing; any other period goes to the scheduler, which
// refuses one shorter than its check interval.
#pragma once

#include <memory>
#include <string>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "schedule/schedule.hpp"

namespace db::etcd {
class BaseClient;
}
namespace kovaqueue {
class HTTPQueueManager;
}
namespace macAddressManager {
class MacAddressManager;
}
namespace controller {
class Controller;
}

namespace cronjob {

using platform::Duration;
using platform::Status;

// Registers fn under name with the process-wide scheduler; nothing for a period of 0.
Status Register(const std::string& name, Duration period, schedule::Scheduler::JobFunc fn);

// "defragDB": defragments every store member.
Status RegisterDefragTask(std::shared_ptr<db::etcd::BaseClient> client, Duration period);
// "cleanQueues": the queue manager's cleaning.
Status RegisterCleanQueuesTask(std::shared_ptr<kovaqueue::HTTPQueueManager> manager, Duration period);
// "cleanMacAddresses": removes reservations whose instance is gone.
Status RegisterMacAddressCleaningTask(std::shared_ptr<macAddressManager::MacAddressManager> manager, Duration period);
// "MacAddressFillRange": refills the MAC-address pool.
Status RegisterMacAddressRangeFiller(std::shared_ptr<controller::Controller> ctl, Duration period);
// "cleanSessions": the session authenticator's CleanExpiredSessions.
template <class SessionAuthenticator>
Status RegisterSessionCleaningTask(std::shared_ptr<SessionAuthenticator> authenticator, Duration period) {
  return Register("cleanSessions", period, [authenticator] { return authenticator->CleanExpiredSessions(); });
}
// "cleanApiKeys": the API-key manager's CleanExpiredAPIKeys.
template <class ApiKeyManager>
Status RegisterAPIKeyCleaningTask(std::shared_ptr<ApiKeyManager> manager, Duration period) {
  return Register("cleanApiKeys", period, [manager] { return manager->CleanExpiredAPIKeys(); });
}

}  // namespace cronjob
