/*
 * Delivers the process's events to an HTTP receiver from one background thread. The free function
 * Send stamps an event and passes it through the agent to EventClient::NewEvent, which queues it
 * under mu_; loop takes it out and calls RestSender::Send with mu_ released. A failed send turns
 * running_ off until that event is through. MakeAgent has to run first, and a stopped client
 * cannot be started again.
 */
#include "eventLog/eventLog.hpp"

#include <unistd.h>

#include <chrono>

#include "http_clients/http_clients.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"

namespace eventLog {

using platform::Status;

// ---- RestSender ----------------------------------------------------------------------------

RestSender::RestSender(std::function<std::string()> f, std::shared_ptr<http_clients::BaseHttpClient> client)
    : urlFunc(std::move(f)), client_(std::move(client)) {}

Status RestSender::Send(const EventData& event) {
  // Members in ascending order of their names (the map's order); an event that cannot be
  // written is posted with an empty body.
  std::string body;
  if (auto s = platform::json::AppendJSON(body, event); !s) body.clear();

  std::shared_ptr<http_clients::BaseHttpClient> client;
  {
    // mu_ covers only the lookup and the copy; the post runs on the local pointer, so a slow
    // receiver does not hold the lock.
    std::lock_guard lock(mu_);
    if (!client_) client_ = http_clients::GetEventLogClient();
    client = client_;
  }
  if (!client) {
    platform::Error e("no HTTP client for events: the outgoing client settings are missing");
    sevlog::Error("Error sending event: ", e);
    return std::unexpected(e);
  }
  auto resp = client->Post(urlFunc ? urlFunc() : std::string(), "application/json", std::move(body));
  if (!resp) {
    sevlog::Error("Error sending event: ", resp.error());
    return std::unexpected(resp.error());
  }
  // A 201 or 204 is an error here too, and makes EventClient::loop post the same event again.
  if (resp->StatusCode == 200) return platform::ok();
  return platform::fail(kEventServerError, std::move(resp->Body));
}

// ---- EventClient ---------------------------------------------------------------------------

EventClient::EventClient(std::shared_ptr<EventSender> s, platform::Duration retryPause)
    : sender(std::move(s)), retryPause_(retryPause) {}

EventClient::~EventClient() { Stop(); }

Status EventClient::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stop_) return platform::ok();
  started_ = true;
  running_ = true;
  thread_ = std::thread([this] { loop(); });
  return platform::ok();
}

Status EventClient::NewEvent(Event event) {
  std::lock_guard lock(mu_);
  if (!running_ || stop_) return platform::ok();  // paused (or not started): dropped
  // Keeps arrival order: with 100 events queued the 101st goes to overflow_, and when loop takes
  // the first it moves that one in under the same lock, so the queue is back at 100 and later
  // events still line up behind.
  if (messagesChannel.size() < kQueueBufferSize && overflow_.empty())
    messagesChannel.push_back(std::move(event));
  else
    overflow_.push_back(std::move(event));
  cv_.notify_all();
  return platform::ok();
}

void EventClient::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    running_ = false;
    cv_.notify_all();
  }
  // Joined after mu_ is released, because loop needs the lock to see stop_ and return. The id test
  // keeps the sender thread from joining itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool EventClient::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t EventClient::pending() const {
  std::lock_guard lock(mu_);
  return messagesChannel.size() + overflow_.size();
}

void EventClient::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || !messagesChannel.empty(); });
    // Events still queued at a stop are not sent.
    if (stop_) return;
    Event ev = std::move(messagesChannel.front());
    messagesChannel.pop_front();
    if (!overflow_.empty()) {  // the queue has room again: the first waiting event enters
      messagesChannel.push_back(std::move(overflow_.front()));
      overflow_.pop_front();
    }
    lock.unlock();
    Status s = sender->Send(ev.Data);
    lock.lock();
    if (s) continue;

    // Pause: drop new events and post this one again until the receiver takes it, waiting
    // the pause after every attempt (the first retry follows at once).
    sevlog::Error(s.error().text());
    running_ = false;
    while (true) {
      if (stop_) return;
      lock.unlock();
      Status again = sender->Send(ev.Data);
      lock.lock();
      // Only stop_ ends the pause early. With a 5 second pause and sends that take no time:
      // failure at 0, retry at 0 fails, retry at 5 succeeds, and new events are accepted from 10,
      // since the result is looked at after the pause.
      cv_.wait_for(lock, retryPause_.chrono(), [&] { return stop_; });
      if (again) break;
    }
    // Without this test a stop during the last pause would set running_ to true again.
    if (stop_) return;
    running_ = true;
  }
}

// ---- the process's agent -------------------------------------------------------------------

namespace {

std::mutex agentMu;
std::shared_ptr<Agent> agent;

std::string HostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return std::string();
  // A truncated name may come back without a terminator.
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

}  // namespace

void MakeAgent(std::function<std::string()> urlFunc, platform::Duration retryPause) {
  std::lock_guard lock(agentMu);
  if (agent) return;
  // The HTTP client may still be null here; RestSender::Send then looks it up again, so the
  // settings can be stored after MakeAgent.
  auto sender = std::make_shared<RestSender>(std::move(urlFunc), http_clients::GetEventLogClient());
  auto client = std::make_shared<EventClient>(std::move(sender), retryPause);
  client->Start();
  agent = std::make_shared<Agent>(std::move(client));
}

std::shared_ptr<Agent> GetAgent() {
  std::lock_guard lock(agentMu);
  return agent;
}

void Send(EventData data) {
  auto a = GetAgent();
  if (!a) return;
  data["time"] = platform::Any(int64_t(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  data["machineName"] = platform::Any(HostName());
  a->NewEvent(Event{std::move(data)});
}

}  // namespace eventLog
