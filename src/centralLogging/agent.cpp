/*
 * Ships this program's INFO log lines to an HTTP log server, using two threads joined by a queue.
 * The follower thread runs tailFile and offers each line to MessagesClient::NewMessage; the sender
 * thread runs MessagesClient::Start, which pops one line at a time and has the MessageSender post
 * it. A failed post clears the client's running flag, and the follower then holds its line and
 * offers it again until the sender recovers or the retries run out. Stopping is final, as the
 * client's stop and startOnce flags are not reset.
 */
#include "centralLogging/agent.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "centralLogging/beneath.hpp"
#include "centralLogging/follower.hpp"
#include "http_clients/http_clients.hpp"
#include "platform/json/json.hpp"
#include "sevlog/sevlog.hpp"

namespace centralLogging {

namespace {

std::string HostName() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return "";
  // A name cut to fit the buffer may come back without a terminator, so the last byte is forced to
  // zero.
  buf[sizeof buf - 1] = 0;
  return buf;
}

// The log server's reply as the agent reads it.
struct Reply {
  std::string Status;
  std::string Message;
};

}  // namespace
}  // namespace centralLogging

KOVA_DECLARE_TYPE(centralLogging::Reply);
KOVA_DEFINE_RECORD(centralLogging::Reply, "StandardResponse", KOVA_FIELD(Status, "status"),
                   KOVA_FIELD(Message, "message"));

namespace centralLogging {

RestSender::RestSender(std::function<std::string()> f, std::string service,
                       std::shared_ptr<http_clients::BaseHttpClient> c)
    : urlFunc(std::move(f)), machineName(HostName()), serviceName(std::move(service)), client(std::move(c)) {}

std::shared_ptr<RestSender> NewRestSenderWithDynamicUrl(std::function<std::string()> urlFunc, std::string serviceName) {
  return std::make_shared<RestSender>(std::move(urlFunc), std::move(serviceName), http_clients::GetLogAgentClient());
}

// Any failure, whatever its cause, is returned as an error, which makes MessagesClient pause and
// resend the line.
platform::Status RestSender::Send(const Message& message) {
  Message m;
  m.MachineName = machineName;
  m.Service = serviceName;
  m.Host = message.Host;
  m.Content = message.Content;
  auto body = platform::json::Marshal(m);
  if (!body) return std::unexpected(body.error());
  *body += "\n";
  // Asked for on each send, so a changed server address takes effect from the next line on.
  std::string url = (urlFunc ? urlFunc() : serverUrl) + "/log";
  if (!client) {
    auto e = platform::Error("no HTTP client for the log agent");
    sevlog::Errorln(e.text());
    return std::unexpected(e);
  }
  auto resp = client->Post(url, "application/json", std::move(*body));
  if (!resp) {
    sevlog::Errorln(resp.error().text());
    return std::unexpected(resp.error());
  }
  // A decoding error is ignored because only the status "OK" counts as success: a reply that
  // yields no status ends as kLogServerError below.
  Reply r;
  (void)platform::json::DecodeFirst(resp->Body, r);
  if (r.Status == "OK") return platform::ok();
  sevlog::Errorln(r.Message);
  return platform::fail(kLogServerError, r.Message);
}

MessagesClient::MessagesClient(std::shared_ptr<MessageSender> s, size_t size, AgentTimings t)
    : sender(std::move(s)), messagesChannel(size), queueBufferSize(size), timings(t) {}

MessagesClient::~MessagesClient() { Stop(); }

// The predicate is tested before waiting, so a stop that came earlier returns false at once.
bool MessagesClient::sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, d, [this] { return stop.load(); });
}

platform::Status MessagesClient::Start() {
  if (startOnce.exchange(true)) return platform::ok();
  running = true;
  for (;;) {
    auto m = messagesChannel.Pop();
    // A line popped after stop was set is discarded, not sent.
    if (!m || stop) break;
    auto st = sender->Send(*m);
    if (st) continue;
    sevlog::Errorln(st.error().text());
    running = false;  // paused: the followers' lines are refused
    // Sent again at once, then every resendInterval until it goes through.
    for (;;) {
      // The same line is kept until it goes through, so later lines cannot overtake it. The wait
      // comes before the result is tested, so lines are refused for one more interval after a
      // successful resend.
      bool sent = sender->Send(*m).has_value();
      if (!sleep(timings.resendInterval)) return platform::ok();
      if (sent) break;
    }
    running = true;
  }
  running = false;
  return platform::ok();
}

