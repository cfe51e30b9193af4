// The log shipping agent: follows the controller's own levelled log (the INFO link of this
// program, which names the current file holding every line) and posts each line to the
// registry's log server through a bounded queue and a single sender. While the log server
// cannot be reached, the sender retries its line and the followers' lines are refused for a
// while and then dropped, so the controller is never slowed by its log shipping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "centralLogging/messages.hpp"
#include "centralLogging/queue.hpp"
#include "platform/errors/error.hpp"

namespace http_clients {
class BaseHttpClient;
}

namespace centralLogging {

KOVA_ERROR_KIND(kClientPausedError, "ClientPausedError");
KOVA_ERROR_KIND(kLogServerError, "LogServerError");

// The agent's waits; tests shorten them.
struct AgentTimings {
  std::chrono::milliseconds resendInterval{5000};      // between resends of a refused line
  std::chrono::milliseconds pausedRetryInterval{1000};  // between offers of a line while paused
  int pausedRetries = 100;                              // offers of a line before it is dropped
  std::chrono::milliseconds pollInterval{250};          // the followers' status poll
};

class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual platform::Status Send(const Message& message) = 0;
};

class RestSender : public MessageSender {
 public:
  RestSender(std::function<std::string()> urlFunc, std::string serviceName,
             std::shared_ptr<http_clients::BaseHttpClient> client);
  platform::Status Send(const Message& message) override;

  std::string serverUrl;  // used only without urlFunc
 private:
  std::function<std::string()> urlFunc;
  std::string machineName;
  std::string serviceName;
  std::shared_ptr<http_clients::BaseHttpClient> client;
};

std::shared_ptr<RestSender> NewRestSenderWithDynamicUrl(std::function<std::string()> urlFunc, std::string serviceName);

class MessagesClient {
 public:
  MessagesClient(std::shared_ptr<MessageSender> sender, size_t queueBufferSize, AgentTimings timings = {});
  ~MessagesClient();
  // The first call runs the sender loop in the calling task until Stop; later calls return.
  platform::Status Start();
  void Stop();
  // Stopped: dropped, no error. Paused: ClientPausedError "Client is paused". Otherwise
  // queued, waiting while the queue is full.
  platform::Status NewMessage(Message message);

  bool Running() const { return running.load(); }

 private:
  bool sleep(std::chrono::milliseconds d);  // false when stopped meanwhile

  std::shared_ptr<MessageSender> sender;
  BoundedQueue<Message> messagesChannel;
  std::atomic<bool> running{false};
  size_t queueBufferSize;
  std::atomic<bool> stop{false};
  std::atomic<bool> startOnce{false};
  AgentTimings timings;
  std::mutex mu;
  std::condition_variable cv;
};

class LogAgent {
 public:
  LogAgent(std::shared_ptr<MessagesClient> client, std::string logDir, AgentTimings timings = {});
  // Stops the agent and joins its tasks.
  ~LogAgent();
  // Starts the sender, then one follower for this program's INFO link in logDir.
  platform::Status Run();
  void Stop();

  // The link followed (by default the levelled log's "<program>.INFO").
  std::string followName;

 private:
  void tailFile(const std::string& name);

  std::shared_ptr<MessagesClient> client;
  std::string logDir;
  std::atomic<bool> running{false};
  AgentTimings timings;
  std::mutex tasksMu;
  std::list<std::thread> tasks;
  std::mutex sleepMu;
  std::condition_variable sleepCv;
};

std::shared_ptr<LogAgent> NewLogAgentWithDynamicUrl(std::function<std::string()> urlFunc, std::string logDir,
                                                    std::string serviceName);
// The same with a given sender and timings (tests).
std::shared_ptr<LogAgent> NewLogAgent(std::shared_ptr<MessageSender> sender, std::string logDir, AgentTimings timings);

}  // namespace centralLogging
