// The event agent: the process-wide sender of the controller's events (an instance requested,
// started or terminated, a node configured or removed, a template distributed, ...). Send
// stamps an event with the time and the machine's name and puts it on a bounded queue; one
// sender task posts the events in order as JSON to the event URL. While the receiver fails,
// the sender retries the same event after a pause and new events are dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/errors/error.hpp"
#include "platform/gotime/gotime.hpp"
#include "platform/reflect/reflect.hpp"

namespace http_clients {
class BaseHttpClient;
}

namespace eventLog {

// The receiver answered with another status than 200; the text is its reply body.
KOVA_ERROR_KIND(kEventServerError, "EventServerError");

// One event: members by name, written as a JSON object with its members in name order.
using EventData = std::map<std::string, platform::Any>;

// What the queue holds.
struct Event {
  EventData Data;
};

// Posts one event somewhere.
class EventSender {
 public:
  virtual ~EventSender() = default;
  virtual platform::Status Send(const EventData& event) = 0;
};

// Posts events as compact JSON to the URL that urlFunc gives at the moment of each send.
class RestSender : public EventSender {
 public:
  // A null client is looked up again (the event log client) at every send.
  RestSender(std::function<std::string()> urlFunc, std::shared_ptr<http_clients::BaseHttpClient> client);
  platform::Status Send(const EventData& event) override;

 private:
  std::function<std::string()> urlFunc;
  std::mutex mu_;
  std::shared_ptr<http_clients::BaseHttpClient> client_;
};

// A bounded queue drained by one sender task, which the client owns: Stop (or the destructor)
// ends and joins it.
class EventClient {
 public:
  static constexpr size_t kQueueBufferSize = 100;

  explicit EventClient(std::shared_ptr<EventSender> sender,
                       platform::Duration retryPause = platform::Duration(5 * platform::Duration::Second));
  ~EventClient();
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  // The first call starts the sender task; later calls do nothing. Never fails.
  platform::Status Start();
  // Queues the event while the client runs; drops it while the sender is paused on a failed
  // send (or before Start). Never waits: when the queue is full the event waits behind it in
  // arrival order, without holding the caller's thread.
  platform::Status NewEvent(Event event);
  // Ends the sender task (also in the middle of a retry pause) and joins it. Idempotent.
  void Stop();

  bool running() const;
  // Events queued and not yet handed to the sender (tests).
  size_t pending() const;

 private:
  void loop();

  std::shared_ptr<EventSender> sender;
  const platform::Duration retryPause_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> messagesChannel;  // the queue proper: at most kQueueBufferSize events
  std::deque<Event> overflow_;        // events that arrived while the queue was full
  bool running_ = false;
  bool started_ = false;
  bool stop_ = false;
  std::thread thread_;
};

class Agent {
 public:
  explicit Agent(std::shared_ptr<EventClient> c) : client(std::move(c)) {}
  platform::Status NewEvent(Event event) { return client->NewEvent(std::move(event)); }
  std::shared_ptr<EventClient> client;
};

// Makes the process's agent over a RestSender with urlFunc and the event log client, and starts
// it, on the first call only; later calls change nothing.
void MakeAgent(std::function<std::string()> urlFunc,
               platform::Duration retryPause = platform::Duration(5 * platform::Duration::Second));

// Stamps the event with "time" (Unix seconds now) and "machineName" (the host name, "" when it
// cannot be read), replacing members of those names, and hands it to the agent. Does nothing
// before MakeAgent. Returns at once.
void Send(EventData data);

// The process's agent, null before MakeAgent.
std::shared_ptr<Agent> GetAgent();

}  // namespace eventLog