void MessagesClient::Stop() {
  {
    // Setting the flag under mu keeps sleep from missing the wake-up between its test of stop and
    // its wait.
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  messagesChannel.Close();
}

platform::Status MessagesClient::NewMessage(Message message) {
  // Tested before running, so that a follower gets no error after a stop and does not start
  // retrying.
  if (stop) return platform::ok();
  if (!running) return platform::fail(kClientPausedError, "Client is paused");
  (void)messagesChannel.Push(std::move(message));
  return platform::ok();
}

LogAgent::LogAgent(std::shared_ptr<MessagesClient> c, std::string dir, AgentTimings t)
    : followName(sevlog::Program() + ".INFO"), client(std::move(c)), logDir(std::move(dir)), timings(t) {}

LogAgent::~LogAgent() {
  // The follower thread uses this object, so it has to be joined before the members go away.
  Stop();
  std::lock_guard lk(tasksMu);
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

void LogAgent::Stop() {
  running = false;
  client->Stop();
  // Taking sleepMu after clearing running means a follower that still saw true is already waiting
  // and gets the notification.
  std::lock_guard lk(sleepMu);
  sleepCv.notify_all();
}

platform::Status LogAgent::Run() {
  sevlog::Info("Starting log agent");
  running = true;
  std::lock_guard lk(tasksMu);
  tasks.emplace_back([c = client] { (void)c->Start(); });
  // The followers start once the sender accepts lines, so that the first lines are not
  // refused as if the log server were down.
  for (int i = 0; i < 1000 && !client->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  DIR* d = ::opendir(logDir.c_str());
  if (!d) return platform::fail(platform::Sprintf("open %s: %s", logDir, ErrnoText(errno)));
  std::vector<std::string> follow;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.empty() || n[0] == '.') continue;
    struct stat st {};
    // Looks at the link itself; following it would report a regular file, and the next test would
    // skip it.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) continue;
    // Only this program's INFO link: it names the file that holds every line, whatever its
    // severity, so following the WARNING and ERROR links as well would ship lines twice.
    if (n != followName) continue;
    follow.push_back(n);
  }
  ::closedir(d);
  std::sort(follow.begin(), follow.end());
  for (auto& n : follow) tasks.emplace_back([this, n] { tailFile(n); });
  return platform::ok();
}

void LogAgent::tailFile(const std::string& name) {
  if (!running) return;
  FollowOptions o;
  o.pollInterval = timings.pollInterval;
  auto st = FollowFile(
      logDir, name, o,
      [&](std::string line) {
        if (!running) return false;
        Message m;
        m.Content = std::move(line);
        auto r = client->NewMessage(m);
        if (r) return true;
        sevlog::Errorln(r.error().text());
        // With the defaults a line is offered once and then up to 100 times more, one second
        // apart, so it holds up the follower for about 100 seconds.
        for (int i = 0; i < timings.pausedRetries && running; ++i) {
          {
            std::unique_lock lk(sleepMu);
            if (sleepCv.wait_for(lk, timings.pausedRetryInterval, [this] { return !running.load(); })) return false;
          }
          r = client->NewMessage(m);
          if (r) return true;
          sevlog::Errorln(r.error().text());
        }
        return true;  // refused 100 times: the line is lost
      },
      [this] { return !running.load(); });
  if (!st) sevlog::Errorln(st.error().text());
}

std::shared_ptr<LogAgent> NewLogAgent(std::shared_ptr<MessageSender> sender, std::string logDir, AgentTimings t) {
  // Once 100 lines are queued, the follower waits inside NewMessage.
  auto c = std::make_shared<MessagesClient>(std::move(sender), 100, t);
  return std::make_shared<LogAgent>(std::move(c), std::move(logDir), t);
}

std::shared_ptr<LogAgent> NewLogAgentWithDynamicUrl(std::function<std::string()> urlFunc, std::string logDir,
                                                    std::string serviceName) {
  return NewLogAgent(NewRestSenderWithDynamicUrl(std::move(urlFunc), std::move(serviceName)), std::move(logDir), {});
}

}  // namespace centralLogging
